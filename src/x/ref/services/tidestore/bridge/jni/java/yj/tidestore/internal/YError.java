package yj.tidestore.internal;

/**
 * A failed store call: the error's identifier (for example
 * "yx/y42/yerror.Exist"), its action code (the low two bits are the retry
 * action), its message and the stack captured where it was made (possibly empty).
 */
public final class YError extends Exception {
  private static final long serialVersionUID = 1L;

  public String id;
  public long actionCode;
  public String message;
  public String stack;

  public YError() {}

  @Override
  public String getMessage() {
    return id + ": " + message;
  }
}
