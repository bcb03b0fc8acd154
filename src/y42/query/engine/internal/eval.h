// Evaluation of a checked WHERE clause over one row, and resolution of field
// paths against a row.
//
//   switch (EvalWhereUsingOnlyKey(db, where, key)) {
//     case Include: ...                      // the key alone decides
//     case FetchValue: Eval(db, key, &value, *where->Expr); ...
//   }
//
// Evaluation never fails: a path that leads nowhere, a function that cannot
// run or operands of unlike types make the comparison false (IS NIL true).
#ifndef Y42_QUERY_ENGINE_INTERNAL_EVAL_H_
#define Y42_QUERY_ENGINE_INTERNAL_EVAL_H_

#include <string>

#include "base/result.h"
#include "y42/query/engine/datasource/datasource.h"
#include "y42/query/engine/internal/query_parser/query_parser.h"
#include "y42/ydl/value.h"

namespace y42::query::engine::internal {

enum EvalWithKeyResult { Include = 0, Exclude = 1, FetchValue = 2 };

// Whether the row (k, *v) satisfies e. v is never null here.
bool Eval(datasource::Database& db, const std::string& k, const ydl::Value* v,
          const query_parser::Expression& e);

// Whether the key alone decides the clause; no clause is Include.
EvalWithKeyResult EvalWhereUsingOnlyKey(datasource::Database& db,
                                        const query_parser::WhereClause* w, const std::string& k);

// The value a path leads to in the row; the nil any where it leads nowhere.
ydl::Value ResolveField(datasource::Database& db, const std::string& k, const ydl::Value* v,
                        const query_parser::Field& f);

// Resolves the call's arguments against the row and runs it.
base::Result<query_parser::OperandPtr> resolveArgsAndExecFunction(datasource::Database& db,
                                                                  const std::string& k,
                                                                  const ydl::Value* v,
                                                                  const query_parser::Function& f);

// The nil value of type any.
ydl::Value NilValue();

}  // namespace y42::query::engine::internal

#endif  // Y42_QUERY_ENGINE_INTERNAL_EVAL_H_
