#include "y42/ydl/type_builder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/fatal.h"
#include "base/fmt.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "y42/ydl/type_internal.h"

namespace y42::ydl {
namespace internal {

namespace {

// The builder's fixed errors; plain errors that carry only their text.
struct BuilderErrors {
  base::Error not_built = base::NewError("TypeBuilder.Build must be called before Pending.Built");
  base::Error base_nil = base::NewError("nil base type for named type");
  base::Error base_cycle = base::NewError("invalid named type cycle");
  base::Error name_non_empty = base::NewError("any and typeobject cannot be renamed");
  base::Error len_zero = base::NewError("negative or zero array length");
  base::Error len_non_zero = base::NewError("length only valid for array");
  base::Error elem_nil = base::NewError("nil elem type");
  base::Error elem_non_nil = base::NewError("elem only valid for array, list and map");
  base::Error key_nil = base::NewError("nil key type");
  base::Error key_non_nil = base::NewError("key only valid for set and map");
  base::Error no_labels = base::NewError("no enum labels");
  base::Error label_empty = base::NewError("empty enum label");
  base::Error has_labels = base::NewError("labels only valid for enum");
  base::Error field_type_nil = base::NewError("nil field type");
  base::Error field_name_empty = base::NewError("empty field name");
  base::Error no_fields = base::NewError("no union fields");
  base::Error has_fields = base::NewError("fields only valid for struct or union");
};

const BuilderErrors& Errs() {
  static const BuilderErrors* const errs = new BuilderErrors();
  return *errs;
}

// The process-wide type registry, created once and never destroyed; entries
// are only added. A type is keyed by its own record and the registered types
// it refers to, by address: interning works bottom-up, so those are known, and
// a key never spells out what lies behind them. The types of a cycle, which
// are made together in one build, are found together by the cycle's key.
struct Registry {
  base::Mutex mu;
  std::unordered_map<std::string, const Type*> types GUARDED_BY(mu);
  // A cycle's key to its types in the key's order.
  std::unordered_map<std::string, std::vector<const Type*>> cycles GUARDED_BY(mu);
};

Registry& TheRegistry() {
  static Registry* const reg = new Registry();
  return *reg;
}

// Appends a name, label or field name to a key, prefixed by its length so
// that no text can pass for another (an enum with the label "a;b" and one
// with the labels "a" and "b" print alike but have different keys).
void AppendAtom(std::string_view s, std::string& out) {
  out += std::to_string(s.size());
  out += ':';
  out += s;
}

// Appends a reference to a registered type (or to none) to a key.
void AppendAddress(const Type* t, std::string& out) {
  if (t == nullptr) {
    out += '!';
    return;
  }
  char bytes[sizeof t];
  std::memcpy(bytes, &t, sizeof t);
  out += '&';
  out.append(bytes, sizeof bytes);
}

void AppendNumber(char tag, size_t n, std::string& out) {
  out += tag;
  out += std::to_string(n);
  out += '.';
}

}  // namespace

struct PendingEntry {
  BuilderState* owner;
  // The type under construction; owned by the builder until it is registered.
  Type* type;
  // After Build: the finished type, or nullptr.
  const Type* result = nullptr;
  base::Error err;
};

struct BuilderState {
  std::vector<std::unique_ptr<PendingEntry>> entries;
  bool built = false;
};

namespace {

PendingEntry* Unbuilt(PendingEntry* e) {
  if (e->owner->built) base::Fatal("ydl: pending type changed after TypeBuilder.Build");
  return e;
}

}  // namespace

const Type* Builder::Arg(const PendingEntry* e, const TypeOrPending& arg) {
  if (arg.owner_ != nullptr && arg.owner_ != e->owner) {
    base::Fatal("ydl: pending type of another TypeBuilder used before it was built");
  }
  return arg.t_;
}

void Builder::SetElem(PendingEntry* e, const TypeOrPending& elem) {
  Unbuilt(e)->type->elem_ = Arg(e, elem);
}

void Builder::SetKey(PendingEntry* e, const TypeOrPending& key) {
  Unbuilt(e)->type->key_ = Arg(e, key);
}

void Builder::SetLen(PendingEntry* e, int64_t len) { Unbuilt(e)->type->len_ = len; }

void Builder::AddLabel(PendingEntry* e, std::string label) {
  Unbuilt(e)->type->labels_.push_back(std::move(label));
}

void Builder::AddField(PendingEntry* e, std::string name, const TypeOrPending& type) {
  Unbuilt(e)->type->fields_.push_back(Field{std::move(name), Arg(e, type)});
}

int64_t Builder::FieldCount(const PendingEntry* e) {
  return static_cast<int64_t>(e->type->fields_.size());
}

PendingEntry* Builder::NewEntry(BuilderState* state, int64_t kind, std::string name) {
  if (state->built) base::Fatal("ydl: TypeBuilder entry added after Build");
  auto e = std::make_unique<PendingEntry>();
  e->owner = state;
  e->type = new Type();
  e->type->kind_ = ydl::Kind(kind);
  e->type->name_ = std::move(name);
  e->err = Errs().not_built;
  state->entries.push_back(std::move(e));
  return state->entries.back().get();
}

base::Result<const Type*> Builder::Built(const PendingEntry* e) {
  if (e->err) return e->err;
  return e->result;
}

const Type* Builder::PType(const PendingEntry* e) { return e->owner->built ? e->result : e->type; }

void Builder::Destroy(BuilderState* state) {
  // Types that were registered belong to the registry now; the rest (failed,
  // cleared, or abandoned for an equal registered type) die with the builder.
  // No finished type refers to them: entering replaced every reference.
  for (auto& e : state->entries) {
    if (!e->type->finished_) delete e->type;
  }
}

// Step 1 of Build: a named entry takes, in place, the record of the base it
// leads to, so references given through its handle see the resolved type.
base::Error Builder::ResolveNamed(Type* t) {
  if (t->kind_.Number() != kInternalNamedKind) return base::Error();
  const Type* base = t->elem_;
  if (t->name_.empty()) {
    return base::Errorf("PendingNamed used to build unnamed type based on %v", base);
  }
  std::unordered_set<const Type*> seen = {t};
  for (;;) {
    if (base == nullptr) return Errs().base_nil;
    if (base->kind_.Number() != kInternalNamedKind) break;
    if (!seen.insert(base).second) return Errs().base_cycle;
    base = base->elem_;
  }
  std::string name = std::move(t->name_);
  t->kind_ = base->kind_;
  t->labels_ = base->labels_;
  t->len_ = base->len_;
  t->elem_ = base->elem_;
  t->key_ = base->key_;
  t->fields_ = base->fields_;
  t->field_indices_.clear();
  t->contains_kind_ = KindSet();
  t->interned_ = nullptr;
  t->name_ = std::move(name);
  return base::Error();
}

// Step 2 of Build: names are unique among the named types reachable from the
// entries through named types.
base::Error Builder::CheckNames(const Type* t,
                                std::unordered_map<std::string, const Type*>& names) {
  if (t == nullptr || t->name_.empty()) return base::Error();
  auto it = names.find(t->name_);
  if (it != names.end()) {
    if (it->second == t) return base::Error();
    return base::Errorf("duplicate type names %q and %q", it->second, t);
  }
  names.emplace(t->name_, t);
  if (auto err = CheckNames(t->elem_, names)) return err;
  if (auto err = CheckNames(t->key_, names)) return err;
  for (const Field& f : t->fields_) {
    if (auto err = CheckNames(f.Type, names)) return err;
  }
  return base::Error();
}

// The rules that one type must satisfy on its own, in their fixed order.
base::Error Builder::CheckOne(const Type* t) {
  const BuilderErrors& e = Errs();
  const int64_t k = t->kind_.Number();
  if (k == kInternalNamedKind) {
    return base::Errorf("internal kind %d used in verifyAndCollectAllTypes", k);
  }
  if ((k == Kind::kAny || k == Kind::kTypeObject) && !t->name_.empty()) return e.name_non_empty;
  if (k == Kind::kArray) {
    if (t->len_ <= 0) return e.len_zero;
  } else if (t->len_ != 0) {
    return e.len_non_zero;
  }
  if (k == Kind::kOptional) {
    if (t->elem_ == nullptr) return e.elem_nil;
    if (t->elem_->kind_ != Kind::kStruct || t->elem_->name_.empty()) {
      return base::Errorf("invalid optional type %q", t);
    }
  }
  if (k == Kind::kArray || k == Kind::kList || k == Kind::kMap) {
    if (t->elem_ == nullptr) return e.elem_nil;
  } else if (k != Kind::kOptional && t->elem_ != nullptr) {
    return e.elem_non_nil;
  }
  if (k == Kind::kSet || k == Kind::kMap) {
    if (t->key_ == nullptr) return e.key_nil;
  } else if (t->key_ != nullptr) {
    return e.key_non_nil;
  }
  if (k == Kind::kEnum) {
    if (t->labels_.empty()) return e.no_labels;
    for (const std::string& l : t->labels_) {
      if (l.empty()) return e.label_empty;
    }
  } else if (!t->labels_.empty()) {
    return e.has_labels;
  }
  if (k == Kind::kStruct || k == Kind::kUnion) {
    std::unordered_set<std::string_view> seen;
    for (const Field& f : t->fields_) {
      if (f.Type == nullptr) return e.field_type_nil;
      if (f.Name.empty()) return e.field_name_empty;
      if (!seen.insert(f.Name).second) {
        return base::Errorf("%q has duplicate field name %q", t->name_, f.Name);
      }
    }
  }
  if (k == Kind::kUnion) {
    if (t->fields_.empty()) return e.no_fields;
  } else if (k != Kind::kStruct && !t->fields_.empty()) {
    return e.has_fields;
  }
  return base::Error();
}

// Step 1 of validation: collects every reachable type in pre-order and checks
// each on its own.
base::Error Builder::Collect(const Type* t, std::vector<const Type*>& all,
                             std::unordered_set<const Type*>& seen) {
  // A finished type passed every rule and refers only to finished types, so
  // no cycle or key of the new types runs through it.
  if (t == nullptr || t->finished_ || !seen.insert(t).second) return base::Error();
  all.push_back(t);
  if (auto err = CheckOne(t)) return err;
  if (auto err = Collect(t->elem_, all, seen)) return err;
  if (auto err = Collect(t->key_, all, seen)) return err;
  for (const Field& f : t->fields_) {
    if (auto err = Collect(f.Type, all, seen)) return err;
  }
  return base::Error();
}

// A depth-first search for a cycle. strict: through every type, following
// only array elements and struct and union fields; otherwise through unnamed
// types only, following keys, elements and fields. Returns a type on a cycle.
const Type* Builder::FindCycle(const Type* t, bool strict,
                               std::unordered_map<const Type*, bool>& on_path) {
  if (t == nullptr || (!strict && !t->name_.empty())) return nullptr;
  auto it = on_path.find(t);
  if (it != on_path.end()) return it->second ? t : nullptr;
  on_path[t] = true;
  const Type* found = nullptr;
  const int64_t k = t->kind_.Number();
  if (strict) {
    if (k == Kind::kArray) found = FindCycle(t->elem_, strict, on_path);
    if (k == Kind::kStruct || k == Kind::kUnion) {
      for (const Field& f : t->fields_) {
        if ((found = FindCycle(f.Type, strict, on_path)) != nullptr) break;
      }
    }
  } else {
    found = FindCycle(t->key_, strict, on_path);
    if (found == nullptr) found = FindCycle(t->elem_, strict, on_path);
    for (size_t i = 0; found == nullptr && i < t->fields_.size(); ++i) {
      found = FindCycle(t->fields_[i].Type, strict, on_path);
    }
  }
  if (found != nullptr) return found;
  on_path[t] = false;
  return nullptr;
}

base::Error Builder::Validate(const Type* t) {
  std::vector<const Type*> all;
  std::unordered_set<const Type*> seen;
  if (auto err = Collect(t, all, seen)) return err;
  for (bool strict : {false, true}) {
    std::unordered_map<const Type*, bool> on_path;
    for (const Type* c : all) {
      if (const Type* found = FindCycle(c, strict, on_path)) {
        return strict ? base::Errorf("type %q is inside of a strict cycle", found)
                      : base::Errorf("type %q is inside of an unnamed cycle", found);
      }
    }
  }
  for (const Type* c : all) {
    if ((c->kind_ == Kind::kSet || c->kind_ == Kind::kMap) && !c->key_->CanBeKey()) {
      return base::Errorf("invalid key %q in %q", c->key_, c);
    }
  }
  return base::Error();
}

// Enters the validated pending graph of one entry into the registry. The
// graph is split into strongly connected components (Tarjan), which are
// entered children first: a component's types refer only to registered types
// and to each other. A lone type is keyed by its record and the addresses of
// the registered types it refers to. A cycle is keyed as a whole: its types
// fall into classes (each named type its own; unnamed types of equal record
// and equal children together), numbered in the order of a walk from its
// least named type (names are distinct within a build), and described class by
// class. Each step costs time proportional to the records it enters; the
// registry lock is held only to look a key up and to publish what is new.
class Builder::Interner {
 public:
  static const Type* Intern(Type* t) {
    Interner in;
    if (Pending(t)) in.Visit(t);
    return Rep(t);
  }

