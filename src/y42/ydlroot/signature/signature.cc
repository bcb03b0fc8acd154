/*
 * Looks up methods in interface descriptions, copies the descriptions, and merges lists of them
 * into one entry per interface. CleanInterfaces first gathers the entries that share a key, using
 * the copy functions so that its input stays unchanged, and only then removes duplicates from the
 * gathered embeds and methods. Init registers the record types with ydl once per process.
 */
#include "y42/ydlroot/signature/signature.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "y42/ydl/native.h"

namespace y42::ydlroot::signature {

// The match is returned as a copy, so changing it does not alter Methods.
std::pair<Method, bool> Interface::FindMethod(std::string_view name) const {
  for (const Method& m : Methods) {
    if (m.Name == name) return {m, true};
  }
  return {Method{}, false};
}

std::vector<Interface> CopyInterfaces(const std::vector<Interface>& in) {
  std::vector<Interface> out;
  out.reserve(in.size());
  for (const Interface& i : in) out.push_back(CopyInterface(i));
  return out;
}

// Copies member by member, so a field added to Interface must be added here too or copies will
// lack it.
Interface CopyInterface(const Interface& in) {
  Interface out;
  out.Name = in.Name;
  out.PkgPath = in.PkgPath;
  out.Doc = in.Doc;
  out.Embeds = in.Embeds;
  out.Methods = CopyMethods(in.Methods);
  return out;
}

std::vector<Method> CopyMethods(const std::vector<Method>& in) {
  std::vector<Method> out;
  out.reserve(in.size());
  for (const Method& m : in) out.push_back(CopyMethod(m));
  return out;
}

Method CopyMethod(const Method& in) {
  // Records are values here: every member is copied, the type objects of the
  // arguments are shared (they are immutable).
  return in;
}

namespace internal {

namespace {

// Keeps one element per key. Elements before i are kept and have distinct keys, those from i up to
// n are still to be examined, and those from n on are duplicates.
template <typename T, typename KeyFn>
std::vector<T> DedupBySwap(std::vector<T> v, KeyFn key) {
  std::set<std::string> seen;
  size_t i = 0;
  size_t n = v.size();
  while (i < n) {
    std::string k = key(v[i]);
    if (seen.count(k) != 0) {
      // The index i stays, because the element swapped in has not been examined. When i is n - 1
      // the element swaps with itself and the smaller n drops it.
      std::swap(v[i], v[n - 1]);
      --n;
    } else {
      seen.insert(std::move(k));
      ++i;
    }
  }
  v.resize(n);
  return v;
}

}  // namespace

std::vector<Embed> dedupEmbeds(std::vector<Embed> embeds) {
  return DedupBySwap(std::move(embeds), [](const Embed& e) { return e.PkgPath + "." + e.Name; });
}

std::vector<Method> dedupMethods(std::vector<Method> methods) {
  std::vector<Method> out = DedupBySwap(std::move(methods), [](const Method& m) { return m.Name; });
  // std::sort is not stable, but the names are distinct by now, so the order is fully determined.
  std::sort(out.begin(), out.end(), SortableMethods());
  return out;
}

}  // namespace internal

std::vector<Interface> CleanInterfaces(const std::vector<Interface>& in) {
  std::vector<Interface> kept;
  // Positions are stored rather than pointers, because growing kept may move its elements.
  std::map<std::string, size_t> index;  // key -> position in kept
  for (const Interface& sig : in) {
    std::string key = sig.PkgPath + "." + sig.Name;
    auto it = index.find(key);
    if (it == index.end()) {
      // Must come before the push_back: kept.size() is then the position the new entry will take.
      index.emplace(std::move(key), kept.size());
      kept.push_back(CopyInterface(sig));
      continue;
    }
    Interface& k = kept[it->second];
    if (k.Doc.empty()) k.Doc = sig.Doc;
    k.Embeds.insert(k.Embeds.end(), sig.Embeds.begin(), sig.Embeds.end());
    // The input is const, so its methods are copied first and then moved out of that copy.
    std::vector<Method> more = CopyMethods(sig.Methods);
    k.Methods.insert(k.Methods.end(), std::make_move_iterator(more.begin()),
                     std::make_move_iterator(more.end()));
  }
  // Runs over every entry, so an interface that occurred only once is also deduplicated and
  // sorted.
  for (Interface& k : kept) {
    k.Embeds = internal::dedupEmbeds(std::move(k.Embeds));
    k.Methods = internal::dedupMethods(std::move(k.Methods));
  }
  return kept;
}

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    ydl::NativeInit();
    ydl::Register<Embed>();
    ydl::Register<Arg>();
    ydl::Register<Method>();
    ydl::Register<Interface>();
    (void)ydl::TypeOf<Embed>();
    (void)ydl::TypeOf<Arg>();
    (void)ydl::TypeOf<Method>();
    (void)ydl::TypeOf<std::vector<Arg>>();
    (void)ydl::TypeOf<std::optional<Arg>>();
    (void)ydl::TypeOf<std::vector<ydl::Value>>();
    (void)ydl::TypeOf<Interface>();
    (void)ydl::TypeOf<std::vector<Embed>>();
    (void)ydl::TypeOf<std::vector<Method>>();
  });
}

}  // namespace y42::ydlroot::signature
