package yj.tidestore.internal;

/**
 * Collections of a database, named by the database's name, "/", and the collection's encoded id.
 * An empty or null batch handle means no batch.
 */
public final class Collection {
  private Collection() {}

  /**
   * Creates the collection; perms as for {@link Database#Create}, except that null or an empty
   * text gives the collection its database's permissions.
   */
  public static native void Create(String name, String batchHandle, Object perms) throws YError;

  /**
   * Scans the rows with keys in [start, limit) (null or empty limit: to the end), calling back
   * from a thread of the library. A scan refused at once throws, and no callback comes.
   */
  public static native void Scan(
      String name, String batchHandle, byte[] start, byte[] limit, ScanCallbacks callbacks)
      throws YError;
}