 private:
  struct Mark {
    int index;
    int low;
    bool on_stack;
  };

  // Not registered and not yet matched with a registered type.
  static bool Pending(const Type* t) {
    return t != nullptr && !t->finished_ && t->interned_ == nullptr;
  }
  // The registered type that stands for a type no longer pending.
  static const Type* Rep(const Type* t) { return t == nullptr || t->finished_ ? t : t->interned_; }

  // Calls fn with each slot that refers to a sub-type, in one fixed order.
  template <typename Fn>
  static void ForEachSlot(Type* t, Fn&& fn) {
    fn(t->elem_);
    fn(t->key_);
    for (Field& f : t->fields_) fn(f.Type);
  }

  // The type's own record: everything but the types it refers to.
  static void AppendRecord(const Type* t, std::string& out) {
    AppendNumber('#', static_cast<size_t>(t->kind_.Number()), out);
    AppendAtom(t->name_, out);
    switch (t->kind_.Number()) {
      case Kind::kEnum:
        AppendNumber('e', t->labels_.size(), out);
        for (const std::string& l : t->labels_) AppendAtom(l, out);
        break;
      case Kind::kArray:
        AppendNumber('a', static_cast<size_t>(t->len_), out);
        break;
      case Kind::kStruct:
      case Kind::kUnion:
        AppendNumber('f', t->fields_.size(), out);
        for (const Field& f : t->fields_) AppendAtom(f.Name, out);
        break;
      default:
        break;
    }
  }

