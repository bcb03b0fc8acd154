// The Bluetooth LE discovery plugin: for every interface name with
// advertisements it publishes one service through the driver, toggling the
// service's UUID at every change so that scanners notice; it scans for the
// services of the interfaces local scans ask for, and reports an
// advertisement lost when no sighting has renewed it for the time-to-live.
//
//   auto p = ble::New(ctx, "host");   // the built-in driver: no radio
//   if (!p.ok()) return p.error();
#ifndef X_REF_LIB_DISCOVERY_PLUGINS_BLE_BLE_H_
#define X_REF_LIB_DISCOVERY_PLUGINS_BLE_BLE_H_

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "base/time.h"
#include "x/ref/lib/discovery/plugin.h"
#include "x/ref/lib/discovery/plugins/ble/driver.h"
#include "y42/context/context_fwd.h"

namespace x::ref::lib::discovery::plugins::ble {

// A plugin over driverFactory()'s driver with a time-to-live of 90 s.
base::Result<std::shared_ptr<Plugin>> New(const y42::context::Ptr& ctx, const std::string& host);
base::Result<std::shared_ptr<Plugin>> newWithTTL(const y42::context::Ptr& ctx,
                                                 const std::string& host, base::Duration ttl);

namespace internal {

// A plugin over a given driver, whose times (expiries, the scan refresh)
// follow clock (null: the system clock).
std::shared_ptr<Plugin> newWithDriver(const y42::context::Ptr& ctx, std::shared_ptr<Driver> driver,
                                      base::Duration ttl, base::Clock* clock);

}  // namespace internal
}  // namespace x::ref::lib::discovery::plugins::ble

#endif  // X_REF_LIB_DISCOVERY_PLUGINS_BLE_BLE_H_
