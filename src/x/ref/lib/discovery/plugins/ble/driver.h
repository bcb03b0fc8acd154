// The Bluetooth LE driver the plugin publishes and scans through: one GATT
// service per UUID, whose characteristics carry the encoded advertisements.
// The process has no radio, so the built-in driver (newDummyDriver) accepts
// every call and does nothing; tests install a driver of their own through
// driverFactory().
#ifndef X_REF_LIB_DISCOVERY_PLUGINS_BLE_DRIVER_H_
#define X_REF_LIB_DISCOVERY_PLUGINS_BLE_DRIVER_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "y42/context/context_fwd.h"

namespace x::ref::lib::discovery::plugins::ble {

// Characteristic UUID text to value bytes.
using Characteristics = std::map<std::string, std::string>;

// Receives the services a scan finds. Calls may come from a thread of the
// driver.
class ScanHandler {
 public:
  virtual ~ScanHandler() = default;
  virtual void OnDiscovered(const std::string& uuid, const Characteristics& characteristics,
                            int rssi) = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  // Publishes one service with exactly these characteristics; an error
  // means it is not published.
  virtual base::Error AddService(const std::string& uuid,
                                 const Characteristics& characteristics) = 0;
  // The driver's state, shown as a statistic.
  virtual std::string DebugString() = 0;
  // Withdraws the service of that UUID.
  virtual void RemoveService(const std::string& uuid) = 0;
  // From now on reports every service whose UUID is in uuids (or, when uuids
  // is empty, whose UUID matches baseUuid on the bits set in maskUuid), at
  // least once per service seen after each StartScan.
  virtual base::Error StartScan(const std::vector<std::string>& uuids, const std::string& baseUuid,
                                const std::string& maskUuid,
                                std::shared_ptr<ScanHandler> handler) = 0;
  // Ends the reporting started by the last StartScan.
  virtual void StopScan() = 0;
};

using DriverFactory = std::function<base::Result<std::shared_ptr<Driver>>(
    const y42::context::Ptr& ctx, const std::string& host)>;

// The process-wide driver constructor: newDummyDriver unless a test set
// another one before creating plugins.
DriverFactory& driverFactory();

// A driver that reaches no radio: it publishes and finds nothing.
base::Result<std::shared_ptr<Driver>> newDummyDriver(const y42::context::Ptr& ctx,
                                                     const std::string& host);

// Whether uuid (text form) equals base on every bit set in mask; false when
// any of the three is not a UUID text.
bool uuidMatchesMask(const std::string& uuid, const std::string& base, const std::string& mask);

}  // namespace x::ref::lib::discovery::plugins::ble

#endif  // X_REF_LIB_DISCOVERY_PLUGINS_BLE_DRIVER_H_
