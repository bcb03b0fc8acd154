// Unique identifiers: 16-byte values that are unique with high probability
// across processes and machines, made without coordination.
//
//   base::Result<uniqueid::Id> id = uniqueid::Random();
//   if (!id.ok()) return id.error();
//   std::string text = id->String();  // "0x..." and 32 hex digits
//
// A generated identifier holds 14 random bytes (drawn once per 32768
// identifiers) and, in bytes 14 and 15, 0x8000 plus a 15-bit counter,
// big-endian. Identifiers read from elsewhere may hold any 16 bytes; the
// all-zero identifier means "no identifier". A generator of one's own, over
// another random source, is in random_generator.h.
#ifndef Y42_UNIQUEID_UNIQUEID_H_
#define Y42_UNIQUEID_UNIQUEID_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "y42/ydl/record.h"

namespace y42::uniqueid {

// An identifier: exactly 16 bytes, compared and ordered byte by byte. It
// travels as one bytes value of the named array "yx/y42/uniqueid.Id";
// YDLIsZero is true when all 16 bytes are zero.
class Id : public std::array<uint8_t, 16> {
 public:
  // "0x" and the 16 bytes as 32 lower-case hex digits, byte 0 first.
  std::string String() const;

  YDL_NAMED(Id, "yx/y42/uniqueid.Id", std::array<uint8_t, 16>)

  friend bool operator==(const Id& a, const Id& b) = default;
  friend auto operator<=>(const Id& a, const Id& b) = default;
};

// A source of cryptographically secure random bytes: fills the whole span or
// fails.
using RandomSource = std::function<base::Error(std::span<uint8_t> out)>;

// The operating system's secure random source (getrandom(2)).
base::Error SystemRandom(std::span<uint8_t> out);

// The next identifier of the process-wide generator.
base::Result<Id> Random();

// Module start-up; idempotent and thread-safe.
void Init();

namespace internal {
// Binds Id to the schema type "yx/y42/uniqueid.Id" (a named array of 16
// bytes). Init calls it once.
void RegisterSchemaType();
}  // namespace internal

}  // namespace y42::uniqueid

template <>
struct std::hash<y42::uniqueid::Id> {
  size_t operator()(const y42::uniqueid::Id& id) const noexcept;
};

#endif  // Y42_UNIQUEID_UNIQUEID_H_
