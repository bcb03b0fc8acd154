import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import yj.tidestore.internal.Collection;
import yj.tidestore.internal.Database;
import yj.tidestore.internal.Id;
import yj.tidestore.internal.QueryResult;
import yj.tidestore.internal.Row;
import yj.tidestore.internal.ScanCallbacks;
import yj.tidestore.internal.Service;
import yj.tidestore.internal.Testing;
import yj.tidestore.internal.WatchCallbacks;
import yj.tidestore.internal.WatchChange;
import yj.tidestore.internal.YError;

/**
 * Loads the store library as a Java application does and checks, through the natives, what the
 * store returns and the errors it raises. Exits non-zero on the first failed check.
 */
public final class JniTest {
  private static final String ALL =
      "{\"Admin\":{\"In\":[\"...\"]},\"Read\":{\"In\":[\"...\"]},\"Write\":{\"In\":[\"...\"]},"
          + "\"Resolve\":{\"In\":[\"...\"]},\"Debug\":{\"In\":[\"...\"]}}";

  private static final byte[] NOW = "now".getBytes(StandardCharsets.UTF_8);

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
    // U+0000 reaches the store as one 0x00 byte, and comes back.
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
    // Text crosses as standard UTF-8, as Java's own encoder and decoder
    // read it: a character beyond the Basic Multilingual Plane is its one
    // 4-byte form, both ways.
    String[] texts = {"\ud83c\udf0a", "a\ud83d\ude00b\u00e9", "\udbff\udfff", "tide"};
    for (String t : texts) {
      byte[] utf8 = t.getBytes(StandardCharsets.UTF_8);
      check(Arrays.equals(utf8, Testing.StoreBytes(t)), "UTF-8 of " + t);
      checkEquals(t, Testing.FromStoreBytes(utf8), "from UTF-8: " + t);
    }
    checkEquals(4, Testing.StoreBytes("\ud83c\udf0a").length, "one 4-byte form");
    // An unpaired surrogate cannot be UTF-8: it is stored as U+FFFD.
    checkEquals("a\ufffdb", Testing.FromStoreBytes(Testing.StoreBytes("a\ud83cb")), "lone high");
    checkEquals("\ufffd", Testing.FromStoreBytes(Testing.StoreBytes("\udf0a")), "lone low");
    // Bytes that are not UTF-8 reach Java with one U+FFFD for each maximal
    // ill-formed part (the longest start of a well-formed sequence, or else
    // one byte), as Unicode recommends.
    Object[][] notUtf8 = {
      {new byte[] {(byte) 0x80}, "\ufffd"},
      {new byte[] {'a', (byte) 0xC3}, "a\ufffd"},
      {new byte[] {(byte) 0xE6, (byte) 0xBD, 'b'}, "\ufffdb"},
      {new byte[] {(byte) 0xF0, (byte) 0x9F, (byte) 0x8C}, "\ufffd"},
      {new byte[] {(byte) 0xC0, (byte) 0x80}, "\ufffd\ufffd"},
      {new byte[] {(byte) 0xED, (byte) 0xA0, (byte) 0xBC}, "\ufffd\ufffd\ufffd"},
      {new byte[] {(byte) 0xF4, (byte) 0x90, (byte) 0x80, (byte) 0x80},
        "\ufffd\ufffd\ufffd\ufffd"},
      {new byte[] {(byte) 0xFE, (byte) 0xFF, 'z'}, "\ufffd\ufffdz"},
    };
    for (Object[] c : notUtf8) {
      byte[] b = (byte[]) c[0];
      checkEquals(c[1], Testing.FromStoreBytes(b), "not UTF-8: " + Arrays.toString(b));
    }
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

    // Without permissions the database gets the service's own.
    Database.Create("app,db0", null);
    Database.Create("app,db00", "");
    check(Service.ListDatabases().contains(new Id("app", "db00")), "created without permissions");
    String exist = thrown(() -> Database.Create("app,db1", ALL), "create twice").id;
    checkEquals("yx/y42/yerror.Exist", exist, "create twice");

