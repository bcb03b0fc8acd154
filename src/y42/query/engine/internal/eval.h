// Evaluation of a checked WHERE clause over one row, and resolution of field
// paths against a row.
//
//   switch (EvalWhereUsingOnlyKey(db, where, key)) {
//     case Include: ...                      // the key alone decides
//     case FetchValue: Eval(db, row, *where->Expr); ...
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
#include "y42/query/engine/internal/row.h"
#include "y42/ydl/value.h"

namespace y42::query::engine::internal {

enum EvalWithKeyResult { Include = 0, Exclude = 1, FetchValue = 2 };

// Whether the row satisfies e.
bool Eval(datasource::Database& db, Row& row, const query_parser::Expression& e);

// False when EvalWhereUsingOnlyKey gives FetchValue for every key (every
// comparison of the clause needs the value), so that it need not run per row.
bool KeyMayDecide(const query_parser::WhereClause* w);

// Whether the key alone decides the clause; no clause is Include.
EvalWithKeyResult EvalWhereUsingOnlyKey(datasource::Database& db,
                                        const query_parser::WhereClause* w, const std::string& k);

// A value found in a decoded row: the row's own value (not copied) or one held
// here.
class ValueRef {
 public:
  const ydl::Value& get() const { return ref_ != nullptr ? *ref_ : held_; }
  void Refer(const ydl::Value* v) { ref_ = v; }
  void Set(ydl::Value v) {
    held_ = std::move(v);
    ref_ = nullptr;
  }

 private:
  ydl::Value held_;
  const ydl::Value* ref_ = nullptr;
};

// The value a path leads to in the decoded row; the nil any where it leads
// nowhere.
ValueRef ResolveField(datasource::Database& db, Row& row, const query_parser::Field& f);

// Resolves the call's arguments against the row and runs it.
base::Result<query_parser::OperandPtr> resolveArgsAndExecFunction(datasource::Database& db,
                                                                  Row& row,
                                                                  const query_parser::Function& f);

// The nil value of type any.
ydl::Value NilValue();

}  // namespace y42::query::engine::internal

#endif  // Y42_QUERY_ENGINE_INTERNAL_EVAL_H_
