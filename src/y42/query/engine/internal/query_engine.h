// The implementation of the query engine (public/public.h) and its result
// streams.
#ifndef Y42_QUERY_ENGINE_INTERNAL_QUERY_ENGINE_H_
#define Y42_QUERY_ENGINE_INTERNAL_QUERY_ENGINE_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "y42/query/engine/datasource/datasource.h"
#include "y42/query/engine/internal/query_parser/query_parser.h"
#include "y42/query/engine/internal/row.h"
#include "y42/query/engine/public/public.h"

namespace y42::query::engine::internal {

// Parses, checks and executes q over db.
base::Result<public_::ExecResult> Exec(datasource::Database& db, std::string_view q);

// Checks a parsed statement and executes it.
base::Result<public_::ExecResult> checkAndExec(datasource::Database& db,
                                               std::shared_ptr<query_parser::Statement> s);

// The raw values of the selected columns of one row.
std::vector<yom::RawBytes> ComposeProjection(datasource::Database& db, Row& row,
                                             const query_parser::SelectClause& s);

// One heading per selector.
std::vector<std::string> getColumnHeadings(const query_parser::SelectStatement& s);

}  // namespace y42::query::engine::internal

#endif  // Y42_QUERY_ENGINE_INTERNAL_QUERY_ENGINE_H_
