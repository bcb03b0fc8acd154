package yj.tidestore.internal;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;

/**
 * The whole result of a query: its column names and its rows, each value in its binary object
 * encoding. {@link #run} collects them from {@link Database#Exec} and throws the query's error.
 */
public final class QueryResult {
  public String[] columns = new String[0];
  public final List<byte[][]> rows = new ArrayList<>();

  private QueryResult() {}

  /**
   * Runs the query and waits for its end; throws the YError it ended with (a query that does
   * not parse, an unknown table, a batch the database does not know).
   */
  public static QueryResult run(String name, String batchHandle, String query, byte[]... params)
      throws YError, InterruptedException {
    final QueryResult result = new QueryResult();
    final YError[] failed = new YError[1];
    final CountDownLatch done = new CountDownLatch(1);
    Database.Exec(
        name,
        batchHandle,
        query,
        params,
        new ExecCallbacks() {
          @Override
          public void onHeader(String[] columns) {
            synchronized (result) {
              result.columns = columns;
            }
          }

          @Override
          public void onRow(byte[][] values) {
            synchronized (result) {
              result.rows.add(values);
            }
          }

          @Override
          public void onDone(YError error) {
            synchronized (result) {
              failed[0] = error;
            }
            done.countDown();
          }
        });
    done.await();
    synchronized (result) {
      if (failed[0] != null) {
        throw failed[0];
      }
      return result;
    }
  }
}
