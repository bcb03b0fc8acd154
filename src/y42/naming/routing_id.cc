/*
 * Converts routing ids between their 16 bytes and hex text, tells which are reserved, and makes
 * new ones. NewRoutingID hands the system's random source to NewRoutingIDFrom, which draws until
 * an id is not reserved; another source can be passed there directly.
 */
#include "y42/naming/routing_id.h"

#include "y42/naming/errors.h"
#include "y42/uniqueid/uniqueid.h"

namespace y42::naming {

bool RoutingID::IsReserved() const {
  for (int i = 0; i < 14; i++) {
    if (value[i] != 0) return false;
  }
  // The bytes widen to int before the shift. 1023 is the pair 3, 255, the last reserved one; 1024
  // is 4, 0.
  return ((value[14] << 8) | value[15]) < 1024;
}

std::string RoutingID::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (uint8_t b : value) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

base::Error RoutingID::FromString(std::string_view text) {
  if (text.empty()) {
    value = {};
    return base::Error();
  }
  if (text.size() % 2 != 0) {
    return base::NewError("encoding/hex: odd length hex string");
  }
  // Decoding goes to a separate buffer, so a bad digit or wrong length leaves value untouched.
  std::string bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    int v[2];
    for (int k = 0; k < 2; k++) {
      char c = text[i + k];
      if (c >= '0' && c <= '9')
        v[k] = c - '0';
      else if (c >= 'a' && c <= 'f')
        v[k] = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v[k] = c - 'A' + 10;
      else
        return base::NewError(std::string("encoding/hex: invalid byte: ") + c);
    }
    bytes.push_back(static_cast<char>(v[0] * 16 + v[1]));
  }
  if (bytes.size() != 16) return yerror::New(errInvalidString, nullptr);
  for (int i = 0; i < 16; i++) value[i] = static_cast<uint8_t>(bytes[i]);
  return base::Error();
}

base::Error RoutingID::Write(const std::function<base::Error(std::string_view)>& writer) const {
  return writer(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
}

RoutingID FixedRoutingID(uint64_t n) {
  RoutingID id;
  // Byte 15 takes the lowest 8 bits of n, byte 8 the highest: 1024 puts 4 in byte 14.
  for (int i = 0; i < 8; i++) id.value[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return id;
}

namespace internal {

base::Result<RoutingID> NewRoutingIDFrom(const RandomSource& source) {
  for (;;) {
    RoutingID id;
    // A source error ends the loop at once; only a reserved id leads to another draw.
    if (base::Error err = source(std::span<uint8_t>(id.value))) return err;
    if (!id.IsReserved()) return id;
  }
}

}  // namespace internal

base::Result<RoutingID> NewRoutingID() {
  return internal::NewRoutingIDFrom(&uniqueid::SystemRandom);
}

}  // namespace y42::naming