  // What a finished type holds besides its record.
  static void Finish(Type* t, KindSet kinds) {
    t->contains_kind_ = kinds;
    t->field_indices_.clear();
    if (t->fields_.empty()) return;
    t->field_indices_.reserve(t->fields_.size());
    for (size_t i = 0; i < t->fields_.size(); ++i) {
      t->field_indices_.emplace(t->fields_[i].Name, static_cast<int64_t>(i));
    }
  }

  void Visit(Type* v);
  static void EnterOne(Type* t);
  static void EnterCycle(const std::vector<Type*>& members);

  std::unordered_map<const Type*, Mark> marks_;
  std::vector<Type*> stack_;
  int next_ = 0;
};

void Builder::Interner::Visit(Type* v) {
  Mark& mv = marks_[v];
  mv = Mark{next_, next_, true};
  ++next_;
  stack_.push_back(v);
  ForEachSlot(v, [&](const Type*& slot) {
    if (!Pending(slot)) return;
    auto it = marks_.find(slot);
    if (it == marks_.end()) {
      // Types under construction belong to their builder, which may change them.
      Type* w = const_cast<Type*>(slot);
      Visit(w);
      mv.low = std::min(mv.low, marks_[w].low);
    } else if (it->second.on_stack) {
      mv.low = std::min(mv.low, it->second.index);
    }
  });
  if (mv.low != mv.index) return;
  std::vector<Type*> component;
  Type* w;
  do {
    w = stack_.back();
    stack_.pop_back();
    marks_[w].on_stack = false;
    component.push_back(w);
  } while (w != v);
  bool self = false;
  ForEachSlot(v, [&](const Type*& slot) { self = self || slot == v; });
  if (component.size() == 1 && !self) {
    EnterOne(v);
  } else {
    EnterCycle(component);
  }
}

void Builder::Interner::EnterOne(Type* t) {
  KindSet kinds;
  kinds.Set(t->kind_);
  std::string key;
  AppendRecord(t, key);
  ForEachSlot(t, [&](const Type*& slot) {
    slot = Rep(slot);
    if (slot != nullptr) kinds.Add(slot->contains_kind_);
    AppendAddress(slot, key);
  });
  Finish(t, kinds);
  Registry& reg = TheRegistry();
  base::MutexLock lock(&reg.mu);
  auto [it, inserted] = reg.types.try_emplace(std::move(key), t);
  if (inserted) {
    t->finished_ = true;
    t->interned_ = t;
  } else {
    // An equal type exists; this object is abandoned.
    t->interned_ = it->second;
  }
}

void Builder::Interner::EnterCycle(const std::vector<Type*>& members) {
  std::unordered_map<const Type*, size_t> pos;
  for (size_t i = 0; i < members.size(); ++i) pos.emplace(members[i], i);
  auto inside = [&](const Type* t) { return t != nullptr && pos.count(t) != 0; };
  for (Type* m : members) {
    ForEachSlot(m, [&](const Type*& slot) {
      if (!inside(slot)) slot = Rep(slot);
    });
  }

  // Classes: named members first, each its own; then unnamed members, whose
  // children are classified before them (no cycle runs through unnamed
  // types only).
  std::vector<size_t> cls(members.size(), SIZE_MAX);
  size_t num_classes = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    if (!members[i]->name_.empty()) cls[i] = num_classes++;
  }
  std::unordered_map<std::string, size_t> by_record;
  std::function<size_t(size_t)> classify = [&](size_t i) -> size_t {
    if (cls[i] != SIZE_MAX) return cls[i];
    std::string record;
    AppendRecord(members[i], record);
    ForEachSlot(members[i], [&](const Type*& slot) {
      if (inside(slot)) {
        AppendNumber('c', classify(pos.at(slot)), record);
      } else {
        AppendAddress(slot, record);
      }
    });
    auto [it, inserted] = by_record.try_emplace(std::move(record), num_classes);
    if (inserted) ++num_classes;
    cls[i] = it->second;
    return cls[i];
  };
  std::vector<Type*> rep(members.size(), nullptr);
  for (size_t i = 0; i < members.size(); ++i) {
    size_t c = classify(i);
    if (rep[c] == nullptr) rep[c] = members[i];
  }
  rep.resize(num_classes);
  auto class_of = [&](const Type* t) { return cls[pos.at(t)]; };

