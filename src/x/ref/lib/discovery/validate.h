// The checks an advertisement passes before it leaves the process, its
// hash, and the service UUIDs derived from interface names. Stateless;
// failures are plain errors, which the advertising code wraps in
// ErrBadAdvertisement.
#ifndef X_REF_LIB_DISCOVERY_VALIDATE_H_
#define X_REF_LIB_DISCOVERY_VALIDATE_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "x/ref/lib/discovery/types.h"
#include "y42/naming/endpoint.h"

namespace x::ref::lib::discovery {

// What every transport can carry.
inline constexpr size_t kMaxNumAttributes = 32;
inline constexpr size_t kMaxNumAttachments = 32;
inline constexpr size_t kMaxAttachmentSize = 4096;
inline constexpr size_t kMaxAdvertisementSize = 1024;
// A transport that cannot carry an advertisement whole still carries its
// id, interface name, hash, time stamp and directory addresses, so that a
// scanner can look the rest up: an mDNS announcement has about a kilobyte
// for them, and a name of at most this length leaves most of it to the
// directory's addresses.
inline constexpr size_t kMaxInterfaceNameLen = 256;
// An address list as an advertiser sends it: at most kMaxAddresses
// addresses, whose body (each address as a string field, before any
// compression) takes at most kMaxAddressesLen bytes. The size rule counts
// the list packed, and DEFLATE can shrink a body a thousandfold; these
// bound what packing may have shrunk (one address per byte of the rule, a
// body of 16 times the rule), so that a reader refuses more without losing
// a list that an advertiser could send.
inline constexpr size_t kMaxAddresses = kMaxAdvertisementSize;
inline constexpr size_t kMaxAddressesLen = 16 * kMaxAdvertisementSize;

// An attribute or attachment name: not empty, no leading "_", printable
// US-ASCII without "=".
base::Error validateKey(std::string_view key);
base::Error validateAttributes(const ydisc::Attributes& attributes);
base::Error validateAttachments(const ydisc::Attachments& attachments);
// Id, interface name (given, and not too long), addresses, attributes,
// attachments, size, and the address list's own bounds, in that order; the
// first failure is returned.
base::Error validateAd(const ydisc::Advertisement& ad);

// The interface name, the packed addresses and the attributes, in bytes;
// the id and the attachments do not count.
size_t sizeOfAd(const ydisc::Advertisement& ad);

// Writes info->Hash over the id, interface name, addresses, attributes,
// attachments, encryption algorithm and keys; the time stamp, directory
// addresses, status and lost flag do not count.
void hashAd(AdInfo* info);

// The name-based (version 5) UUID of the interface name under the system's
// own namespace UUID, the same in every instance.
Uuid NewServiceUUID(std::string_view interfaceName);

// The object names of the endpoints, sorted byte-wise.
std::vector<std::string> sortedNames(const std::vector<::y42::naming::Endpoint>& eps);
// Same length and equal strings at every position.
bool sortedStringsEqual(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace x::ref::lib::discovery

#endif  // X_REF_LIB_DISCOVERY_VALIDATE_H_