    // A name the store refuses or permissions that are not JSON: each a
    // YError with the store's identifier and action code, nothing created.
    Object[][] refused = {
      {"app,9bad", ALL, "yx/y42/services/tidestore.InvalidName"},
      {"", ALL, null},
      {"app,nul\u0000", ALL, "yx/y42/services/tidestore.InvalidName"},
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
    checkEquals(4, Service.ListDatabases().size(), "nothing created by refused calls");
  }

  /** The binary object encoding of a short string value. */
  private static byte[] str(String s) {
    byte[] b = s.getBytes(StandardCharsets.UTF_8);
    byte[] out = new byte[3 + b.length];
    out[0] = (byte) 0x81;
    out[1] = 0x06;
    out[2] = (byte) b.length;
    System.arraycopy(b, 0, out, 3, b.length);
    return out;
  }

  /**
   * The keys a scan delivers; its callback throws on the first row. Each value must be "v" and
   * the key's text after its first character, unless made with checkValues false.
   */
  private static final class Scan implements ScanCallbacks {
    final boolean checkValues;
    final List<String> keys = java.util.Collections.synchronizedList(new ArrayList<>());
    final AtomicInteger done = new AtomicInteger();
    final AtomicReference<YError> error = new AtomicReference<>();
    final CountDownLatch finished = new CountDownLatch(1);

    Scan() {
      this(true);
    }

    Scan(boolean checkValues) {
      this.checkValues = checkValues;
    }

    @Override
    public void onKeyValue(String key, byte[] value) {
      keys.add(key);
      check(!checkValues || Arrays.equals(str("v" + key.substring(1)), value), "value of " + key);
      if (keys.size() == 1) {
        throw new IllegalStateException("a host callback that throws (expected in this test)");
      }
    }

    @Override
    public void onDone(YError e) {
      error.set(e);
      done.incrementAndGet();
      finished.countDown();
    }

    void await() throws InterruptedException {
      check(finished.await(60, TimeUnit.SECONDS), "scan never finished");
    }
  }

  private static void rowsAndBatches() throws Exception {
    String db = "app,rows";
    String c = db + "/app,c";
    Database.Create(db, ALL);
    Collection.Create(c, "", ALL);
    for (String k : new String[] {"k1", "k2", "k3"}) {
      Row.Put(c + "/" + k, "", str("v" + k.substring(1)));
    }
    check(Arrays.equals(str("v2"), Row.Get(c + "/k2", "")), "get k2");
    Row.Delete(c + "/k2", "");
    String noExist = "yx/y42/yerror.NoExist";
    checkEquals(noExist, thrown(() -> Row.Get(c + "/k2", ""), "get deleted").id, "get deleted");

    // An aborted batch leaves nothing; a committed one is seen after it.
    String b = Database.BeginBatch(db, false);
    checkEquals(17, b.length(), "batch handle " + b);
    Row.Put(c + "/k4", b, str("v4"));
    Database.Abort(db, b);
    checkEquals(noExist, thrown(() -> Row.Get(c + "/k4", ""), "aborted put").id, "aborted put");
    thrown(() -> Database.Commit(db, b), "commit after abort");
    String b2 = Database.BeginBatch(db, false);
    Row.Put(c + "/k5", b2, str("v5"));
    checkEquals(noExist, thrown(() -> Row.Get(c + "/k5", ""), "before commit").id, "before commit");
    Database.Commit(db, b2);
    check(Arrays.equals(str("v5"), Row.Get(c + "/k5", "")), "committed put");
    thrown(() -> Row.Put(c + "/k6", "", new byte[] {1, 2, 3}), "a value that does not decode");

    // A scan delivers every row in key order although the host's first
    // callback throws, and ends exactly once.
    Scan scan = new Scan();
    Collection.Scan(c, "", new byte[0], null, scan);
    scan.await();
    checkEquals(Arrays.asList("k1", "k3", "k5"), new ArrayList<>(scan.keys), "scanned keys");
    check(scan.error.get() == null, "scan error " + scan.error.get());
    Scan part = new Scan();
    Collection.Scan(c, "", "k3".getBytes(StandardCharsets.UTF_8), "k5".getBytes(StandardCharsets.UTF_8), part);
    part.await();
    checkEquals(Arrays.asList("k3"), new ArrayList<>(part.keys), "scanned [k3, k5)");

    // A scan of a missing collection ends once, by an error thrown at once
    // or given to onDone.
    Scan missing = new Scan();
    try {
      Collection.Scan(db + "/app,none", "", new byte[0], null, missing);
      missing.await();
      check(missing.error.get() != null, "scan of a missing collection: no error");
    } catch (YError e) {
      checkEquals(0, missing.done.get(), "no callback after a refused scan");
    }
    thrown(() -> Collection.Scan(c, "", null, null, null), "scan without callbacks");
    // Long after their ends, the first scans have still ended once.
    checkEquals(1, scan.done.get(), "first scan ended once");
    checkEquals(1, part.done.get(), "second scan ended once");
  }

