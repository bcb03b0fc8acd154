/*
 * Supplies a driver whose calls succeed without effect, the process-wide slot holding the driver
 * constructor, and the masked UUID comparison behind a scan without a UUID list. The comparison
 * turns its three texts into bytes first, so upper and lower case hex digits compare equal.
 */
#include "x/ref/lib/discovery/plugins/ble/driver.h"

#include <array>
#include <cstdint>
#include <optional>

namespace x::ref::lib::discovery::plugins::ble {

namespace {

class dummyDriver : public Driver {
 public:
  base::Error AddService(const std::string&, const Characteristics&) override { return {}; }
  std::string DebugString() override { return "BLE not available"; }
  void RemoveService(const std::string&) override {}
  base::Error StartScan(const std::vector<std::string>&, const std::string&, const std::string&,
                        std::shared_ptr<ScanHandler>) override {
    return {};
  }
  void StopScan() override {}
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 16 bytes of an 8-4-4-4-12 UUID text.
std::optional<std::array<uint8_t, 16>> parseUuid(const std::string& s) {
  // 36 characters are 32 digits and 4 hyphens, so the pairs below fill exactly 16 bytes and s[i +
  // 1] stays in range: the last pair starts at 34.
  if (s.size() != 36) return std::nullopt;
  std::array<uint8_t, 16> out{};
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = hexValue(s[i]), lo = hexValue(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[n++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

}  // namespace

DriverFactory& driverFactory() {
  // Allocated once and not deleted, so the reference stays valid even during static destruction.
  static DriverFactory* f = new DriverFactory(newDummyDriver);
  return *f;
}

base::Result<std::shared_ptr<Driver>> newDummyDriver(const y42::context::Ptr&, const std::string&) {
  return std::shared_ptr<Driver>(std::make_shared<dummyDriver>());
}

bool uuidMatchesMask(const std::string& uuid, const std::string& base, const std::string& mask) {
  auto u = parseUuid(uuid), b = parseUuid(base), m = parseUuid(mask);
  if (!u || !b || !m) return false;
  for (size_t i = 0; i < 16; ++i) {
    // XOR leaves the differing bits and the mask drops those that do not count: under mask f0, 54
    // matches 50 (04 & f0 is 0) but 64 does not (34 & f0 is 30).
    if (((*u)[i] ^ (*b)[i]) & (*m)[i]) return false;
  }
  return true;
}

}  // namespace x::ref::lib::discovery::plugins::ble
