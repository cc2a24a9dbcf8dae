import de.bwaldvogel.mongo.MongoServer;
import de.bwaldvogel.mongo.backend.QueryResult;
import de.bwaldvogel.mongo.backend.h2.H2Backend;
import de.bwaldvogel.mongo.backend.memory.MemoryBackend;
import de.bwaldvogel.mongo.bson.Document;
import de.bwaldvogel.mongo.wire.message.MongoQuery;
import io.netty.channel.Channel;
import java.util.concurrent.atomic.AtomicLong;
import org.h2.mvstore.MVStore;

public class DbServer {
  // The file store commits in the background about once a second, so an
  // answered write could die with the process. This one answers a command
  // only once what it changed is written to the file and synced; commands
  // that finish together share one sync.
  static final class DurableH2Backend extends H2Backend {
    private final AtomicLong written = new AtomicLong(-1);
    private final Object syncLock = new Object();
    private long synced = -1; // guarded by syncLock

    DurableH2Backend(String file) {
      super(file);
      // Only the commands commit: a background commit under way would let a
      // command's own commit return before its changes are written.
      getMvStore().setAutoCommitDelay(0);
    }

    @Override
    public Document handleCommand(Channel channel, String database, String command, Document query) {
      try {
        return super.handleCommand(channel, database, command, query);
      } finally {
        makeDurable();
      }
    }

    @Override
    public QueryResult handleQuery(MongoQuery query) {
      try {
        return super.handleQuery(query);
      } finally {
        makeDurable();
      }
    }

    private void makeDurable() {
      MVStore store = getMvStore();
      if (store.isClosed()) {
        return;
      }
      long version = store.commit();
      written.accumulateAndGet(version, Math::max);
      synchronized (syncLock) {
        if (synced >= version) {
          return;
        }
        // Every version up to this one is in the file already; one sync
        // covers them all.
        long upTo = written.get();
        store.sync();
        synced = upTo;
      }
    }
  }

  public static void main(String[] args) throws Exception {
    String host = args.length > 0 ? args[0] : "127.0.0.1";
    int port = args.length > 1 ? Integer.parseInt(args[1]) : 27017;
    String file = args.length > 2 ? args[2] : "";
    MongoServer server = new MongoServer(file.isEmpty() ? new MemoryBackend() : new DurableH2Backend(file));
    // A stopped server closes its backend, so that a file keeps every
    // write it acknowledged.
    Runtime.getRuntime().addShutdownHook(new Thread(server::shutdownNow));
    server.bind(host, port);
    System.out.println("listening " + host + ":" + port);
    Thread.currentThread().join();
  }
}
