// The standard schema records that describe an RPC interface: its embedded
// interfaces, its methods, and each method's arguments, streams and tags. The
// reserved signature methods of the RPC framework answer with lists of them,
// so a caller learns an interface without generated code.
//
//   signature::Init();                                  // once, at start-up
//   auto [m, found] = iface.FindMethod("Get");
//   std::vector<Interface> clean = CleanInterfaces(all);
//
// Records are plain values: copies are independent (an argument's type object
// is immutable and shared by every copy).
#ifndef Y42_YDLROOT_SIGNATURE_SIGNATURE_H_
#define Y42_YDLROOT_SIGNATURE_SIGNATURE_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "y42/ydl/record.h"
#include "y42/ydl/type.h"
#include "y42/ydl/value.h"

namespace y42::ydlroot::signature {

// An embedded interface.
struct Embed {
  std::string Name;
  std::string PkgPath;  // module path of the embedded interface
  std::string Doc;
  YDL_RECORD(Embed, "signature.Embed", Name, PkgPath, Doc)
};

// An argument, a result, or the items of a stream.
struct Arg {
  std::string Name;
  std::string Doc;
  const ydl::Type* Type = nullptr;  // absent or any is zero
  YDL_RECORD(Arg, "signature.Arg", Name, Doc, Type)
};

struct Method {
  std::string Name;
  std::string Doc;
  std::vector<Arg> InArgs;   // positional, in order
  std::vector<Arg> OutArgs;  // positional results, in order
  // The items received from the caller as a stream; absent when none.
  std::optional<Arg> InStream;
  // The items streamed back to the caller; absent when none.
  std::optional<Arg> OutStream;
  // Tags such as the access tag; an absent tag (a Value that is nothing) is
  // written as a nil any.
  std::vector<ydl::Value> Tags;
  YDL_RECORD(Method, "signature.Method", Name, Doc, InArgs, OutArgs, InStream, OutStream, Tags)
};

struct Interface {
  std::string Name;
  std::string PkgPath;  // module path of the interface
  std::string Doc;
  std::vector<Embed> Embeds;
  std::vector<Method> Methods;

  // The first method, in list order, named exactly name, and true; an empty
  // Method and false when there is none.
  std::pair<Method, bool> FindMethod(std::string_view name) const;

  YDL_RECORD(Interface, "signature.Interface", Name, PkgPath, Doc, Embeds, Methods)
};

// Orders methods by Name, byte by byte (a prefix first).
struct SortableMethods {
  bool operator()(const Method& a, const Method& b) const { return a.Name < b.Name; }
};

// Copies that the caller may change without touching the source.
std::vector<Interface> CopyInterfaces(const std::vector<Interface>& in);
Interface CopyInterface(const Interface& in);
std::vector<Method> CopyMethods(const std::vector<Method>& in);
Method CopyMethod(const Method& in);

// Merges the entries of each interface (keyed by PkgPath "." Name) in the
// order their keys first occur: the first entry is copied, a later one adds
// its Doc when the kept one has none, and appends its embeds and methods.
// Then duplicate embeds (same PkgPath and Name) and methods (same Name) are
// removed and the methods sorted by name. The input is not changed.
std::vector<Interface> CleanInterfaces(const std::vector<Interface>& in);

// Registers the four records; idempotent and safe to call from any thread.
void Init();

namespace internal {
// Remove duplicates in one scan that swaps each duplicate with the last
// element still kept and examines the swapped-in element next; so the
// survivor of a key is the first occurrence the scan meets, not always the
// earliest. dedupMethods then sorts by name; dedupEmbeds keeps the order the
// swaps leave.
std::vector<Embed> dedupEmbeds(std::vector<Embed> embeds);
std::vector<Method> dedupMethods(std::vector<Method> methods);
}  // namespace internal

}  // namespace y42::ydlroot::signature

#endif  // Y42_YDLROOT_SIGNATURE_SIGNATURE_H_
