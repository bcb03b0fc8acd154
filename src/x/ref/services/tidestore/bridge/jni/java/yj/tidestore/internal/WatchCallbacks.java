package yj.tidestore.internal;

/**
 * What a watch calls, from a thread of the library: onChange per change, in commit order, and
 * onError exactly once when the watch ends (a watch ends only with an error). An exception a
 * callback throws is reported and dropped; the watch goes on.
 */
public interface WatchCallbacks {
  void onChange(WatchChange change);

  void onError(YError error);
}
