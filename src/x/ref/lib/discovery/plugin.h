// The plugin interface: how the discovery core reaches one transport
// (multicast DNS, Bluetooth LE, or the in-memory plugin of the tests).
//
// Advertise and Scan start work and return at once. After a successful
// Advertise the plugin advertises until ctx is cancelled and then, once it
// has stopped, calls done exactly once. An error means the plugin does not
// advertise the info: it leaves done alone, and the core waits for no done
// (one that comes anyway counts for nothing). After a successful Scan the
// plugin sends what it finds (and, with Lost set, what disappears) on
// `out`, each send giving up when ctx is cancelled; when ctx is cancelled
// it stops, calls done exactly once and sends nothing more, since the core
// closes `out` once every participant of the scan has finished. A
// non-empty interface name lets the plugin look only for that interface.
// A plugin that knows which host sent what it found sets the info's
// HeardFrom to that host's address: the scanner takes turns between
// senders when it looks advertisements up, and dials the directory
// addresses on that host first. Without it, the turns go by the directory
// hosts the advertisement names, which its sender chooses.
//
// The core never modifies an info it handed to Advertise; a changed
// advertisement comes as a new info in a new Advertise. Each info a plugin
// sends belongs to the receiver. Close is called once, at the instance's
// shutdown, after every advertisement and scan has ended.
#ifndef X_REF_LIB_DISCOVERY_PLUGIN_H_
#define X_REF_LIB_DISCOVERY_PLUGIN_H_

#include <functional>
#include <memory>
#include <string>

#include "base/chan.h"
#include "base/error.h"
#include "y42/context/context_fwd.h"

namespace x::ref::lib::discovery {

struct AdInfo;

// Called by a plugin when an advertisement or a scan has stopped.
using DoneFunc = std::function<void()>;

// The queue a scan's plugins send their findings on.
using AdInfoQueue = base::Chan<std::shared_ptr<AdInfo>>;

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual base::Error Advertise(const ::y42::context::Ptr& ctx,
                                std::shared_ptr<const AdInfo> adinfo, DoneFunc done) = 0;
  virtual void Close() = 0;
  virtual base::Error Scan(const ::y42::context::Ptr& ctx, const std::string& interfaceName,
                           AdInfoQueue out, DoneFunc done) = 0;
};

}  // namespace x::ref::lib::discovery

#endif  // X_REF_LIB_DISCOVERY_PLUGIN_H_
