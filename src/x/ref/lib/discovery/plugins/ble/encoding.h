// How advertisements travel over Bluetooth LE: one GATT service per
// interface name, whose characteristics hold the interface's encoded
// advertisements cut into values of at most 512 bytes. Attachments never
// travel; an advertisement with attachments goes out as partial, with the
// directory addresses that serve them.
#ifndef X_REF_LIB_DISCOVERY_PLUGINS_BLE_ENCODING_H_
#define X_REF_LIB_DISCOVERY_PLUGINS_BLE_ENCODING_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "x/ref/lib/discovery/plugins/ble/driver.h"
#include "x/ref/lib/discovery/types.h"

namespace x::ref::lib::discovery::plugins::ble {

// The longest encoding of one advertisement: 16 characteristics of 512.
inline constexpr size_t kMaxAdvertisementSize = 8192;
inline constexpr size_t kCharacteristicSize = 512;

// The scan filter every service of the plugin matches: the common prefix
// and the version nibble.
std::string baseUuid();
inline constexpr std::string_view kMaskUuid = "ffffffff-0000-f000-0000-000000000000";

// The interface's service UUID: its name-based UUID behind the common prefix.
Uuid newServiceUuid(const std::string& interfaceName);
// The same UUID with the lowest bit of its last byte inverted.
Uuid toggledUuid(const Uuid& uuid);
// The UUID of chunk j of advertisement i (both below 16).
std::string cUuid(size_t i, size_t j);

// "max advertisement size exceeded" above kMaxAdvertisementSize bytes.
base::Result<std::string> encodeAdInfo(const AdInfo& adinfo);
base::Result<std::shared_ptr<AdInfo>> decodeAdInfo(std::string_view data);

// Encoded advertisements numbered in the order given.
Characteristics packToCharacteristics(const std::vector<std::string>& encoded);
// Encoded advertisements in index order; entries outside the numbering
// (index 16 or more, after a gap, unrelated UUIDs) are ignored.
std::vector<std::string> unpackFromCharacteristics(const Characteristics& cs);

}  // namespace x::ref::lib::discovery::plugins::ble

#endif  // X_REF_LIB_DISCOVERY_PLUGINS_BLE_ENCODING_H_
