package yj.tidestore.internal;

/** Databases of the store service. */
public final class Database {
  private Database() {}

  /**
   * Creates the database named by its encoded id (blessing, ",", name) with the permissions
   * whose text ({@code perms.toString()}) is their JSON form, a map from access tag to {"In":
   * [patterns], "NotIn": [names]}; null gives no permissions, as an empty text does.
   */
  public static native void Create(String name, Object perms) throws YError;

  /** Begins a batch: its handle, for the calls made within it. */
  public static native String BeginBatch(String name, boolean readOnly) throws YError;

  public static native void Commit(String name, String batchHandle) throws YError;

  public static native void Abort(String name, String batchHandle) throws YError;

  /** The resume marker (bytes) of the database's state now (in the batch, when one is given). */
  public static native byte[] GetResumeMarker(String name, String batchHandle) throws YError;

  /**
   * Watches the rows matching any of the patterns, each {collection blessing, collection name,
   * row key} (LIKE patterns), from resumeMarker (empty: the current state then every change;
   * the bytes of "now": changes from now on; or a marker a change or GetResumeMarker gave). A
   * watch refused at once throws, and no callback comes.
   */
  public static native void WatchPatterns(
      String name, byte[] resumeMarker, String[][] patterns, WatchCallbacks callbacks)
      throws YError;
}
