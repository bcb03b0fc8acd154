// The discovery interface: advertising services in the neighbourhood and
// scanning for the advertisements of others. The runtime's discovery
// factory makes a T (y42::NewDiscovery); a runtime without one answers
// errDiscoveryNotInitialized.
//
//   discovery::Advertisement ad{.InterfaceName = "yx/.../Sync", .Addresses = {"/host:8"}};
//   base::Result<base::SignalPtr> done = d->Advertise(ctx, &ad, {});  // ad.Id now set
//
//   base::Result<base::Chan<discovery::UpdatePtr>> updates =
//       d->Scan(ctx, "v.InterfaceName=\"yx/.../Sync\"");
//   while (auto u = updates->Recv()) use((*u)->IsLost(), (*u)->Addresses());
//
// Byte data (attachments) is held as ydl::Bytes, a std::string of bytes.
// The records are plain values without locks; the implementations live
// with the runtime's factories (x/ref/lib/discovery).
#ifndef Y42_DISCOVERY_DISCOVERY_H_
#define Y42_DISCOVERY_DISCOVERY_H_

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/result.h"
#include "base/signal_fwd.h"
#include "y42/context/context_fwd.h"
#include "y42/security/blessing_pattern.h"
#include "y42/ydl/record.h"
#include "y42/ydl/reflect.h"

namespace y42::discovery {

// The identifier of one advertisement; all zero is the invalid id.
class AdId : public std::array<uint8_t, 16> {
  YDL_NAMED(AdId, "yx/y42/discovery.AdId", std::array<uint8_t, 16>)
  // Zero, the invalid id.
  AdId() : array{} {}
  AdId(const array& a) : array(a) {}  // NOLINT: implicit, as the bytes
  // False for the all-zero id.
  bool IsValid() const;
  // The 16 bytes as 32 lower-case hex digits, first byte first.
  std::string String() const;
};

// A fresh id from the system's cryptographic random source.
base::Result<AdId> NewAdId();

// Attribute name to value: small text that scan queries can test.
class Attributes : public std::map<std::string, std::string> {
  YDL_NAMED(Attributes, "yx/y42/discovery.Attributes", std::map<std::string, std::string>)
  using map::map;
};

// Attachment name to data: binary values, fetched from the advertiser's
// directory when a transport cannot carry them.
class Attachments : public std::map<std::string, ydl::Bytes> {
  YDL_NAMED(Attachments, "yx/y42/discovery.Attachments", std::map<std::string, ydl::Bytes>)
  using map::map;
};

// An advertised service.
struct Advertisement {
  // Drawn by Advertise when zero.
  AdId Id;
  // The interface the service implements; scans select on it.
  std::string InterfaceName;
  // Object names or endpoints of the service, in the advertiser's order.
  std::vector<std::string> Addresses;
  discovery::Attributes Attributes;
  discovery::Attachments Attachments;
  YDL_RECORD(Advertisement, "yx/y42/discovery.Advertisement", Id, InterfaceName, Addresses,
             Attributes, Attachments)
};

// An attachment's data, or why it could not be fetched.
struct DataOrError {
  ydl::Bytes Data;
  base::Error Error;
};

// One scan result: an advertisement found, or lost (IsLost; then only Id
// is meaningful).
class Update {
 public:
  virtual ~Update() = default;
  // A copy of the addresses.
  virtual std::vector<std::string> Addresses() const = 0;
  // A copy of the advertisement.
  virtual discovery::Advertisement Advertisement() const = 0;
  // Yields the named attachment, fetched from the advertiser's directory
  // when it was not carried, then closes.
  virtual base::Chan<DataOrError> Attachment(const context::Ptr& ctx,
                                             const std::string& name) const = 0;
  // Empty when absent.
  virtual std::string Attribute(const std::string& name) const = 0;
  virtual AdId Id() const = 0;
  virtual std::string InterfaceName() const = 0;
  virtual bool IsLost() const = 0;
};
using UpdatePtr = std::shared_ptr<Update>;

class T {
 public:
  virtual ~T() = default;
  // Advertises *ad (a zero id is replaced by a fresh one, written into *ad)
  // to the holders of blessings matched by the visibility's patterns
  // (empty: everyone) until ctx ends; the signal closes when advertising
  // has stopped.
  virtual base::Result<base::SignalPtr> Advertise(
      const context::Ptr& ctx, Advertisement* ad,
      const std::vector<security::BlessingPattern>& visibility) = 0;
  // Reports the advertisements matching query (a condition of the query
  // language over k and v; empty: all) until ctx ends; the channel then
  // closes.
  virtual base::Result<base::Chan<UpdatePtr>> Scan(const context::Ptr& ctx,
                                                   const std::string& query) = 0;
};

// Registers the module's error and types; idempotent.
void Init();

}  // namespace y42::discovery

#endif  // Y42_DISCOVERY_DISCOVERY_H_
