package yj.tidestore.internal;

/** Databases of the store service. */
public final class Database {
  private Database() {}

  /**
   * Creates the database named by its encoded id (blessing, ",", name) with the permissions
   * whose text ({@code perms.toString()}) is their JSON form, a map from access tag to {"In":
   * [patterns], "NotIn": [names]}. Null permissions are refused.
   */
  public static native void Create(String name, Object perms) throws YError;
}
