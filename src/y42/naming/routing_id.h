// Routing ids: 16 bytes that name one connection manager, independent of its
// addresses.
//
//   base::Result<naming::RoutingID> id = naming::NewRoutingID();
//   std::string text = id->String();            // 32 lower-case hex digits
//   naming::RoutingID back;
//   if (base::Error err = back.FromString(text)) ...
//
// The null id (all zero) stands for no id. Ids whose first 14 bytes are zero
// and whose last two bytes, big-endian, are below 1024 are reserved.
#ifndef Y42_NAMING_ROUTING_ID_H_
#define Y42_NAMING_ROUTING_ID_H_

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace y42::naming {

class RoutingID {
 public:
  RoutingID() = default;
  explicit RoutingID(const std::array<uint8_t, 16>& v) : value(v) {}

  bool IsReserved() const;
  // 32 lower-case hex digits, byte 0 first.
  std::string String() const;
  // Sets the id from its text; "" is the null id. A text that is not hex
  // fails with the decoder's error, one that is not 16 bytes with
  // errInvalidString; the id is unchanged on failure.
  base::Error FromString(std::string_view text);
  // Writes the 16 bytes in one write.
  base::Error Write(const std::function<base::Error(std::string_view)>& writer) const;

  // Marks the id as an endpoint option; nothing consumes it.
  void EndpointOpt() const {}

  std::array<uint8_t, 16> value{};

  friend bool operator==(const RoutingID&, const RoutingID&) = default;
  friend auto operator<=>(const RoutingID&, const RoutingID&) = default;
};

inline const RoutingID NullRoutingID{};

// The id whose last 8 bytes are n, big-endian, and the first 8 zero.
RoutingID FixedRoutingID(uint64_t n);

// A random unreserved id; a failing random source gives the null id and its
// error.
base::Result<RoutingID> NewRoutingID();

namespace internal {
using RandomSource = std::function<base::Error(std::span<uint8_t>)>;
base::Result<RoutingID> NewRoutingIDFrom(const RandomSource& source);
}  // namespace internal

}  // namespace y42::naming

#endif  // Y42_NAMING_ROUTING_ID_H_
