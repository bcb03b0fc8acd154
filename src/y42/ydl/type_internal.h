// Internal to y42/ydl: the parts of the type machinery that read and write
// the fields of types under construction. Not for use outside the module.
#ifndef Y42_YDL_TYPE_INTERNAL_H_
#define Y42_YDL_TYPE_INTERNAL_H_

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "y42/ydl/type.h"
#include "y42/ydl/type_builder.h"

namespace y42::ydl::internal {

struct PendingEntry;
struct BuilderState;

// The kind of a named type whose base is not resolved yet; only the builder
// sees it.
inline constexpr int64_t kInternalNamedKind = 22;

enum class StringForm {
  // An unnamed type met again while still open is written "...": finite on
  // any graph; used for types that are not finished.
  kShort,
  // The canonical string: such a type is written out again (validated types
  // have no unnamed cycles, so it ends).
  kFull,
};

// Everything outside Type's own methods that touches a Type's private fields:
// canonical strings (type.cc) and the builder with its registry
// (type_builder.cc).
class Builder {
 public:
  // The canonical string of t in the given form.
  static std::string TypeString(const Type* t, StringForm form);

  // The operations of the pending handles on their entry's type.
  static void SetElem(PendingEntry* e, const TypeOrPending& elem);
  static void SetKey(PendingEntry* e, const TypeOrPending& key);
  static void SetLen(PendingEntry* e, int64_t len);
  static void AddLabel(PendingEntry* e, std::string label);
  static void AddField(PendingEntry* e, std::string name, const TypeOrPending& type);
  static int64_t FieldCount(const PendingEntry* e);
  static PendingEntry* NewEntry(BuilderState* state, int64_t kind, std::string name);
  static base::Result<const Type*> Built(const PendingEntry* e);
  static const Type* PType(const PendingEntry* e);
  static void Build(BuilderState* state);
  static void Destroy(BuilderState* state);
  // Registers a type of a kind without parts (the built-in scalars, any,
  // typeobject).
  static const Type* Primitive(Kind kind);

 private:
  static const Type* Arg(const PendingEntry* e, const TypeOrPending& arg);
  static base::Error ResolveNamed(Type* t);
  static base::Error CheckNames(const Type* t, std::unordered_map<std::string, const Type*>& names);
  static base::Error CheckOne(const Type* t);
  static base::Error Collect(const Type* t, std::vector<const Type*>& all,
                             std::unordered_set<const Type*>& seen);
  static const Type* FindCycle(const Type* t, bool strict,
                               std::unordered_map<const Type*, bool>& on_path);
  static base::Error Validate(const Type* t);
  static base::Result<const Type*> MakeUnique(Type* t);

  // Interning (type_builder.cc): the pending graph of one entry is entered
  // bottom-up, one strongly connected component at a time, so that every
  // type is keyed by its own record and the registered types it refers to.
  class Interner;
  friend class Interner;

  struct StringState;
  static void WriteTypeString(const Type* t, StringForm form, StringState& state, std::string& out);
};

}  // namespace y42::ydl::internal

#endif  // Y42_YDL_TYPE_INTERNAL_H_
