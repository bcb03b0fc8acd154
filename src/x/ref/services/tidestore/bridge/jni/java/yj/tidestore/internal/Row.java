package yj.tidestore.internal;

/**
 * Rows of a collection, named by the collection's name, "/", and the encoded key. Values are one
 * complete binary object encoding each.
 */
public final class Row {
  private Row() {}

  public static native void Put(String name, String batchHandle, byte[] value) throws YError;

  public static native byte[] Get(String name, String batchHandle) throws YError;

  public static native void Delete(String name, String batchHandle) throws YError;
}
