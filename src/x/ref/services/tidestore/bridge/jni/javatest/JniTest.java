import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import yj.tidestore.internal.Database;
import yj.tidestore.internal.Id;
import yj.tidestore.internal.Service;
import yj.tidestore.internal.Testing;
import yj.tidestore.internal.YError;

/**
 * Loads the store library as a Java application does and checks, through the natives, what the
 * store returns and the errors it raises. Exits non-zero on the first failed check.
 */
public final class JniTest {
  private static final String ALL =
      "{\"Admin\":{\"In\":[\"...\"]},\"Read\":{\"In\":[\"...\"]},\"Write\":{\"In\":[\"...\"]},"
          + "\"Resolve\":{\"In\":[\"...\"]},\"Debug\":{\"In\":[\"...\"]}}";

  private interface Call {
    void run() throws Exception;
  }

  private static void check(boolean ok, String what) {
    if (!ok) {
      throw new AssertionError(what);
    }
  }

  private static void checkEquals(Object want, Object got, String what) {
    if (!want.equals(got)) {
      throw new AssertionError(what + ": want <" + want + ">, got <" + got + ">");
    }
  }

  /** The YError that call throws; any other outcome fails. */
  private static YError thrown(Call call, String what) throws Exception {
    try {
      call.run();
    } catch (YError e) {
      check(e.id != null && e.message != null && e.stack != null, what + ": fields unset");
      return e;
    }
    throw new AssertionError(what + ": no YError thrown");
  }

  private static void strings() throws Exception {
    // U+0000 reaches the store as one 0x00 byte, and comes back; characters
    // beyond the Basic Multilingual Plane stay in their modified form.
    byte[] nul = Testing.StoreBytes("a\u0000b");
    check(Arrays.equals(new byte[] {'a', 0, 'b'}, nul), "U+0000 as 0x00: " + Arrays.toString(nul));
    checkEquals("a\u0000b", Testing.FromStoreBytes(nul), "0x00 as U+0000");
    checkEquals(0, Testing.StoreBytes("").length, "empty string");
    checkEquals("", Testing.FromStoreBytes(new byte[0]), "empty bytes");
    String text = "tide \u00e9\u6f6e\u0000\u0000end";
    checkEquals(text, Testing.FromStoreBytes(Testing.StoreBytes(text)), "round trip");
    checkEquals(
        "caf\u00e9",
        Testing.FromStoreBytes("caf\u00e9".getBytes(StandardCharsets.UTF_8)),
        "UTF-8 from the store");
    String astral = "\ud83c\udf0a";
    checkEquals(6, Testing.StoreBytes(astral).length, "surrogates as two 3-byte forms");
    checkEquals(astral, Testing.FromStoreBytes(Testing.StoreBytes(astral)), "astral round trip");
  }

  private static void errorRecord() throws Exception {
    // Every field of the record crosses; the action code is unsigned.
    YError e = thrown(() -> Testing.Throw("x.y.Z", 0xFFFFFFFFL, "m\u0000n"), "Throw");
    checkEquals("x.y.Z", e.id, "id");
    checkEquals(0xFFFFFFFFL, e.actionCode, "actionCode widened, never negative");
    checkEquals("m\u0000n", e.message, "message");
    checkEquals("", e.stack, "empty stack");
  }

  private static void databases() throws Exception {
    List<Id> none = Service.ListDatabases();
    check(none instanceof ArrayList, "ListDatabases gives an ArrayList");
    checkEquals(0, none.size(), "no databases at start");

    Database.Create("app,db1", ALL);
    Database.Create("app,db2", new StringBuilder(ALL)); // any object whose text is the JSON
    ArrayList<Id> dbs = Service.ListDatabases();
    checkEquals(2, dbs.size(), "two databases: " + dbs);
    check(dbs.contains(new Id("app", "db1")) && dbs.contains(new Id("app", "db2")), "ids " + dbs);

    String exist = thrown(() -> Database.Create("app,db1", ALL), "create twice").id;
    checkEquals("yx/y42/yerror.Exist", exist, "create twice");

    // A name the store refuses, permissions missing or not JSON: each a
    // YError with the store's identifier and action code, nothing created.
    Object[][] refused = {
      {"app,9bad", ALL, "yx/y42/services/tidestore.InvalidName"},
      {"", ALL, null},
      {"app,nul\u0000", ALL, "yx/y42/services/tidestore.InvalidName"},
      {"app,noperms", null, null},
      {"app,badjson", "{not json", null},
      {null, ALL, null},
    };
    for (Object[] c : refused) {
      YError e = thrown(() -> Database.Create((String) c[0], c[1]), "create " + c[0]);
      if (c[2] != null) {
        checkEquals(c[2], e.id, "create " + c[0]);
      }
      check(!e.id.isEmpty() && !e.message.isEmpty(), "create " + c[0] + ": " + e.getMessage());
      check((e.actionCode & ~3L) == 0, "create " + c[0] + ": action code " + e.actionCode);
    }
    checkEquals(2, Service.ListDatabases().size(), "nothing created by refused calls");
  }

  public static void main(String[] args) throws Exception {
    System.loadLibrary("tidestore");
    System.loadLibrary("tidestore_jni_testing");
    strings();
    errorRecord();
    databases();
    // Calls from many Java threads at once.
    List<Thread> threads = new ArrayList<>();
    List<Throwable> failed = java.util.Collections.synchronizedList(new ArrayList<>());
    for (int t = 0; t < 4; t++) {
      final int n = t;
      Thread th =
          new Thread(
              () -> {
                try {
                  Database.Create("app,t" + n, ALL);
                  for (int i = 0; i < 20; i++) {
                    Service.ListDatabases();
                  }
                } catch (Throwable e) {
                  failed.add(e);
                }
              });
      th.start();
      threads.add(th);
    }
    for (Thread th : threads) {
      th.join();
    }
    check(failed.isEmpty(), "threads: " + failed);
    checkEquals(6, Service.ListDatabases().size(), "databases after the threads");
    System.out.println("JniTest: all checks passed");
  }
}