  /** Keys beyond the Basic Multilingual Plane, written by Java and by C, read by the other. */
  private static void emojiKeys() throws Exception {
    String db = "app,rows";
    String t = db + "/yx:u:wux,T";
    String wave = "\ud83c\udf0a";
    // Java writes; C reads it under the key's UTF-8, and so does a query.
    Row.Put(t + "/" + wave, "", str("from java"));
    byte[] name = (t + "/" + wave).getBytes(StandardCharsets.UTF_8);
    check(Arrays.equals(str("from java"), Testing.GetFromC(name)), "C reads Java's key");
    QueryResult q = QueryResult.run(db, "", "select k from T where k = \"" + wave + "\"");
    checkEquals(1, q.rows.size(), "a query finds Java's key");
    check(Arrays.equals(str(wave), q.rows.get(0)[0]), "the key a query gives");
    // C writes the key's UTF-8; Java reads it, and a scan gives it back.
    String c = db + "/app,c";
    String smile = "\ud83d\ude00";
    Testing.PutFromC((c + "/" + smile).getBytes(StandardCharsets.UTF_8), str("from c"));
    check(Arrays.equals(str("from c"), Row.Get(c + "/" + smile, "")), "Java reads C's key");
    Scan scan = new Scan(false);
    Collection.Scan(c, "", smile.getBytes(StandardCharsets.UTF_8), null, scan);
    scan.await();
    checkEquals(smile, scan.keys.get(0), "the key a scan gives");
    Row.Delete(c + "/" + smile, "");
    Row.Delete(t + "/" + wave, "");
  }

  /** A 24-byte row name, read many times: its copy must not write past its buffer. */
  private static void manyGets() throws Exception {
    String name = "app,rows/app,c/k24-bytes";
    checkEquals(24, name.length(), "a 24-byte name");
    Row.Put(name, "", str("v"));
    for (int i = 0; i < 20000; i++) {
      Row.Get(name, "");
    }
    Row.Delete(name, "");
  }

  private static void queries() throws Exception {
    String db = "app,rows";
    // Queries name a collection by its name alone, under the user blessing.
    String t = db + "/yx:u:wux,T";
    Collection.Create(t, "", ALL);
    for (String k : new String[] {"c", "a", "b"}) {
      Row.Put(t + "/" + k, "", str("v" + k));
    }
    QueryResult r = QueryResult.run(db, "", "select k, v from T where k > ?", str("a"));
    checkEquals(Arrays.asList("k", "v"), Arrays.asList(r.columns), "query header");
    checkEquals(2, r.rows.size(), "query rows");
    for (int i = 0; i < 2; i++) {
      String k = i == 0 ? "b" : "c";
      check(Arrays.equals(str(k), r.rows.get(i)[0]), "row " + i + " key");
      check(Arrays.equals(str("v" + k), r.rows.get(i)[1]), "row " + i + " value");
    }
    // In a batch: its own writes are seen.
    String b = Database.BeginBatch(db, false);
    Row.Put(t + "/d", b, str("vd"));
    checkEquals(4, QueryResult.run(db, b, "select k from T").rows.size(), "rows in the batch");
    checkEquals(3, QueryResult.run(db, "", "select k from T").rows.size(), "rows outside it");
    Database.Abort(db, b);

    String[][] bad = {
      {"select k T", "yx/y42/query/tideql.ExpectedFrom"},
      {"select k from Nope", "yx/y42/query/tideql.TableCantAccess"},
    };
    for (String[] c : bad) {
      checkEquals(c[1], thrown(() -> QueryResult.run(db, "", c[0]), c[0]).id, c[0]);
    }
    checkEquals(
        "yx/y42/yerror.BadArg",
        thrown(() -> QueryResult.run(db, "", "select k from T where k = ?", new byte[] {1}),
                "a parameter that does not decode")
            .id,
        "a parameter that does not decode");
    thrown(() -> Database.Exec(db, "", "select k from T", null, null), "query without callbacks");
  }

