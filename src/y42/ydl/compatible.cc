#include "y42/ydl/compatible.h"

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace y42::ydl {

namespace {

using TypePair = std::pair<const Type*, const Type*>;

struct TypePairHash {
  size_t operator()(const TypePair& p) const {
    size_t a = std::hash<const Type*>()(p.first);
    size_t b = std::hash<const Type*>()(p.second);
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

// The process-wide answers. Types are interned and immortal, so a pair of
// addresses is a stable key; entries are never removed. Lookups far outnumber
// stores, so readers share the lock.
class compatRegistry {
 public:
  std::pair<bool, bool> lookup(const TypePair& key) EXCLUDES(mu_) {
    base::ReaderLock l(&mu_);
    auto it = compat_.find(key);
    if (it == compat_.end()) return {false, false};
    return {it->second, true};
  }

  void update(const TypePair& key, bool answer) EXCLUDES(mu_) {
    base::WriterLock l(&mu_);
    compat_[key] = answer;
  }

  size_t size() EXCLUDES(mu_) {
    base::ReaderLock l(&mu_);
    return compat_.size();
  }

 private:
  base::SharedMutex mu_;
  std::unordered_map<TypePair, bool, TypePairHash> compat_ GUARDED_BY(mu_);
};

// Created on first use and never destroyed: callers may ask until the
// process ends.
compatRegistry& compatCache() {
  static compatRegistry* const cache = new compatRegistry();
  return *cache;
}

const Type* NonOptionalOrAny(const Type* t) {
  if (t == nullptr) return AnyType();
  return t->Kind() == Kind::kOptional ? t->Elem() : t;
}

// The lower kind first; between two enums the one with fewer labels, between
// two structs or two unions the one with fewer fields; otherwise as given.
TypePair compatKey(const Type* a, const Type* b) {
  const int64_t ka = a->Kind().Number();
  const int64_t kb = b->Kind().Number();
  if (ka > kb) return {b, a};
  if (ka == kb) {
    if (ka == Kind::kEnum && a->NumEnumLabel() > b->NumEnumLabel()) return {b, a};
    if ((ka == Kind::kStruct || ka == Kind::kUnion) && a->NumField() > b->NumField()) {
      return {b, a};
    }
  }
  return {a, b};
}

// The pairs of types already met in one computation, unordered (the answer
// is symmetric). A pair met again is either being compared further up (it
// counts as compatible, which ends the descent through recursive types) or
// was found compatible already: any incompatible pair ends the computation
// at once, since every rule is a conjunction of its parts.
struct TypePairSet {
  bool Insert(const Type* a, const Type* b) {
    if (std::less<const Type*>()(b, a)) std::swap(a, b);
    return pairs.emplace(a, b).second;
  }
  std::unordered_set<TypePair, TypePairHash> pairs;
};

bool compat(const Type* a, const Type* b, TypePairSet& seen);

bool ttIsEmptyStruct(const Type* t) { return t->Kind() == Kind::kStruct && t->NumField() == 0; }

bool compatFields(const Type* a, const Type* b, TypePairSet& seen) {
  // Walk the side with fewer fields (a on a tie).
  if (a->NumField() > b->NumField()) std::swap(a, b);
  bool matched = false;
  for (int64_t i = 0; i < a->NumField(); ++i) {
    const Field& fa = a->Field(i);
    auto [fb, index] = b->FieldByName(fa.Name);
    if (index < 0) continue;
    if (!compat(fa.Type, fb.Type, seen)) return false;
    matched = true;
  }
  return matched;
}

bool IsStringOrEnum(Kind k) { return k == Kind::kString || k == Kind::kEnum; }

bool compat(const Type* a, const Type* b, TypePairSet& seen) {
  a = NonOptionalOrAny(a);
  b = NonOptionalOrAny(b);
  if (a == b || !seen.Insert(a, b)) return true;
  const Kind ka = a->Kind();
  const Kind kb = b->Kind();
  if (ka == Kind::kAny || kb == Kind::kAny) return true;
  if (ka == Kind::kBool || kb == Kind::kBool) return ka == kb;
  if (IsStringOrEnum(ka) || IsStringOrEnum(kb)) return IsStringOrEnum(ka) && IsStringOrEnum(kb);
  if (ka.IsNumber() || kb.IsNumber()) return ka.IsNumber() && kb.IsNumber();
  if (ka == Kind::kTypeObject || kb == Kind::kTypeObject) return ka == kb;
  switch (ka) {
    case Kind::kArray:
    case Kind::kList:
      if (kb != Kind::kArray && kb != Kind::kList) return false;
      return compat(a->Elem(), b->Elem(), seen);
    case Kind::kSet:
      if (kb != Kind::kSet) return false;
      return compat(a->Key(), b->Key(), seen);
    case Kind::kMap:
      if (kb != Kind::kMap) return false;
      return compat(a->Key(), b->Key(), seen) && compat(a->Elem(), b->Elem(), seen);
    case Kind::kStruct:
      if (kb != Kind::kStruct) return false;
      if (ttIsEmptyStruct(a) || ttIsEmptyStruct(b)) return true;
      return compatFields(a, b, seen);
    case Kind::kUnion:
      if (kb != Kind::kUnion) return false;
      return compatFields(a, b, seen);
    default:
      return false;
  }
}

}  // namespace

bool Compatible(const Type* a, const Type* b) {
  a = NonOptionalOrAny(a);
  b = NonOptionalOrAny(b);
  if (a == b) return true;
  const TypePair key = compatKey(a, b);
  compatRegistry& cache = compatCache();
  if (auto [answer, found] = cache.lookup(key); found) return answer;
  // Computed without the lock: two threads may compute one pair at once, and
  // both store the same answer.
  TypePairSet seen;
  const bool answer = compat(a, b, seen);
  cache.update(key, answer);
  return answer;
}

namespace internal {

size_t CompatCacheSizeForTest() { return compatCache().size(); }

bool CompatCacheHasForTest(const Type* a, const Type* b) {
  return compatCache().lookup(compatKey(NonOptionalOrAny(a), NonOptionalOrAny(b))).second;
}

}  // namespace internal

}  // namespace y42::ydl
