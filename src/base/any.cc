/*
 * Clones the caller's value into a shared holder that answers Any's calls through the function
 * table and destroys the clone when the last copy goes.
 */
#include "base/any.h"

#include <memory>

namespace base {

// A value held through its type's table of operations.
struct Any::TableHolder final : HolderBase {
  // Takes ownership of v, which must come from o.clone; ops and operand keep pointing into o.
  TableHolder(const AnyOps& o, void* v)
      : HolderBase(o.type()), ops(o), value(v), operand{&o.fmt, v} {}
  ~TableHolder() override { ops.destroy(value); }
  TableHolder(const TableHolder&) = delete;
  TableHolder& operator=(const TableHolder&) = delete;

  const void* Ptr() const override { return value; }
  FmtArg Arg() const override { return FmtArg(operand); }
  bool Equal(const HolderBase& other) const override {
    // operator== has already matched shared holders, so coming from there this is false.
    if (ops.equal == nullptr) return this == &other;
    return ops.equal(value, other.Ptr());
  }

  const AnyOps& ops;
  void* const value;
  const FmtTableValue operand;  // what formatting the value refers to
};

Any Any::FromOps(const AnyOps& ops, const void* value) {
  Any a;
  a.holder_ = std::make_shared<const TableHolder>(ops, ops.clone(value));
  return a;
}

}  // namespace base
