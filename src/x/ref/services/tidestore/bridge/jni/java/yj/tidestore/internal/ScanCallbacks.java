package yj.tidestore.internal;

/**
 * What a scan calls, from a thread of the library: onKeyValue once per row in key order, then
 * onDone exactly once (error null when the scan ran to its end). An exception a callback throws
 * is reported and dropped; the scan goes on.
 */
public interface ScanCallbacks {
  void onKeyValue(String key, byte[] value);

  void onDone(YError error);
}
