package yj.tidestore.internal;

/** One change a watch delivers. */
public final class WatchChange {
  public static final int PUT = 0;
  public static final int DELETE = 1;

  public final String collectionBlessing;
  public final String collectionName;
  public final String row;
  public final int changeType;
  /** The encoded value of a put; empty for a delete. */
  public final byte[] value;
  /** Where to resume after this change (bytes); empty inside a batch. */
  public final byte[] resumeMarker;

  public final boolean fromSync;
  /** More changes of the same batch follow. */
  public final boolean continued;

  public WatchChange(
      String collectionBlessing,
      String collectionName,
      String row,
      int changeType,
      byte[] value,
      byte[] resumeMarker,
      boolean fromSync,
      boolean continued) {
    this.collectionBlessing = collectionBlessing;
    this.collectionName = collectionName;
    this.row = row;
    this.changeType = changeType;
    this.value = value;
    this.resumeMarker = resumeMarker;
    this.fromSync = fromSync;
    this.continued = continued;
  }
}
