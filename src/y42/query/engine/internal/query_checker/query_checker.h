// The semantic checker and the key and index ranges of a statement.
//
//   if (base::Error err = query_checker::Check(db, *statement)) return err;
//   std::shared_ptr<datasource::IndexRanges> key =
//       query_checker::CompileIndexRanges(key_field, ydl::Kind::kString, where);
//
// Check validates what the grammar does not and prepares the tree in place:
// it looks the table up, compiles every LIKE pattern (a LIKE without wildcard
// becomes = or <>), and has every function call checked, and computed when
// its arguments are all literals. It stops at the first violation.
//
// CompileIndexRanges is conservative: every value that can satisfy the WHERE
// clause lies in one of the returned ranges, which are sorted and disjoint.
#ifndef Y42_QUERY_ENGINE_INTERNAL_QUERY_CHECKER_QUERY_CHECKER_H_
#define Y42_QUERY_ENGINE_INTERNAL_QUERY_CHECKER_QUERY_CHECKER_H_

#include <memory>
#include <string>

#include "base/error.h"
#include "y42/query/engine/datasource/datasource.h"
#include "y42/query/engine/internal/query_parser/query_parser.h"

namespace y42::query::engine::internal::query_checker {

base::Error Check(datasource::Database& db, query_parser::Statement& s);

// The range of every value.
inline const datasource::StringFieldRange StringFieldRangeAll{"", ""};

std::shared_ptr<datasource::IndexRanges> CompileIndexRanges(const query_parser::Field& idxField,
                                                            ydl::Kind kind,
                                                            const query_parser::WhereClause* where);

// The smallest string above every string that begins with p; empty (no
// bound) when p is empty or all 0xFF bytes.
std::string afterPrefix(std::string_view p);

// Whether the operand is the field (same segment values, keys ignored).
bool IsExactField(const query_parser::Field& f, const query_parser::Operand& o);
// Whether either operand of the expression is the field.
bool ContainsFieldOperand(const query_parser::Field& f, const query_parser::Expression& e);

// Adds r to the sorted, disjoint list, merging ranges it overlaps or touches.
void addStringFieldRange(datasource::StringFieldRange r, datasource::StringFieldRanges* list);

}  // namespace y42::query::engine::internal::query_checker

#endif  // Y42_QUERY_ENGINE_INTERNAL_QUERY_CHECKER_QUERY_CHECKER_H_