  // Canonical numbering: a walk over the classes from the least named member.
  const Type* root = nullptr;
  for (const Type* m : members) {
    if (!m->name_.empty() && (root == nullptr || m->name_ < root->name_)) root = m;
  }
  std::vector<size_t> num(num_classes, SIZE_MAX);
  std::vector<size_t> order;
  order.reserve(num_classes);
  std::function<void(size_t)> number = [&](size_t c) {
    num[c] = order.size();
    order.push_back(c);
    ForEachSlot(rep[c], [&](const Type*& slot) {
      if (inside(slot) && num[class_of(slot)] == SIZE_MAX) number(class_of(slot));
    });
  };
  if (root != nullptr) number(class_of(root));
  for (size_t c = 0; c < num_classes; ++c) {
    if (num[c] == SIZE_MAX) number(c);
  }
  std::string key;
  for (size_t c : order) {
    AppendRecord(rep[c], key);
    ForEachSlot(rep[c], [&](const Type*& slot) {
      if (inside(slot)) {
        AppendNumber('c', num[class_of(slot)], key);
      } else {
        AppendAddress(slot, key);
      }
    });
  }

  // The representatives, made ready to publish: they refer to each other,
  // and every type of the cycle reaches every other.
  KindSet kinds;
  for (Type* r : rep) {
    kinds.Set(r->kind_);
    ForEachSlot(r, [&](const Type*& slot) {
      if (!inside(slot) && slot != nullptr) kinds.Add(slot->contains_kind_);
    });
  }
  std::vector<std::string> own_keys(num_classes);
  for (size_t c = 0; c < num_classes; ++c) {
    Type* r = rep[c];
    ForEachSlot(r, [&](const Type*& slot) {
      if (inside(slot)) slot = rep[class_of(slot)];
    });
    Finish(r, kinds);
    AppendRecord(r, own_keys[c]);
    ForEachSlot(r, [&](const Type*& slot) { AppendAddress(slot, own_keys[c]); });
  }

