// The discovery interface: advertising services in the neighbourhood and
// scanning for the advertisements of others. The runtime's discovery
// factory makes a T (y42::NewDiscovery); a runtime without one answers
// errDiscoveryNotInitialized.
//
//   base::Result<base::Chan<discovery::Update>> updates =
//       d->Scan(ctx, "v.InterfaceName=\"yx/.../Sync\"");
//   while (auto u = updates->Recv()) use(u->IsLost, u->Ad);
//
// Interfaces only: the implementations live with the runtime's factories.
#ifndef Y42_DISCOVERY_DISCOVERY_H_
#define Y42_DISCOVERY_DISCOVERY_H_

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/result.h"
#include "y42/context/context_fwd.h"

namespace y42::discovery {

// A 16-byte advertisement id.
struct AdId {
  std::array<uint8_t, 16> bytes{};
  bool IsValid() const;
  // 32 lower-case hex digits.
  std::string String() const;
  friend bool operator==(const AdId&, const AdId&) = default;
};

struct Advertisement {
  AdId Id;
  std::string InterfaceName;
  std::vector<std::string> Addresses;
  std::map<std::string, std::string> Attributes;
  std::map<std::string, std::vector<uint8_t>> Attachments;
};

// An advertisement found, or lost (IsLost).
struct Update {
  bool IsLost = false;
  AdId Id;
  Advertisement Ad;  // a copy
};

class T {
 public:
  virtual ~T() = default;
  // Advertises ad (an empty id is assigned) to the visibility's blessing
  // patterns (empty: everyone) until ctx ends; the returned channel closes
  // when the advertising has stopped.
  virtual base::Result<base::Chan<bool>> Advertise(const context::Ptr& ctx, Advertisement* ad,
                                                   const std::vector<std::string>& visibility) = 0;
  // Reports the advertisements matching query as found and later lost; the
  // channel closes when ctx ends.
  virtual base::Result<base::Chan<Update>> Scan(const context::Ptr& ctx,
                                                const std::string& query) = 0;
  // Stops every advertisement and scan of this handle.
  virtual void Close() = 0;
};

}  // namespace y42::discovery

#endif  // Y42_DISCOVERY_DISCOVERY_H_
