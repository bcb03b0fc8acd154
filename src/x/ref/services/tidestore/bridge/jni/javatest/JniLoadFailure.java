/**
 * Loads the store library from a class path that lacks the error class: the load must be refused
 * (JNI_OnLoad answers -1, and the failed class lookup's exception stays pending, so Java raises
 * it) instead of leaving natives that cannot raise errors.
 */
public final class JniLoadFailure {
  private JniLoadFailure() {}

  public static void main(String[] args) {
    try {
      System.loadLibrary("tidestore");
    } catch (LinkageError e) {
      System.out.println("load refused: " + e);
      return;
    }
    throw new AssertionError("the library loaded without the YError class");
  }
}