  Registry& reg = TheRegistry();
  base::MutexLock lock(&reg.mu);
  auto it = reg.cycles.find(key);
  if (it != reg.cycles.end()) {
    // An equal cycle exists; these objects are abandoned.
    for (size_t i = 0; i < members.size(); ++i) members[i]->interned_ = it->second[num[cls[i]]];
    return;
  }
  std::vector<const Type*> by_num(num_classes);
  for (size_t c = 0; c < num_classes; ++c) {
    rep[c]->finished_ = true;
    rep[c]->interned_ = rep[c];
    by_num[num[c]] = rep[c];
    reg.types.emplace(std::move(own_keys[c]), rep[c]);
  }
  for (size_t i = 0; i < members.size(); ++i) members[i]->interned_ = rep[cls[i]];
  reg.cycles.emplace(std::move(key), std::move(by_num));
}

// Step 3 of Build for one entry: validates the type and interns its graph.
base::Result<const Type*> Builder::MakeUnique(Type* t) {
  if (auto err = Validate(t)) return err;
  return Interner::Intern(t);
}

void Builder::Build(BuilderState* state) {
  if (state->built) base::Fatal("ydl: TypeBuilder.Build called twice");
  state->built = true;
  auto& entries = state->entries;
  for (auto& e : entries) e->err = ResolveNamed(e->type);
  std::unordered_map<std::string, const Type*> names;
  for (auto& e : entries) {
    base::Error err = CheckNames(e->type, names);
    if (err && !e->err) e->err = err;
  }
  // Once an entry has failed, every entry ends without a type: the others
  // are only validated, for their own errors, and nothing is registered.
  // This also keeps the names of the named types that are entered distinct.
  bool failed = false;
  for (auto& e : entries) failed = failed || e->err;
  for (auto& e : entries) {
    if (!e->err && failed) {
      e->err = Validate(e->type);
    } else if (!e->err) {
      base::Result<const Type*> r = MakeUnique(e->type);
      if (r.ok()) {
        e->result = *r;
      } else {
        e->err = r.error();
      }
    }
    if (e->err) failed = true;
  }
  if (failed) {
    for (auto& e : entries) e->result = nullptr;
  }
}

const Type* Builder::Primitive(Kind kind) {
  Type* t = new Type();
  t->kind_ = kind;
  base::Result<const Type*> r = MakeUnique(t);
  if (!r.ok()) base::Fatal(r.error().ToString());
  if (*r != t) delete t;
  return *r;
}

}  // namespace internal

