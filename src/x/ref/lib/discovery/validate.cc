/*
 * Decides whether an advertisement may be sent, computes the hash that identifies its content, and
 * derives service UUIDs from interface names. validateAd is the main check: it calls the attribute
 * and attachment checks, which both put their names through validateKey, and then applies the size
 * limits. hashAd works separately on a whole AdInfo and builds a digest of digests from the small
 * SHA-256 helpers. The last two functions go together, one producing sorted endpoint names and the
 * other comparing such lists.
 */
#include "x/ref/lib/discovery/validate.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>

#include "base/fmt.h"
#include "base/utf8.h"
#include "x/ref/lib/discovery/encoding.h"

namespace x::ref::lib::discovery {

namespace {

// Decodes one character at a time and stops at the first malformed sequence. An empty string
// passes.
bool validUTF8(std::string_view s) {
  while (!s.empty()) {
    base::DecodedRune d = base::DecodeRune(s);
    if (!d.ok) return false;
    s.remove_prefix(d.width);
  }
  return true;
}

using Digest = std::array<uint8_t, SHA256_DIGEST_LENGTH>;

Digest sha256(std::string_view data) {
  Digest d;
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
  return d;
}

// The view borrows the digest's memory. Taken of a temporary, as in hashAd, it lasts to the end of
// the full expression, which is long enough for append to copy the bytes.
std::string_view asBytes(const Digest& d) {
  return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
}

// For containers of one-byte elements, since size() is taken as the number of bytes.
template <typename C>
std::string_view asBytes(const C& c) {
  return std::string_view(reinterpret_cast<const char*>(c.data()), c.size());
}

// The namespace under which interface names become service UUIDs: a fixed
// version-5 UUID of the system's own.
constexpr std::array<uint8_t, 16> kY42Uuid = {0x9b, 0x31, 0xf8, 0x9b, 0xf3, 0x15, 0x54, 0x34,
                                              0xbe, 0xd5, 0x1c, 0x42, 0xa3, 0xdd, 0xd4, 0xe1};

}  // namespace

// The empty check has to come first, as front() on an empty view is undefined.
base::Error validateKey(std::string_view key) {
  if (key.empty()) return base::NewError("empty key");
  if (key.front() == '_') return base::Errorf("key starts with '_': %q", key);
  for (std::string_view s = key; !s.empty();) {
    base::DecodedRune d = base::DecodeRune(s);
    s.remove_prefix(d.width);
    // The range 0x20 to 0x7e includes the space: "a b" passes, while a tab (0x09) or DEL (0x7f)
    // fails.
    if (d.rune < 0x20 || d.rune > 0x7e)
      return base::Errorf("key is not printable US-ASCII: %q", key);
    if (d.rune == '=') return base::Errorf("key includes '=': %q", key);
  }
  return base::Error();
}

// The limit itself is allowed: 32 attributes pass, 33 fail. Values may be empty but must be text.
base::Error validateAttributes(const ydisc::Attributes& attributes) {
  if (attributes.size() > kMaxNumAttributes) {
    return base::Errorf("too many: %d > %d", attributes.size(), kMaxNumAttributes);
  }
  for (const auto& [k, v] : attributes) {
    if (base::Error err = validateKey(k)) return err;
    if (!validUTF8(v)) return base::Errorf("value is not valid UTF-8 string: %q", v);
  }
  return base::Error();
}

// Unlike attribute values, attachment values may hold arbitrary bytes; just their length is
// limited, with 4096 still accepted.
base::Error validateAttachments(const ydisc::Attachments& attachments) {
  if (attachments.size() > kMaxNumAttachments) {
    return base::Errorf("too many: %d > %d", attachments.size(), kMaxNumAttachments);
  }
  for (const auto& [k, v] : attachments) {
    if (base::Error err = validateKey(k)) return err;
    if (v.size() > kMaxAttachmentSize) {
      return base::Errorf("too large value for %q: %d > %d", k, v.size(), kMaxAttachmentSize);
    }
  }
  return base::Error();
}

// Addresses count in packed form, names and values at full length: the interface name "yx/a" with
// the attribute k=v gives 4 + 2 bytes plus the packed addresses.
size_t sizeOfAd(const ydisc::Advertisement& ad) {
  size_t size = ad.InterfaceName.size() + PackAddresses(ad.Addresses).size();
  for (const auto& [k, v] : ad.Attributes) size += k.size() + v.size();
  return size;
}

// An Error converts to true when it holds a failure. Nested failures keep their cause behind a
// prefix, as in "attributes not valid: empty key".
base::Error validateAd(const ydisc::Advertisement& ad) {
  if (!ad.Id.IsValid()) return base::NewError("id not valid");
  if (ad.InterfaceName.empty()) return base::NewError("interface name not provided");
  if (ad.InterfaceName.size() > kMaxInterfaceNameLen) {
    return base::Errorf("interface name too long: %d > %d", ad.InterfaceName.size(),
                        kMaxInterfaceNameLen);
  }
  if (ad.Addresses.empty()) return base::NewError("address not provided");
  if (base::Error err = validateAttributes(ad.Attributes)) {
    return base::Errorf("attributes not valid: %v", err);
  }
  if (base::Error err = validateAttachments(ad.Attachments)) {
    return base::Errorf("attachments not valid: %v", err);
  }
  if (size_t size = sizeOfAd(ad); size > kMaxAdvertisementSize) {
    return base::Errorf("advertisement too large: %d > %d", size, kMaxAdvertisementSize);
  }
  if (ad.Addresses.size() > kMaxAddresses) {
    return base::Errorf("too many addresses: %d > %d", ad.Addresses.size(), kMaxAddresses);
  }
  // Measured before compression: a repetitive list may pack to under 1024 bytes and still exceed
  // the 16384 allowed here.
  if (size_t len = packAddressesUncompressed(ad.Addresses).size(); len > kMaxAddressesLen) {
    return base::Errorf("addresses too large: %d > %d", len, kMaxAddressesLen);
  }
  return base::Error();
}

// Each part is hashed by itself and the six 32-byte digests, 192 bytes, are hashed again.
// Fixed-length digests keep the boundaries distinct, so addresses "ab", "c" and "a", "bc" give
// different hashes. The order of the parts is part of the result: changing it changes the hashes.
// Encrypt the addresses before calling, as they are hashed as they stand.
void hashAd(AdInfo* info) {
  std::string outer;
  auto feed = [&outer](const Digest& d) { outer.append(asBytes(d)); };
  const ydisc::Advertisement& ad = info->Ad;
  feed(sha256(asBytes(ad.Id)));
  feed(sha256(ad.InterfaceName));

  std::string field;
  // The order of the addresses counts; an empty list contributes the digest of no bytes.
  for (const std::string& a : ad.Addresses) field.append(asBytes(sha256(a)));
  feed(sha256(field));

  // std::map iterates its names in byte-wise order.
  field.clear();
  // Each pair adds 64 bytes, name digest then value digest, so text cannot move between name and
  // value unnoticed.
  for (const auto& [k, v] : ad.Attributes) {
    field.append(asBytes(sha256(k)));
    field.append(asBytes(sha256(v)));
  }
  feed(sha256(field));

  field.clear();
  for (const auto& [k, v] : ad.Attachments) {
    field.append(asBytes(sha256(k)));
    field.append(asBytes(sha256(v)));
  }
  feed(sha256(field));

  field.clear();
  // Written out lowest byte first, so the hash does not depend on the machine's byte order: the
  // value 2 becomes 02 00 00 00.
  uint32_t algo = static_cast<uint32_t>(info->EncryptionAlgorithm.value());
  char le[4] = {static_cast<char>(algo), static_cast<char>(algo >> 8),
                static_cast<char>(algo >> 16), static_cast<char>(algo >> 24)};
  field.append(asBytes(sha256(std::string_view(le, 4))));
  for (const EncryptionKey& k : info->EncryptionKeys) field.append(asBytes(sha256(asBytes(k))));
  feed(sha256(field));

  Digest sum = sha256(outer);
  // Keeps the first 8 of the 32 bytes. The old Hash is not an input, so hashing again gives the
  // same result.
  std::copy_n(sum.begin(), info->Hash.size(), info->Hash.begin());
}

// Hashes the 16 namespace bytes followed by the name and keeps 16 of SHA-1's 20 bytes.
Uuid NewServiceUUID(std::string_view interfaceName) {
  std::array<uint8_t, SHA_DIGEST_LENGTH> sum;
  std::string in(asBytes(kY42Uuid));
  in.append(interfaceName);
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), sum.data());
  Uuid u(sum.begin(), sum.begin() + 16);
  u[6] = static_cast<uint8_t>((u[6] & 0x0f) | 0x50);  // version 5
  u[8] = static_cast<uint8_t>((u[8] & 0x3f) | 0x80);  // the RFC 4122 variant
  return u;
}

// Sorting removes the influence of the endpoints' order, and duplicates stay in the list.
std::vector<std::string> sortedNames(const std::vector<::y42::naming::Endpoint>& eps) {
  std::vector<std::string> names;
  names.reserve(eps.size());
  for (const ::y42::naming::Endpoint& ep : eps) names.push_back(ep.Name());
  std::sort(names.begin(), names.end());
  return names;
}

// Both lists must already be sorted: "a", "b" and "b", "a" compare as different.
bool sortedStringsEqual(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a == b;
}

}  // namespace x::ref::lib::discovery
