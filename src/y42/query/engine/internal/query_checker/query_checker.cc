/*
 * Validates a parsed SELECT or DELETE clause by clause, stops at the first broken rule with an
 * error that points into the query text, and rewrites the tree on the way. Check picks the
 * statement kind and hands it to a Checker, which looks the table up before it turns to the WHERE
 * clause. There, Operand settles fields and function calls, and Node then judges each comparison
 * on its settled operands. That order matters: a call computed from literals is replaced by its
 * value before the rules on literals see it.
 */
#include "y42/query/engine/internal/query_checker/query_checker.h"

#include <string>
#include <vector>

#include "y42/query/engine/internal/query_functions/query_functions.h"
#include "y42/query/pattern/pattern.h"
#include "y42/query/tideql/errors.h"

namespace y42::query::engine::internal::query_checker {

namespace qp = query_parser;
namespace tideql = y42::query::tideql;

namespace {

class Checker {
 public:
  explicit Checker(datasource::Database& db) : db_(db), ctx_(db.GetContext()) {}

  // Escape runs before the WHERE clause because Node hands the escape character to the pattern
  // parser.
  base::Error Select(qp::SelectStatement& s) {
    if (auto err = SelectClause(*s.Select)) return err;
    if (auto err = From(*s.From, false)) return err;
    if (auto err = Escape(s.Escape.get())) return err;
    if (s.Where) {
      if (auto err = Expression(*s.Where->Expr, s.Escape.get())) return err;
    }
    if (auto err = Limit(s.Limit.get())) return err;
    if (s.ResultsOffset && s.ResultsOffset->ResultsOffset->Value < 0) {
      return tideql::NewErrOffsetMustBeGe0(ctx_, s.ResultsOffset->ResultsOffset->Off);
    }
    return {};
  }

  base::Error Delete(qp::DeleteStatement& s) {
    // Asks for write access, so a database that refuses it is reported before any scan starts.
    if (auto err = From(*s.From, true)) return err;
    if (auto err = Escape(s.Escape.get())) return err;
    if (s.Where) {
      if (auto err = Expression(*s.Where->Expr, s.Escape.get())) return err;
    }
    return Limit(s.Limit.get());
  }

 private:
  // Judges a field by its first segment; `in_where` picks the error for an
  // unknown one.
  base::Error FieldPath(const qp::Field& f, bool in_where) {
    // Only the first segment is judged. What follows v, as in v.Name, is left to evaluation, where
    // a path that leads nowhere is nil.
    const qp::Segment& first = f.Segments[0];
    if (first.Value == "k") {
      if (f.Segments.size() > 1) {
        return tideql::NewErrDotNotationDisallowedForKey(ctx_, f.Segments[1].Off);
      }
      return {};
    }
    if (first.Value == "v") return {};
    if (first.Value == "K") return tideql::NewErrDidYouMeanLowercaseK(ctx_, first.Off);
    if (first.Value == "V") return tideql::NewErrDidYouMeanLowercaseV(ctx_, first.Off);
    return in_where ? tideql::NewErrBadFieldInWhere(ctx_, first.Off)
                    : tideql::NewErrInvalidSelectField(ctx_, first.Off);
  }

  base::Error SelectClause(qp::SelectClause& c) {
    for (qp::Selector& sel : c.Selectors) {
      if (sel.Type == qp::SelectorField) {
        if (auto err = FieldPath(*sel.Field, false)) return err;
      } else {
        // A call computed here keeps its value in RetValue, which ComposeProjection returns for
        // each row without running the call again.
        if (auto err = query_functions::CheckFunction(db_, *sel.Function)) return err;
      }
    }
    return {};
  }

  base::Error From(qp::FromClause& f, bool write) {
    base::Result<std::shared_ptr<datasource::Table>> t = db_.GetTable(f.Table.Name, write);
    if (!t.ok()) return tideql::NewErrTableCantAccess(ctx_, f.Table.Off, f.Table.Name, t.error());
    // The engine later takes the table from here for its index fields, the scan and the deletes.
    f.Table.DBTable = std::move(*t);
    return {};
  }

  base::Error Escape(const qp::EscapeClause* e) {
    if (!e) return {};
    int32_t c = e->EscapeChar->Value;
    // Zero is refused because Node passes zero to mean that there is no ESCAPE clause.
    if (c == 0 || c == ' ' || c == '%' || c == '\\' || c == '_') {
      std::string s;
      s.push_back(static_cast<char>(c));
      return tideql::NewErrInvalidEscapeChar(ctx_, e->EscapeChar->Off, s);
    }
    return {};
  }

  base::Error Limit(const qp::LimitClause* l) {
    if (l && l->Limit->Value < 1) return tideql::NewErrLimitMustBeGt0(ctx_, l->Limit->Off);
    return {};
  }

  static bool IsKey(const qp::Operand& o) {
    return o.Type == qp::OperandField && o.Column->Segments[0].Value == "k";
  }

  static bool IsLiteral(const qp::Operand& o) { return qp::IsLiteral(o.Type); }

