// The query engine's public face: run tideql statements over one data
// source, directly or prepared once with '?' parameters.
//
//   std::shared_ptr<public_::QueryEngine> qe = public_::NewQueryEngine(db);
//   base::Result<public_::ExecResult> r = qe->Exec("select k, v.Name from Customer");
//   if (!r.ok()) return r.error();
//   for (const std::string& h : r->Headings) ...
//   while (r->Stream->Advance()) Use(r->Stream->Result());
//
//   auto ps = qe->PrepareStatement("select k from Customer where v.Age > ?");
//   auto rows = (*ps)->Exec({yom::RawBytesOf(int64_t{30})});
//
// An engine may be used from several threads at once; each execution checks
// and runs a fresh copy of its statement. A result stream is used by one
// thread at a time.
#ifndef Y42_QUERY_ENGINE_PUBLIC_PUBLIC_H_
#define Y42_QUERY_ENGINE_PUBLIC_PUBLIC_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "y42/query/engine/datasource/datasource.h"
#include "y42/query/tideql/result_stream.h"
#include "y42/yom/raw_bytes.h"

namespace y42::query::engine::public_ {

// The column headings and the rows of one execution.
struct ExecResult {
  std::vector<std::string> Headings;
  std::shared_ptr<tideql::ResultStream> Stream;
};

class PreparedStatement {
 public:
  virtual ~PreparedStatement() = default;
  // Forgets the statement; later use of its handle fails.
  virtual void Close() = 0;
  // One value per '?' of the WHERE clause, in order of appearance.
  virtual base::Result<ExecResult> Exec(const std::vector<yom::RawBytes>& paramValues) = 0;
  virtual int64_t Handle() const = 0;
};

class QueryEngine {
 public:
  virtual ~QueryEngine() = default;
  // Parses, checks and executes q.
  virtual base::Result<ExecResult> Exec(std::string_view q) = 0;
  // The open prepared statement of that handle, or PreparedStatementNotFound.
  virtual base::Result<std::shared_ptr<PreparedStatement>> GetPreparedStatement(int64_t handle) = 0;
  // Parses q (without checking it) and keeps it under a new handle.
  virtual base::Result<std::shared_ptr<PreparedStatement>> PrepareStatement(std::string_view q) = 0;
};

// An engine over db; handles start at 0. Starts the query modules' errors.
std::shared_ptr<QueryEngine> NewQueryEngine(std::shared_ptr<datasource::Database> db);

}  // namespace y42::query::engine::public_

#endif  // Y42_QUERY_ENGINE_PUBLIC_PUBLIC_H_
