/*
 * Joins in-process plugins through a Bus that holds the current advertisements and the running
 * scans. Advertise stores an info there and queues it for each matching scan; the task started by
 * Scan moves it from that queue to the caller's, so a slow receiver does not hold up an
 * advertiser. A withdrawal takes the same path as a Lost info. Locks are taken in the order bus,
 * then plugin, because push calls shape with the bus locked.
 */
#include "x/ref/lib/discovery/memory_plugin_testutil.h"

#include <optional>
#include <utility>

#include "base/select.h"
#include "y42/context/context.h"

namespace x::ref::lib::discovery::testing {

namespace context = ::y42::context;

Bus::~Bus() = default;

void Bus::push(const scanner& s, const std::shared_ptr<const AdInfo>& adinfo) {
  // A Lost info made by Advertise carries an id and no interface name, so filtering it would hide
  // the withdrawal from scans limited to one interface.
  if (!adinfo->Lost && !s.iface.empty() && adinfo->Ad.InterfaceName != s.iface) return;
  if (std::shared_ptr<const AdInfo> shaped = s.plugin->shape(adinfo)) s.pending.TrySend(shaped);
}

void Bus::deliver(const std::shared_ptr<const AdInfo>& adinfo) {
  // Held over both the map change and the pushes, so that a scan starting meanwhile gets the info
  // either from its replay of ads_ or from here, not twice.
  base::MutexLock l(&mu_);
  if (adinfo->Lost) {
    ads_.erase(adinfo->Ad.Id);
  } else {
    ads_[adinfo->Ad.Id] = adinfo;
  }
  for (const auto& s : scanners_) push(*s, adinfo);
}

MemoryPlugin::~MemoryPlugin() { stopTrigger_.Stop(); }

base::Error MemoryPlugin::Advertise(const context::Ptr& ctx, std::shared_ptr<const AdInfo> adinfo,
                                    DoneFunc done) {
  {
    base::MutexLock l(&mu_);
    // The exchange empties failAdvertise_, so one request fails one call.
    if (base::Error err = std::exchange(failAdvertise_, base::Error())) {
      if (failAdvertiseCallsDone_) done();
      return err;
    }
  }
  advertised.TrySend(adinfo);
  bus_->deliver(adinfo);
  auto withdraw = [this, adinfo] {
    auto lost = std::make_shared<AdInfo>();
    lost->Ad.Id = adinfo->Ad.Id;
    lost->Lost = true;
    bus_->deliver(lost);
    stopped.TrySend(adinfo->Ad.Id);
  };
  if (base::Error err = stopTrigger_.Add(
          [withdraw, done = std::move(done)] {
            // The Lost info is queued before done runs, so whoever waits for done can rely on the
            // scans having been told.
            withdraw();
            done();
          },
          context::Done(ctx))) {
    // The info is already on the bus, and no trigger will take it off.
    withdraw();
    return err;
  }
  return base::Error();
}

void MemoryPlugin::Close() {
  base::MutexLock l(&mu_);
  closed_ = true;
}

bool MemoryPlugin::closed() const {
  base::MutexLock l(&mu_);
  return closed_;
}

base::Error MemoryPlugin::Scan(const context::Ptr& ctx, const std::string& interfaceName,
                               AdInfoQueue out, DoneFunc done) {
  {
    base::MutexLock l(&mu_);
    if (base::Error err = std::exchange(failScan_, base::Error())) return err;
  }
  scanned.TrySend(interfaceName);
  auto s = std::make_shared<Bus::scanner>();
  s->plugin = this;
  s->iface = interfaceName;
  {
    // Replay and registration share one lock: an advertisement arriving between them would
    // otherwise be missed.
    base::MutexLock l(&bus_->mu_);
    for (const auto& [id, adinfo] : bus_->ads_) Bus::push(*s, adinfo);
    bus_->scanners_.push_back(s);
  }
  return stopTrigger_.Go("memory-plugin-scan", [bus = bus_, s, ctx, out, done = std::move(done)] {
    base::SignalPtr ended = context::Done(ctx);
    for (;;) {
      std::shared_ptr<const AdInfo> next;
      bool stop = false;
      base::Select()
          .Recv(s->pending,
                [&](std::optional<std::shared_ptr<const AdInfo>> v) {
                  if (v) next = *v;
                })
          .OnSignal(ended, [&] { stop = true; })
          .Run();
      if (stop) break;
      if (!next) continue;
      // Each receiver gets its own copy.
      bool sent = false;
      base::Select()
          .Send(out, std::make_shared<AdInfo>(*next), [&](bool ok) { sent = ok; })
          .OnSignal(ended)
          .Run();
      if (!sent) break;
    }
    {
      // Unregistered before done, so nothing more is queued for a scan that has reported its end.
      base::MutexLock l(&bus->mu_);
      bus->scanners_.remove(s);
    }
    done();
  });
}

void MemoryPlugin::SetDeliver(Deliver d) {
  base::MutexLock l(&mu_);
  deliver_ = d;
}

void MemoryPlugin::FailNextScan(base::Error err) {
  base::MutexLock l(&mu_);
  failScan_ = std::move(err);
}

void MemoryPlugin::FailNextAdvertise(base::Error err, bool callDone) {
  base::MutexLock l(&mu_);
  failAdvertise_ = std::move(err);
  failAdvertiseCallsDone_ = callDone;
}

void MemoryPlugin::Inject(const AdInfo& adinfo) {
  auto p = std::make_shared<const AdInfo>(adinfo);
  // Leaves ads_ alone, so scans started later do not see the info.
  base::MutexLock l(&bus_->mu_);
  for (const auto& s : bus_->scanners_) {
    if (s->plugin == this) Bus::push(*s, p);
  }
}

std::shared_ptr<const AdInfo> MemoryPlugin::shape(
    const std::shared_ptr<const AdInfo>& adinfo) const {
  Deliver d;
  {
    base::MutexLock l(&mu_);
    d = deliver_;
  }
  if (adinfo->Lost || d == Deliver::Whole) return adinfo;
  // The info is shared with other scans, so the reduced form is made on a copy.
  auto c = std::make_shared<AdInfo>(*adinfo);
  if (d == Deliver::Partial) {
    c->Ad.Attachments.clear();
    c->Status = AdStatusPartial;
  } else {
    ydisc::AdId id = c->Ad.Id;
    c->Ad = ydisc::Advertisement();
    c->Ad.Id = id;
    c->Status = AdStatusNotReady;
  }
  return c;
}

}  // namespace x::ref::lib::discovery::testing
