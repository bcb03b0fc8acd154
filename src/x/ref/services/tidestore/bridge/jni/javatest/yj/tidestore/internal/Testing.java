package yj.tidestore.internal;

/**
 * Natives of the test library: the JNI layer's conversions seen from Java, and rows written and
 * read through the C interface with exact bytes, as a C host does.
 */
public final class Testing {
  private Testing() {}

  public static native byte[] StoreBytes(String s);

  public static native String FromStoreBytes(byte[] b);

  public static native void Throw(String id, long actionCode, String message) throws YError;

  /** Puts value under the row whose name is these bytes; a failure throws AssertionError. */
  public static native void PutFromC(byte[] name, byte[] value);

  /** The value of the row whose name is these bytes; a failure throws AssertionError. */
  public static native byte[] GetFromC(byte[] name);
}
