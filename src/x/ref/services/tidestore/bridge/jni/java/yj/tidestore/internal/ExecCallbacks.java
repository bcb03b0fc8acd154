package yj.tidestore.internal;

/**
 * What a query calls, from a thread of the library: onHeader once with the column names, onRow
 * once per result row with each column's value in its binary object encoding, then onDone
 * exactly once (error null when the query ran to its end). A query that fails before giving
 * results (one that does not parse) calls onDone alone. An exception a callback throws is
 * reported and dropped; the query goes on.
 */
public interface ExecCallbacks {
  void onHeader(String[] columns);

  void onRow(byte[][] values);

  void onDone(YError error);
}
