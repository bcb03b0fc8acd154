// The multicast DNS discovery plugin: every advertisement is announced as a
// DNS-SD instance of its interface's service and of the generic "y42"
// service, scans watch those services, and the instances found come back
// as advertisement records. The plugin owns its responder: Close stops it.
//
//   auto p = mdns::New(ctx, "host");            // the real mDNS port
//   auto q = mdns::newWithLoopback(ctx, "host", port, true);  // lo only
#ifndef X_REF_LIB_DISCOVERY_PLUGINS_MDNS_MDNS_H_
#define X_REF_LIB_DISCOVERY_PLUGINS_MDNS_MDNS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/result.h"
#include "mdnssd/mdns.h"
#include "x/ref/lib/discovery/plugin.h"
#include "y42/context/context_fwd.h"

namespace x::ref::lib::discovery::plugins::mdns {

base::Result<std::shared_ptr<Plugin>> New(const y42::context::Ptr& ctx, const std::string& host);
// A port above 0 moves the group addresses to that port; loopback keeps
// the responder on loopback interfaces.
base::Result<std::shared_ptr<Plugin>> newWithLoopback(const y42::context::Ptr& ctx,
                                                      const std::string& host, int port,
                                                      bool loopback);

namespace internal {

// What the plugin needs of its responder.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual base::Error AddService(const std::string& service, const std::string& host, uint16_t port,
                                 std::vector<std::string> txt) = 0;
  virtual base::Error RemoveService(const std::string& service, const std::string& host,
                                    uint16_t port, std::vector<std::string> txt) = 0;
  virtual void SubscribeToService(const std::string& service) = 0;
  virtual void UnsubscribeFromService(const std::string& service) = 0;
  virtual std::pair<base::Chan<mdnssd::ServiceInstance>, std::function<void()>> ServiceMemberWatch(
      const std::string& service) = 0;
  virtual base::Result<std::string> ScanInterfaces() = 0;
  virtual void Stop() = 0;
};

std::shared_ptr<Responder> wrapResponder(std::shared_ptr<mdnssd::MDNS> m);

// A plugin over a given responder.
std::shared_ptr<Plugin> newWithResponder(const y42::context::Ptr& ctx,
                                         std::shared_ptr<Responder> responder, bool loopback);

}  // namespace internal
}  // namespace x::ref::lib::discovery::plugins::mdns

#endif  // X_REF_LIB_DISCOVERY_PLUGINS_MDNS_MDNS_H_
