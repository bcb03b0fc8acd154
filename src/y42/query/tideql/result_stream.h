// tideql::ResultStream: the rows of one executed statement.
//
//   auto [headings, stream, err] = engine->Exec("select k, v.Name from Customer");
//   while (stream->Advance()) {
//     std::vector<yom::RawBytes> row = stream->Result();  // one value per heading
//   }
//   if (base::Error err = stream->Err()) ...
//
// A stream is used by one thread at a time; Cancel may end it early.
#ifndef Y42_QUERY_TIDEQL_RESULT_STREAM_H_
#define Y42_QUERY_TIDEQL_RESULT_STREAM_H_

#include <vector>

#include "base/error.h"
#include "y42/yom/raw_bytes.h"

namespace y42::query::tideql {

class ResultStream {
 public:
  virtual ~ResultStream() = default;
  // Stages the next row; false at the end.
  virtual bool Advance() = 0;
  // Stops the stream; later Advance calls return false.
  virtual void Cancel() = 0;
  // The error that ended the stream, or none.
  virtual base::Error Err() = 0;
  // The staged row, one raw value per column; valid after Advance returned true.
  virtual std::vector<yom::RawBytes> Result() = 0;
};

}  // namespace y42::query::tideql

#endif  // Y42_QUERY_TIDEQL_RESULT_STREAM_H_
