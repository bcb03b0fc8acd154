// The options by which callers steer the namespace client, and the flags of
// a mount request. A type is a namespace option by deriving from
// NamespaceOpt, a cache control by deriving from CacheCtl; the marker
// operations do nothing. Other modules add namespace options (no retry, a
// pre-resolved entry, a name-resolution authorizer: y42/options).
//
//   ns->Mount(ctx, "a/b", server, 80 * base::Second,
//             {std::make_shared<naming::ServesMountTable>(true)});
#ifndef Y42_NAMING_NAMESPACE_OPT_H_
#define Y42_NAMING_NAMESPACE_OPT_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "y42/ydl/record.h"

namespace y42::naming {

class NamespaceOpt {
 public:
  virtual ~NamespaceOpt() = default;
  virtual void NSOpt() const {}
};
using NamespaceOpts = std::vector<std::shared_ptr<const NamespaceOpt>>;

class CacheCtl {
 public:
  virtual ~CacheCtl() = default;
  virtual void CacheCtlMarker() const {}
};
using CacheCtls = std::vector<std::shared_ptr<const CacheCtl>>;

// Bits sent with a mount request; they combine by bitwise or, 0 asks for none.
struct MountFlag : ydl::Scalar<uint32_t> {
  using Scalar::Scalar;
  YDL_NAMED(MountFlag, "yx/y42/naming.MountFlag", ydl::Scalar<uint32_t>)
};
// The mount replaces the servers already mounted at the name.
inline constexpr MountFlag MountFlagReplace = 1;
// The mounted server is itself a mount table.
inline constexpr MountFlag MountFlagMountTable = 2;
// The name is mounted as a leaf.
inline constexpr MountFlag MountFlagLeaf = 4;

// True switches the namespace client's resolution cache off, false on.
struct DisableCache final : CacheCtl {
  explicit DisableCache(bool v) : Value(v) {}
  bool Value;
};

// True: the mount replaces the servers mounted at the name.
struct ReplaceMount final : NamespaceOpt {
  explicit ReplaceMount(bool v) : Value(v) {}
  bool Value;
};

// True: the mounted server is a mount table.
struct ServesMountTable final : NamespaceOpt {
  explicit ServesMountTable(bool v) : Value(v) {}
  void EndpointOpt() const {}
  bool Value;
};

// True: the name is mounted as a leaf.
struct IsLeaf final : NamespaceOpt {
  explicit IsLeaf(bool v) : Value(v) {}
  bool Value;
};

// The flags a mount with these options sends: each true flag option adds its
// bit; other options add nothing.
MountFlag MountFlagsOf(const NamespaceOpts& opts);

}  // namespace y42::naming

#endif  // Y42_NAMING_NAMESPACE_OPT_H_
