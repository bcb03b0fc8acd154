// An in-memory transport for tests: plugins joined by one Bus see each
// other's advertisements, as instances on one network would, without a
// socket. A plugin can deliver what it finds whole, without attachments
// (partially ready) or as the id alone (not ready), fail its next Scan or
// Advertise, and reports each advertisement it is given and each scan's
// interface name on channels that tests wait on.
//
//   auto bus = std::make_shared<testing::Bus>();
//   auto p = std::make_shared<testing::MemoryPlugin>(bus);
//   auto f = NewFactory(ctx, {p});
#ifndef X_REF_LIB_DISCOVERY_MEMORY_PLUGIN_TESTUTIL_H_
#define X_REF_LIB_DISCOVERY_MEMORY_PLUGIN_TESTUTIL_H_

#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/go.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "x/ref/lib/discovery/plugin.h"
#include "x/ref/lib/discovery/trigger.h"
#include "x/ref/lib/discovery/types.h"

namespace x::ref::lib::discovery::testing {

class MemoryPlugin;

// The shared medium: what is advertised, and who scans.
class Bus {
 public:
  Bus() = default;
  ~Bus();

 private:
  friend class MemoryPlugin;
  // One running scan: what it has yet to send, sent by its own task.
  struct scanner {
    MemoryPlugin* plugin;
    std::string iface;
    base::Chan<std::shared_ptr<const AdInfo>> pending{4096};
  };
  // Hands adinfo (found, or Lost) to every scanner.
  void deliver(const std::shared_ptr<const AdInfo>& adinfo) EXCLUDES(mu_);
  static void push(const scanner& s, const std::shared_ptr<const AdInfo>& adinfo);

  base::Mutex mu_;
  std::map<ydisc::AdId, std::shared_ptr<const AdInfo>> ads_ GUARDED_BY(mu_);
  std::list<std::shared_ptr<scanner>> scanners_ GUARDED_BY(mu_);
};

class MemoryPlugin final : public Plugin {
 public:
  enum class Deliver { Whole, Partial, NotReady };

  explicit MemoryPlugin(std::shared_ptr<Bus> bus) : bus_(std::move(bus)) {}
  ~MemoryPlugin() override;

  base::Error Advertise(const ::y42::context::Ptr& ctx, std::shared_ptr<const AdInfo> adinfo,
                        DoneFunc done) override;
  void Close() override;
  base::Error Scan(const ::y42::context::Ptr& ctx, const std::string& interfaceName,
                   AdInfoQueue out, DoneFunc done) override;

  // How this plugin's scans receive advertisements.
  void SetDeliver(Deliver d) EXCLUDES(mu_);
  // The next Scan (Advertise) fails with err. An Advertise that fails
  // calls done first when callDone is set, as a plugin that breaks its
  // contract would.
  void FailNextScan(base::Error err) EXCLUDES(mu_);
  void FailNextAdvertise(base::Error err, bool callDone = false) EXCLUDES(mu_);
  // Sends adinfo to this plugin's running scans, as the transport would.
  void Inject(const AdInfo& adinfo);

  // Each info given to Advertise, and each scan's interface name.
  base::Chan<std::shared_ptr<const AdInfo>> advertised{1024};
  base::Chan<std::string> scanned{1024};
  // Each advertisement whose done this plugin called (its id).
  base::Chan<ydisc::AdId> stopped{1024};
  bool closed() const EXCLUDES(mu_);

 private:
  friend class Bus;
  // What a scan of this plugin receives of adinfo.
  std::shared_ptr<const AdInfo> shape(const std::shared_ptr<const AdInfo>& adinfo) const
      EXCLUDES(mu_);

  const std::shared_ptr<Bus> bus_;
  // Stops the advertisements and runs the scans; stopped (every task
  // joined) when the plugin goes.
  Trigger stopTrigger_;
  mutable base::Mutex mu_;
  Deliver deliver_ GUARDED_BY(mu_) = Deliver::Whole;
  base::Error failScan_ GUARDED_BY(mu_);
  base::Error failAdvertise_ GUARDED_BY(mu_);
  bool failAdvertiseCallsDone_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace x::ref::lib::discovery::testing

#endif  // X_REF_LIB_DISCOVERY_MEMORY_PLUGIN_TESTUTIL_H_
