package yj.tidestore.internal;

/** Natives of the test library: the JNI layer's conversions seen from Java. */
public final class Testing {
  private Testing() {}

  public static native byte[] StoreBytes(String s);

  public static native String FromStoreBytes(byte[] b);

  public static native void Throw(String id, long actionCode, String message) throws YError;
}
