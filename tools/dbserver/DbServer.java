import de.bwaldvogel.mongo.MongoServer;
import de.bwaldvogel.mongo.backend.h2.H2Backend;
import de.bwaldvogel.mongo.backend.memory.MemoryBackend;

public class DbServer {
  public static void main(String[] args) throws Exception {
    String host = args.length > 0 ? args[0] : "127.0.0.1";
    int port = args.length > 1 ? Integer.parseInt(args[1]) : 27017;
    String file = args.length > 2 ? args[2] : "";
    MongoServer server = new MongoServer(file.isEmpty() ? new MemoryBackend() : new H2Backend(file));
    // A stopped server closes its backend, so that a file keeps every
    // write it acknowledged.
    Runtime.getRuntime().addShutdownHook(new Thread(server::shutdownNow));
    server.bind(host, port);
    System.out.println("listening " + host + ":" + port);
    Thread.currentThread().join();
  }
}