  /** The changes a watch delivers; its callback throws on the first one. */
  private static final class Watch implements WatchCallbacks {
    final List<WatchChange> changes = java.util.Collections.synchronizedList(new ArrayList<>());
    final CountDownLatch two = new CountDownLatch(2);
    final AtomicReference<YError> error = new AtomicReference<>();
    final CountDownLatch ended = new CountDownLatch(1);

    @Override
    public void onChange(WatchChange c) {
      changes.add(c);
      two.countDown();
      if (changes.size() == 1) {
        throw new IllegalStateException("a host callback that throws (expected in this test)");
      }
    }

    @Override
    public void onError(YError e) {
      error.set(e);
      ended.countDown();
    }
  }

  private static void watch() throws Exception {
    String db = "app,rows";
    String c = db + "/app,c";
    Watch w = new Watch();
    check(Database.GetResumeMarker(db, "").length > 0, "resume marker");
    // From now: the watch has fixed its start when the call returns, so the
    // changes made right after it arrive.
    Database.WatchPatterns(db, NOW, new String[][] {{"app", "c", "k7%"}}, w);
    Row.Put(c + "/k8", "", str("v8")); // matches no pattern
    Row.Put(c + "/k7", "", str("v7"));
    Row.Delete(c + "/k7", "");
    if (!w.two.await(60, TimeUnit.SECONDS)) {
      StringBuilder seen = new StringBuilder();
      synchronized (w.changes) {
        for (WatchChange ch : w.changes) {
          seen.append(" ").append(ch.row).append("/").append(ch.changeType);
        }
      }
      throw new AssertionError("watch: changes never came; seen:" + seen + " error " + w.error.get());
    }
    WatchChange put = w.changes.get(0);
    WatchChange del = w.changes.get(1);
    checkEquals("app,c,k7,0", put.collectionBlessing + "," + put.collectionName + "," + put.row
        + "," + put.changeType, "put change");
    check(Arrays.equals(str("v7"), put.value), "put value");
    check(!(put.resumeMarker.length == 0) && !put.fromSync && !put.continued, "put flags");
    checkEquals("k7," + WatchChange.DELETE + ",0", del.row + "," + del.changeType + ","
        + del.value.length, "delete change");

    // Refused at once, with no callback to come.
    thrown(() -> Database.WatchPatterns(db, NOW, new String[][] {{"app"}}, w), "short pattern");
    thrown(() -> Database.WatchPatterns(db, NOW, new String[][] {}, null), "no callbacks");
    // A missing database ends the watch once, at once or through onError.
    Watch missing = new Watch();
    try {
      Database.WatchPatterns("app,nodb", NOW, new String[][] {{"app", "c", "%"}}, missing);
      check(missing.ended.await(60, TimeUnit.SECONDS), "watch of a missing database never ended");
      checkEquals("yx/y42/yerror.NoExist", missing.error.get().id, "watch of a missing database");
    } catch (YError e) {
      checkEquals(1L, missing.ended.getCount(), "no callback after a refused watch");
    }
    checkEquals(0, missing.changes.size(), "changes of a missing database");
  }

  public static void main(String[] args) throws Exception {
    System.loadLibrary("tidestore");
    System.loadLibrary("tidestore_jni_testing");
    strings();
    errorRecord();
    databases();
    rowsAndBatches();
    queries();
    emojiKeys();
    manyGets();
    watch();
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
    checkEquals(9, Service.ListDatabases().size(), "databases after the threads");
    System.out.println("JniTest: all checks passed");
  }
}
