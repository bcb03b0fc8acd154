package yj.tidestore.internal;

/** Databases of the store service. */
public final class Database {
  private Database() {}

  /**
   * Creates the database named by its encoded id (blessing, ",", name) with the permissions
   * whose text ({@code perms.toString()}) is their JSON form, a map from access tag to {"In":
   * [patterns], "NotIn": [names]}. Null, or an empty text, gives the database the service's own
   * permissions; a text that is not permissions JSON throws BadArg.
   */
  public static native void Create(String name, Object perms) throws YError;

  /** Begins a batch: its handle, for the calls made within it. */
  public static native String BeginBatch(String name, boolean readOnly) throws YError;

  public static native void Commit(String name, String batchHandle) throws YError;

  public static native void Abort(String name, String batchHandle) throws YError;

  /** The resume marker (bytes) of the database's state now (in the batch, when one is given). */
  public static native byte[] GetResumeMarker(String name, String batchHandle) throws YError;

  /**
   * Runs a query (tideql text) on the database, in the batch when one is given, and delivers its
   * results to callbacks from a thread of the library. Each parameter fills one "?" of the query,
   * in order, as one binary object encoding; null or empty for none. A query refused at once (a
   * parameter that does not decode, no callbacks) throws, and no callback comes; a query that
   * does not parse ends in onDone with the error.
   */
  public static native void Exec(
      String name, String batchHandle, String query, byte[][] params, ExecCallbacks callbacks)
      throws YError;

  /**
   * Watches the rows matching any of the patterns, each {collection blessing, collection name,
   * row key} (LIKE patterns), from resumeMarker (empty: the current state then every change;
   * the bytes of "now": changes from now on; or a marker a change or GetResumeMarker gave). It
   * returns once the watch has fixed where it starts: every change committed after it returns
   * is delivered. A watch refused at once throws, and no callback comes.
   */
  public static native void WatchPatterns(
      String name, byte[] resumeMarker, String[][] patterns, WatchCallbacks callbacks)
      throws YError;
}
