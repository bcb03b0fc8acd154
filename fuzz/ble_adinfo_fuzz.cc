// Fuzzes the reading of an advertisement as Bluetooth LE carries it, up to
// the 8192 bytes of sixteen characteristics: id, interface name, addresses
// packed with DEFLATE, attributes, keys, hash, time stamp, directory
// addresses and status. What reads must hold no more than its input pays
// for, and must encode again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "footprint.h"
#include "x/ref/lib/discovery/plugins/ble/encoding.h"

namespace ble = ::x::ref::lib::discovery::plugins::ble;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > ble::kMaxAdvertisementSize) return 0;
  auto adinfo = ble::decodeAdInfo(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!adinfo.ok()) return 0;
  fuzz::checkFootprint(**adinfo, size);
  (void)ble::encodeAdInfo(**adinfo);
  return 0;
}