  // Checks the chain's first term, then each link's right side and the link
  // itself from the deepest up: the order of a walk that checks both operands
  // of a node before the node.
  base::Error Expression(qp::Expression& e, const qp::EscapeClause* esc) {
    // The left-nested part of a chain is walked in a loop, so a long "a or b or c ..." does not
    // deepen the call stack. The last spine entry is the deepest node, and its left side is the
    // chain's first term.
    std::vector<qp::Expression*> spine = qp::LeftSpine(e);
    qp::Expression& first = spine.empty() ? e : *spine.back()->Operand1->Expr;
    if (auto err = Operand(first.Operand1, esc)) return err;
    if (auto err = Operand(first.Operand2, esc)) return err;
    if (auto err = Node(first, esc)) return err;
    for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
      if (auto err = Operand((*it)->Operand2, esc)) return err;
      if (auto err = Node(**it, esc)) return err;
    }
    return {};
  }

  // The rules of one node whose operands are checked.
  base::Error Node(qp::Expression& e, const qp::EscapeClause* esc) {
    qp::BinaryOperatorType op = e.Operator->Type;
    if (op == qp::OpLike || op == qp::OpNotLike) {
      qp::Operand& rhs = *e.Operand2;
      if (rhs.Type != qp::OperandString) {
        return tideql::NewErrLikeExpressionsRequireRhsString(ctx_, rhs.Off);
      }
      char32_t escChar = esc ? static_cast<char32_t>(esc->EscapeChar->Value) : 0;
      base::Result<std::shared_ptr<const pattern::Pattern>> p =
          pattern::ParseWithEscapeChar(rhs.Str, escChar);
      if (!p.ok()) return tideql::NewErrInvalidLikePattern(ctx_, rhs.Off, p.error());
      auto [prefix, no_wildcards] = (*p)->FixedPrefix();
      // comparisonRanges reads the prefix to narrow a LIKE on the key or an index.
      rhs.Prefix = prefix;
      // Without wildcards only one text can match: k like "abc" becomes k = "abc" and scans
      // [abc,abc+0) instead of every key that starts with abc.
      if (no_wildcards) {
        e.Operator->Type = op == qp::OpLike ? qp::OpEqual : qp::OpNotEqual;
        rhs.Str = prefix;
      }
      rhs.Pattern = std::move(*p);
    }
    if (op == qp::OpIs || op == qp::OpIsNot) {
      if (e.Operand1->Type != qp::OperandField && e.Operand1->Type != qp::OperandFunction) {
        return tideql::NewErrIsIsNotRequireLhsValue(ctx_, e.Operand1->Off);
      }
      if (e.Operand2->Type != qp::OperandNil) {
        return tideql::NewErrIsIsNotRequireRhsNil(ctx_, e.Operand2->Off);
      }
    }
    const qp::Operand& a = *e.Operand1;
    const qp::Operand& b = *e.Operand2;
    // Keys are strings, so k = 5 is refused, while k = v.Name passes because the field's type is
    // known only row by row.
    if ((IsKey(a) || IsKey(b)) && ((IsLiteral(a) && a.Type != qp::OperandString) ||
                                   (IsLiteral(b) && b.Type != qp::OperandString))) {
      return tideql::NewErrKeyExpressionLiteral(ctx_, IsLiteral(b) ? b.Off : a.Off);
    }
    // Reads the operator again instead of op, since a LIKE may have just become an equality: true
    // like "abc" passes here, true like "a%" does not.
    if ((a.Type == qp::OperandBool || b.Type == qp::OperandBool) &&
        e.Operator->Type != qp::OpEqual && e.Operator->Type != qp::OpNotEqual) {
      return tideql::NewErrBoolInvalidExpression(ctx_, e.Operator->Off);
    }
    return {};
  }

  base::Error Operand(qp::OperandPtr& o, const qp::EscapeClause* esc) {
    switch (o->Type) {
      case qp::OperandExpr:
        return Expression(*o->Expr, esc);
      case qp::OperandField:
        return FieldPath(*o->Column, true);
      case qp::OperandFunction: {
        // Arguments go first, so that a nested call of literals has already become a literal when
        // the outer call is checked and can be computed too.
        for (qp::OperandPtr& arg : o->Function->Args) {
          if (auto err = Operand(arg, esc)) return err;
        }
        if (auto err = query_functions::CheckFunction(db_, *o->Function)) return err;
        if (o->Function->Computed && o->Function->RetValue) {
          // The call's value stands in its place, with the value's own offset.
          qp::OperandPtr value = o->Function->RetValue;
          *o = *value;
        }
        return {};
      }
      default:
        return {};
    }
  }

  datasource::Database& db_;
  context::Ptr ctx_;
};

}  // namespace

// On an error the tree may already be partly rewritten, with its table set and some patterns
// compiled.
base::Error Check(datasource::Database& db, qp::Statement& s) {
  Checker c(db);
  if (auto* sel = dynamic_cast<qp::SelectStatement*>(&s)) return c.Select(*sel);
  if (auto* del = dynamic_cast<qp::DeleteStatement*>(&s)) return c.Delete(*del);
  return tideql::NewErrCheckOfUnknownStatementType(db.GetContext(), s.Offset());
}

}  // namespace y42::query::engine::internal::query_checker
