// The records that discovery plugins carry, the module's errors and the
// Directory interface through which a scanner fetches what a transport
// could not carry.
//
// Byte lists are ydl::Bytes (a std::string of bytes), but for the named
// byte-list types Uuid and EncryptionKey, which are std::vector<uint8_t>.
#ifndef X_REF_LIB_DISCOVERY_TYPES_H_
#define X_REF_LIB_DISCOVERY_TYPES_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "y42/context/context_fwd.h"
#include "y42/discovery/discovery.h"
#include "y42/rpc/interface.h"
#include "y42/security/access/types.h"
#include "y42/ydl/record.h"
#include "y42/ydl/reflect.h"
#include "y42/yerror/yerror.h"

namespace x::ref::lib::discovery {

namespace ydisc = ::y42::discovery;

// A 16-byte RFC 4122 UUID.
class Uuid : public std::vector<uint8_t> {
  YDL_NAMED(Uuid, "yx/x/ref/lib/discovery.Uuid", std::vector<uint8_t>)
  using vector::vector;
  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower-case.
  std::string String() const;
};

// How the addresses of an advertisement are protected.
struct EncryptionAlgorithm : ::y42::ydl::Scalar<int32_t> {
  using Scalar::Scalar;
  YDL_NAMED(EncryptionAlgorithm, "yx/x/ref/lib/discovery.EncryptionAlgorithm",
            ::y42::ydl::Scalar<int32_t>)
};
// Addresses in clear.
inline constexpr EncryptionAlgorithm EncryptionAlgorithmNone = 0;
// Addresses sealed with a shared key wrapped once per visibility pattern.
inline constexpr EncryptionAlgorithm EncryptionAlgorithmIbe = 2;

// One wrapped shared key.
class EncryptionKey : public std::vector<uint8_t> {
  YDL_NAMED(EncryptionKey, "yx/x/ref/lib/discovery.EncryptionKey", std::vector<uint8_t>)
  using vector::vector;
  explicit EncryptionKey(std::string_view bytes) : vector(bytes.begin(), bytes.end()) {}
};

// The completeness of what a plugin received.
struct AdStatus : ::y42::ydl::Scalar<uint8_t> {
  using Scalar::Scalar;
  YDL_NAMED(AdStatus, "yx/x/ref/lib/discovery.AdStatus", ::y42::ydl::Scalar<uint8_t>)
};
// Complete.
inline constexpr AdStatus AdStatusReady = 0;
// Only the id is known: the whole advertisement comes from the directory.
inline constexpr AdStatus AdStatusNotReady = 1;
// Some attachments are missing: the directory serves them.
inline constexpr AdStatus AdStatusPartial = 2;

// The first 8 bytes of an advertisement's digest (validate.h: hashAd).
class AdHash : public std::array<uint8_t, 8> {
  YDL_NAMED(AdHash, "yx/x/ref/lib/discovery.AdHash", std::array<uint8_t, 8>)
  AdHash() : array{} {}
  AdHash(const array& a) : array(a) {}  // NOLINT: implicit, as the bytes
};

// An advertisement as plugins carry it.
struct AdInfo {
  // When encrypted, each address holds sealed bytes instead of text.
  ydisc::Advertisement Ad;
  discovery::EncryptionAlgorithm EncryptionAlgorithm;
  // One per visibility pattern, in the patterns' order; empty in clear.
  std::vector<EncryptionKey> EncryptionKeys;
  // Taken by the advertiser after encryption.
  AdHash Hash;
  // The advertiser's time stamp, Unix nanoseconds: the newer sighting wins.
  int64_t TimestampNs = 0;
  // Object names of the advertiser's directory server.
  std::vector<std::string> DirAddrs;
  AdStatus Status;
  // Set by a plugin when the advertisement has gone; then only Ad.Id counts.
  bool Lost = false;
  // Optional, set by a plugin that knows it: the IP address (text, without
  // a port) of the host the advertisement was heard from. Not part of what
  // peers send each other: it is what the scanner saw, not what the
  // advertiser said, and so what a stranger cannot name freely.
  std::string HeardFrom;
  YDL_RECORD(AdInfo, "yx/x/ref/lib/discovery.AdInfo", Ad, EncryptionAlgorithm, EncryptionKeys, Hash,
             TimestampNs, DirAddrs, Status, Lost)
  YDL_UNLISTED(HeardFrom)
};

// The module's identified errors; the comments name the parameter after
// the component and operation.
extern const ::y42::yerror::ErrorDef<ydisc::AdId> ErrAdvertisementNotFound;   // the id
extern const ::y42::yerror::ErrorDef<ydisc::AdId> ErrAlreadyBeingAdvertised;  // the id
extern const ::y42::yerror::ErrorDef<base::Error> ErrBadAdvertisement;        // the cause
extern const ::y42::yerror::ErrorDef<base::Error> ErrBadQuery;                // the cause
extern const ::y42::yerror::ErrorDef<> ErrDiscoveryClosed;
extern const ::y42::yerror::ErrorDef<> ErrNoDiscoveryPlugin;

base::Error NewErrAdvertisementNotFound(const ::y42::context::Ptr& ctx, const ydisc::AdId& id);
base::Error NewErrAlreadyBeingAdvertised(const ::y42::context::Ptr& ctx, const ydisc::AdId& id);
base::Error NewErrBadAdvertisement(const ::y42::context::Ptr& ctx, const base::Error& cause);
base::Error NewErrBadQuery(const ::y42::context::Ptr& ctx, const base::Error& cause);
base::Error NewErrDiscoveryClosed(const ::y42::context::Ptr& ctx);
base::Error NewErrNoDiscoveryPlugin(const ::y42::context::Ptr& ctx);

// Plain errors of the address encryption (encryption.h), compared by
// identity.
inline const base::SingletonError errNoCrypter{"no crypter"};
inline const base::SingletonError errNoPermission{"no permission"};

// The directory every discovery instance serves for the advertisements it
// makes.
#define X_REF_LIB_DISCOVERY_DIRECTORY(M, X)                                           \
  M(X, Lookup,                                                                        \
    "// Lookup returns the advertisement of the given service instance; the result\n" \
    "// may lack some attachments.",                                                  \
    (::y42::security::access::Read), ((ydisc::AdId, id)), ((AdInfo, )), NOSTREAM)     \
  M(X, GetAttachment,                                                                 \
    "// GetAttachment returns the named attachment; a missing one is no error and\n"  \
    "// yields empty data.",                                                          \
    (::y42::security::access::Read), ((ydisc::AdId, id), (std::string, name)),        \
    ((::y42::ydl::Bytes, )), NOSTREAM)
YRPC_INTERFACE(Directory, "yx/x/ref/lib/discovery",
               "// Directory is the interface for advertisement directory service.", (),
               X_REF_LIB_DISCOVERY_DIRECTORY);

// Registers the module's errors, types and the Directory description;
// idempotent.
void Init();

}  // namespace x::ref::lib::discovery

#endif  // X_REF_LIB_DISCOVERY_TYPES_H_
