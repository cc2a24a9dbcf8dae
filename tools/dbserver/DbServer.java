import de.bwaldvogel.mongo.MongoServer;
import de.bwaldvogel.mongo.backend.QueryResult;
import de.bwaldvogel.mongo.backend.h2.H2Backend;
import de.bwaldvogel.mongo.backend.memory.MemoryBackend;
import de.bwaldvogel.mongo.bson.Document;
import de.bwaldvogel.mongo.wire.message.MongoQuery;
import io.netty.channel.Channel;
import java.net.BindException;
import java.util.concurrent.atomic.AtomicLong;
import org.h2.mvstore.DataUtils;
import org.h2.mvstore.MVStore;
import org.h2.mvstore.MVStoreException;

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

  // The one line a server that cannot start prints before it ends with
  // kCannotStart: the cause and what to do. scripts/lib.sh shows it.
  static final String kCannotStartPrefix = "dbserver: ";
  static final int kCannotStart = 3;

  static void cannotStart(String line) {
    System.err.println(kCannotStartPrefix + line);
    System.err.flush();
    System.exit(kCannotStart);
  }

  static DurableH2Backend openStore(String file) {
    try {
      return new DurableH2Backend(file);
    } catch (MVStoreException e) {
      // The library's text names the file (or its channel object) again and
      // ends in its version and error code: the cause alone reads better.
      String cause = e.getMessage()
                         .replace(": " + file, "")
                         .replaceAll(" \\[[^\\]]*\\]$", "")
                         .replaceAll("file \\S+@\\S+ ", "file ");
      switch (e.getErrorCode()) {
        case DataUtils.ERROR_FILE_CORRUPT:
        case DataUtils.ERROR_UNSUPPORTED_FORMAT:
        case DataUtils.ERROR_READING_FAILED:
          cannotStart("the store " + file + " cannot be read (" + cause + "): move it aside (mv " + file + " " + file
              + ".bad) to start on an empty store, or put a good copy in its place");
          break;
        case DataUtils.ERROR_FILE_LOCKED:
          cannotStart("the store " + file + " is in use by another database server: stop that one first");
          break;
        default:
          cannotStart("the store " + file + " cannot be opened: " + cause);
      }
      throw e;
    }
  }

  public static void main(String[] args) throws Exception {
    String host = args.length > 0 ? args[0] : "127.0.0.1";
    int port = args.length > 1 ? Integer.parseInt(args[1]) : 27017;
    String file = args.length > 2 ? args[2] : "";
    MongoServer server = new MongoServer(file.isEmpty() ? new MemoryBackend() : openStore(file));
    // A stopped server closes its backend, so that a file keeps every
    // write it acknowledged.
    Runtime.getRuntime().addShutdownHook(new Thread(server::shutdownNow));
    try {
      server.bind(host, port);
    } catch (Exception e) {
      // The network library rethrows the socket's exception unchecked.
      if (!(e instanceof BindException) && !(e.getCause() instanceof BindException)) {
        throw e;
      }
      cannotStart("cannot listen on " + host + ":" + port + " (" + e.getMessage()
          + "): another program has that port");
    }
    System.out.println("listening " + host + ":" + port);
    Thread.currentThread().join();
  }
}
