/*
 * Converts addresses, masks, networks and host:port pairs between bytes and text. Addresses are
 * built in FromBytes, which brings both families to one 16-byte array and a set_ flag; Parse, V4
 * and V6Zero go through it, and IsV4 recognises IPv4 by the first 12 bytes alone. ParseCIDR joins
 * an address with a mask from CIDRMask, and PrefixLength recovers the length for printing.
 * Malformed input shows in the return value: an unset IP, nullopt, an empty mask, -1 or false.
 */
#include "x/lib/netconfig/ip.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/fmt.h"

namespace x::lib::netconfig {

namespace {

constexpr uint8_t kV4Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Bytes are taken as unsigned, since a negative char would give a negative index after the
  // shift.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace

IP IP::FromBytes(std::string_view bytes) {
  IP ip;
  if (bytes.size() == 4) {
    std::memcpy(ip.b_.data(), kV4Prefix, 12);
    std::memcpy(ip.b_.data() + 12, bytes.data(), 4);
  } else if (bytes.size() == 16) {
    std::memcpy(ip.b_.data(), bytes.data(), 16);
  } else {
    // The bytes are still all zero here, so one unset address equals another under the defaulted
    // comparison.
    return ip;
  }
  ip.set_ = true;
  return ip;
}

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const char bytes[4] = {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                         static_cast<char>(d)};
  return FromBytes(std::string_view(bytes, 4));
}

IP IP::V6Zero() { return FromBytes(std::string(16, '\0')); }

std::optional<IP> IP::Parse(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  unsigned char buf[16];
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), buf) != 1) return std::nullopt;
    return FromBytes(std::string_view(reinterpret_cast<char*>(buf), 4));
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) != 1) return std::nullopt;
  return FromBytes(std::string_view(reinterpret_cast<char*>(buf), 16));
}

bool IP::IsV4() const { return set_ && std::memcmp(b_.data(), kV4Prefix, 12) == 0; }

bool IP::IsUnspecified() const {
  if (!set_) return false;
  if (IsV4()) return b_[12] == 0 && b_[13] == 0 && b_[14] == 0 && b_[15] == 0;
  for (uint8_t c : b_) {
    if (c != 0) return false;
  }
  return true;
}

std::string IP::Bytes16() const {
  return set_ ? std::string(reinterpret_cast<const char*>(b_.data()), 16) : std::string();
}

std::string IP::Bytes4() const {
  return IsV4() ? std::string(reinterpret_cast<const char*>(b_.data()) + 12, 4) : std::string();
}

std::string IP::String() const {
  if (!set_) return "<nil>";
  if (IsV4()) return base::Sprintf("%d.%d.%d.%d", b_[12], b_[13], b_[14], b_[15]);
  // RFC 5952: the first longest run of two or more zero groups becomes "::".
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(b_[2 * i] << 8 | b_[2 * i + 1]);
  // Starting at length 1 with a strict comparison leaves a single zero group alone and keeps the
  // first of equal runs.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i makes the last step: for 1:0:0:2:0:0:0:3 the run starts at 4 with
      // length 3, i becomes 6, and group 7 follows.
      i += best_len - 1;
      continue;
    }
    // No separator is added at the start or right after "::".
    if (!out.empty() && out.back() != ':') out += ':';
    out += base::Sprintf("%x", g[i]);
  }
  return out;
}

std::string CIDRMask(int ones, int bits) {
  if ((bits != 32 && bits != 128) || ones < 0 || ones > bits) return std::string();
  std::string mask(bits / 8, '\0');
  // Sets bits from the top of each byte: 20 of 32 gives ff ff f0 00.
  for (int i = 0; i < ones; ++i) mask[i / 8] = static_cast<char>(mask[i / 8] | (0x80 >> (i % 8)));
  return mask;
}

// Counts whole 0xff bytes, then the leading ones of the next byte, and requires zeros after them.
// ff ff f0 00 gives 16 + 4 = 20; ff 00 ff 00 gives -1.
int IPNet::PrefixLength() const {
  int ones = 0;
  size_t i = 0;
  for (; i < Mask.size() && static_cast<unsigned char>(Mask[i]) == 0xff; ++i) ones += 8;
  if (i < Mask.size()) {
    unsigned char c = static_cast<unsigned char>(Mask[i]);
    while (c & 0x80) {
      ++ones;
      c = static_cast<unsigned char>(c << 1);
    }
    if (c != 0) return -1;
    for (++i; i < Mask.size(); ++i) {
      if (Mask[i] != 0) return -1;
    }
  }
  return ones;
}

std::string IPNet::String() const {
  int n = PrefixLength();
  if (n < 0) return Addr.String() + "/" + Hex(Mask);
  return base::Sprintf("%s/%d", Addr.String(), n);
}

std::string IPNet::RecordString() const { return "{" + Addr.String() + " " + Hex(Mask) + "}"; }

std::optional<IPNet> ParseCIDR(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::optional<IP> ip = IP::Parse(text.substr(0, slash));
  std::string_view digits = text.substr(slash + 1);
  // Three digits at most keep n under 1000, so it cannot overflow.
  if (!ip || digits.empty() || digits.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  // The family follows the text: dotted text has a 32-bit mask.
  int bits = text.substr(0, slash).find(':') == std::string_view::npos ? 32 : 128;
  std::string mask = CIDRMask(n, bits);
  // CIDRMask refuses a length beyond the family's bits, such as /33 for dotted text; a /0 mask is
  // zero bytes, not empty.
  if (mask.empty()) return std::nullopt;
  return IPNet{*ip, mask};
}

// Both outputs are assigned only after the last check, so a refusal leaves them unchanged.
bool SplitHostPort(std::string_view hp, std::string* host, std::string* port) {
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h;
  if (!hp.empty() && hp.front() == '[') {
    size_t end = hp.find(']');
    // The closing bracket must stand directly before the last colon: in "[::1]:80" they are at 4
    // and 5.
    if (end == std::string_view::npos || end + 1 != colon) return false;
    h = hp.substr(1, end - 1);
    if (h.find('[') != std::string_view::npos) return false;
  } else {
    h = hp.substr(0, colon);
    // Without brackets a second colon is refused, as "fe80::1:80" could be split in more than one
    // way.
    if (h.find(':') != std::string_view::npos) return false;
    if (hp.find('[') != std::string_view::npos || hp.find(']') != std::string_view::npos) {
      return false;
    }
  }
  *host = std::string(h);
  *port = std::string(hp.substr(colon + 1));
  return true;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

}  // namespace x::lib::netconfig