TypeOrPending::TypeOrPending(const PendingType& p)
    : t_(internal::Builder::PType(p.e_)), owner_(p.e_->owner->built ? nullptr : p.e_->owner) {}

base::Result<const Type*> PendingType::Built() const { return internal::Builder::Built(e_); }

PendingOptional PendingOptional::AssignElem(TypeOrPending elem) const {
  internal::Builder::SetElem(e_, elem);
  return *this;
}

PendingEnum PendingEnum::AppendLabel(std::string label) const {
  internal::Builder::AddLabel(e_, std::move(label));
  return *this;
}

PendingArray PendingArray::AssignElem(TypeOrPending elem) const {
  internal::Builder::SetElem(e_, elem);
  return *this;
}

PendingArray PendingArray::AssignLen(int64_t len) const {
  internal::Builder::SetLen(e_, len);
  return *this;
}

PendingList PendingList::AssignElem(TypeOrPending elem) const {
  internal::Builder::SetElem(e_, elem);
  return *this;
}

PendingSet PendingSet::AssignKey(TypeOrPending key) const {
  internal::Builder::SetKey(e_, key);
  return *this;
}

PendingMap PendingMap::AssignElem(TypeOrPending elem) const {
  internal::Builder::SetElem(e_, elem);
  return *this;
}

PendingMap PendingMap::AssignKey(TypeOrPending key) const {
  internal::Builder::SetKey(e_, key);
  return *this;
}

