package yj.tidestore.internal;

import java.util.ArrayList;

/** The store service of this process. Loading the library starts it. */
public final class Service {
  private Service() {}

  /** The databases of the service, as their ids. */
  public static native ArrayList<Id> ListDatabases() throws YError;
}
