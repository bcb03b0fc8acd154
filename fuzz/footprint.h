// The memory a decoded advertisement holds, as the fuzz targets of its
// decoders measure it against their input: the bytes of every text and
// list, and a fixed cost per string, key and map entry (what the
// containers add beside the bytes). A decoder whose result stays within a
// constant factor of its input by this measure cannot be made to spend
// memory, or the work of filling it, that the input does not pay for.
#ifndef FUZZ_FOOTPRINT_H_
#define FUZZ_FOOTPRINT_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "x/ref/lib/discovery/types.h"
#include "x/ref/lib/discovery/validate.h"

namespace fuzz {

// What one decoded input byte may cost at most, beside the address lists:
// an attribute written as two empty fields (two bytes) is two strings and a
// map node.
inline constexpr size_t kBytesPerInputByte = 64;

inline size_t footprint(std::string_view s) { return sizeof(std::string) + s.size(); }

inline size_t footprint(const std::vector<std::string>& list) {
  size_t n = 0;
  for (const std::string& s : list) n += footprint(s);
  return n;
}

template <typename V>
size_t footprint(const std::map<std::string, V>& m) {
  constexpr size_t kNode = 32;  // links and colour of a tree node
  size_t n = 0;
  for (const auto& [k, v] : m) n += kNode + footprint(k) + footprint(std::string_view(v));
  return n;
}

// The most a decoded address list holds: what an advertiser may send.
inline constexpr size_t kMaxAddressesFootprint =
    ::x::ref::lib::discovery::kMaxAddressesLen +
    ::x::ref::lib::discovery::kMaxAddresses * sizeof(std::string);

// An advertisement's parts but its two address lists, which are bounded on
// their own.
inline size_t footprintBesideAddresses(const ::x::ref::lib::discovery::AdInfo& a) {
  size_t n =
      footprint(a.Ad.InterfaceName) + footprint(a.Ad.Attributes) + footprint(a.Ad.Attachments);
  for (const auto& k : a.EncryptionKeys) n += sizeof(std::vector<uint8_t>) + k.size();
  return n;
}

// Traps when the advertisement decoded from `size` input bytes holds more
// than those bytes pay for.
inline void checkFootprint(const ::x::ref::lib::discovery::AdInfo& a, size_t size) {
  if (footprint(a.Ad.Addresses) > kMaxAddressesFootprint ||
      footprint(a.DirAddrs) > kMaxAddressesFootprint ||
      footprintBesideAddresses(a) > kBytesPerInputByte * size) {
    __builtin_trap();
  }
}

}  // namespace fuzz

#endif  // FUZZ_FOOTPRINT_H_