PendingStruct PendingStruct::AppendField(std::string name, TypeOrPending type) const {
  internal::Builder::AddField(e_, std::move(name), type);
  return *this;
}

int64_t PendingStruct::NumField() const { return internal::Builder::FieldCount(e_); }

PendingUnion PendingUnion::AppendField(std::string name, TypeOrPending type) const {
  internal::Builder::AddField(e_, std::move(name), type);
  return *this;
}

int64_t PendingUnion::NumField() const { return internal::Builder::FieldCount(e_); }

PendingNamed PendingNamed::AssignBase(TypeOrPending base) const {
  internal::Builder::SetElem(e_, base);
  return *this;
}

TypeBuilder::TypeBuilder() : state_(std::make_unique<internal::BuilderState>()) {}

TypeBuilder::~TypeBuilder() {
  if (state_ != nullptr) internal::Builder::Destroy(state_.get());
}

TypeBuilder::TypeBuilder(TypeBuilder&& other) noexcept = default;

TypeBuilder& TypeBuilder::operator=(TypeBuilder&& other) noexcept {
  if (this != &other) {
    if (state_ != nullptr) internal::Builder::Destroy(state_.get());
    state_ = std::move(other.state_);
  }
  return *this;
}

PendingOptional TypeBuilder::Optional() {
  return PendingOptional(internal::Builder::NewEntry(state_.get(), Kind::kOptional, ""));
}
PendingEnum TypeBuilder::Enum() {
  return PendingEnum(internal::Builder::NewEntry(state_.get(), Kind::kEnum, ""));
}
PendingArray TypeBuilder::Array() {
  return PendingArray(internal::Builder::NewEntry(state_.get(), Kind::kArray, ""));
}
PendingList TypeBuilder::List() {
  return PendingList(internal::Builder::NewEntry(state_.get(), Kind::kList, ""));
}
PendingSet TypeBuilder::Set() {
  return PendingSet(internal::Builder::NewEntry(state_.get(), Kind::kSet, ""));
}
PendingMap TypeBuilder::Map() {
  return PendingMap(internal::Builder::NewEntry(state_.get(), Kind::kMap, ""));
}
PendingStruct TypeBuilder::Struct() {
  return PendingStruct(internal::Builder::NewEntry(state_.get(), Kind::kStruct, ""));
}
PendingUnion TypeBuilder::Union() {
  return PendingUnion(internal::Builder::NewEntry(state_.get(), Kind::kUnion, ""));
}
PendingNamed TypeBuilder::Named(std::string name) {
  return PendingNamed(
      internal::Builder::NewEntry(state_.get(), internal::kInternalNamedKind, std::move(name)));
}

void TypeBuilder::Build() { internal::Builder::Build(state_.get()); }

namespace {

const Type* MustBuild(TypeBuilder& b, const PendingType& p) {
  b.Build();
  base::Result<const Type*> r = p.Built();
  if (!r.ok()) base::Fatal(r.error().ToString());
  return *r;
}

}  // namespace

const Type* OptionalType(const Type* elem) {
  TypeBuilder b;
  return MustBuild(b, b.Optional().AssignElem(elem));
}

const Type* EnumType(const std::vector<std::string>& labels) {
  TypeBuilder b;
  PendingEnum e = b.Enum();
  for (const std::string& l : labels) e.AppendLabel(l);
  return MustBuild(b, e);
}

const Type* ArrayType(int64_t len, const Type* elem) {
  TypeBuilder b;
  return MustBuild(b, b.Array().AssignLen(len).AssignElem(elem));
}

const Type* ListType(const Type* elem) {
  TypeBuilder b;
  return MustBuild(b, b.List().AssignElem(elem));
}

const Type* SetType(const Type* key) {
  TypeBuilder b;
  return MustBuild(b, b.Set().AssignKey(key));
}

const Type* MapType(const Type* key, const Type* elem) {
  TypeBuilder b;
  return MustBuild(b, b.Map().AssignKey(key).AssignElem(elem));
}

const Type* StructType(const std::vector<Field>& fields) {
  TypeBuilder b;
  PendingStruct s = b.Struct();
  for (const Field& f : fields) s.AppendField(f.Name, f.Type);
  return MustBuild(b, s);
}

const Type* UnionType(const std::vector<Field>& fields) {
  TypeBuilder b;
  PendingUnion u = b.Union();
  for (const Field& f : fields) u.AppendField(f.Name, f.Type);
  return MustBuild(b, u);
}

const Type* NamedType(std::string name, const Type* base) {
  TypeBuilder b;
  return MustBuild(b, b.Named(std::move(name)).AssignBase(base));
}

namespace {

struct Builtins {
  const Type* any;
  const Type* boolean;
  const Type* byte;
  const Type* uint16;
  const Type* uint32;
  const Type* uint64;
  const Type* int8;
  const Type* int16;
  const Type* int32;
  const Type* int64;
  const Type* float32;
  const Type* float64;
  const Type* string;
  const Type* type_object;
  const Type* error;
  const Type* byte_list;
};

// Makes the built-in types in their fixed order; must not call the accessors
// below (they wait for this).
const Builtins* MakeBuiltins() {
  using internal::Builder;
  auto* b = new Builtins();
  b->string = Builder::Primitive(Kind::kString);
  b->any = Builder::Primitive(Kind::kAny);
  {
    TypeBuilder tb;
    PendingEnum retry = tb.Enum();
    for (const char* l : {"NoRetry", "RetryConnection", "RetryRefetch", "RetryBackoff"}) {
      retry.AppendLabel(l);
    }
    PendingNamed retry_named = tb.Named("yx/y42/ydl.WireRetryCode").AssignBase(retry);
    PendingList params = tb.List().AssignElem(b->any);
    PendingStruct wire = tb.Struct()
                             .AppendField("Id", b->string)
                             .AppendField("RetryCode", retry_named)
                             .AppendField("Msg", b->string)
                             .AppendField("ParamList", params);
    PendingNamed wire_named = tb.Named("yx/y42/ydl.WireError").AssignBase(wire);
    PendingOptional opt = tb.Optional().AssignElem(wire_named);
    tb.Build();
    base::Result<const Type*> r = opt.Built();
    if (!r.ok()) base::Fatal(r.error().ToString());
    b->error = *r;
  }
  b->byte = Builder::Primitive(Kind::kByte);
  b->boolean = Builder::Primitive(Kind::kBool);
  b->uint16 = Builder::Primitive(Kind::kUint16);
  b->uint32 = Builder::Primitive(Kind::kUint32);
  b->uint64 = Builder::Primitive(Kind::kUint64);
  b->int8 = Builder::Primitive(Kind::kInt8);
  b->int16 = Builder::Primitive(Kind::kInt16);
  b->int32 = Builder::Primitive(Kind::kInt32);
  b->int64 = Builder::Primitive(Kind::kInt64);
  b->float32 = Builder::Primitive(Kind::kFloat32);
  b->float64 = Builder::Primitive(Kind::kFloat64);
  b->type_object = Builder::Primitive(Kind::kTypeObject);
  {
    TypeBuilder tb;
    PendingList l = tb.List().AssignElem(b->byte);
    tb.Build();
    b->byte_list = *l.Built();
  }
  return b;
}

const Builtins& B() {
  // Made on first use, in any thread; never destroyed.
  static const Builtins* const builtins = MakeBuiltins();
  return *builtins;
}

}  // namespace

void Init() {
  static std::once_flag once;
  std::call_once(once, [] { B(); });
}

const Type* AnyType() { return B().any; }
const Type* BoolType() { return B().boolean; }
const Type* ByteType() { return B().byte; }
const Type* Uint16Type() { return B().uint16; }
const Type* Uint32Type() { return B().uint32; }
const Type* Uint64Type() { return B().uint64; }
const Type* Int8Type() { return B().int8; }
const Type* Int16Type() { return B().int16; }
const Type* Int32Type() { return B().int32; }
const Type* Int64Type() { return B().int64; }
const Type* Float32Type() { return B().float32; }
const Type* Float64Type() { return B().float64; }
const Type* StringType() { return B().string; }
const Type* TypeObjectType() { return B().type_object; }
const Type* ErrorType() { return B().error; }
const Type* ByteListType() { return B().byte_list; }

}  // namespace y42::ydl
