/*
 * Publishes advertisements as BLE services and turns the services a Driver sights back into infos.
 * The advertiser keeps one service per interface name and republishes it whenever its set of infos
 * changes. The scanner runs a single driver scan on behalf of its listeners, queues decoded
 * sightings for them, and reports those not seen again within the TTL as Lost. Each Scan has a
 * task that drops repeats and passes copies to the caller. Close ends the scanner first and then
 * joins the advertisement and scan tasks.
 */
#include "x/ref/lib/discovery/plugins/ble/ble.h"

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/fmt.h"
#include "base/go.h"
#include "base/mutex.h"
#include "base/select.h"
#include "base/signal.h"
#include "base/thread_annotations.h"
#include "base/timer.h"
#include "x/ref/lib/discovery/plugins/ble/encoding.h"
#include "x/ref/lib/discovery/trigger.h"
#include "x/ref/lib/discovery/types.h"
#include "x/ref/lib/stats/func.h"
#include "x/ref/lib/stats/stats.h"
#include "y42/context/context.h"

namespace x::ref::lib::discovery::plugins::ble {

namespace {

using ydisc::AdId;
namespace stats = ::x::ref::lib::stats;

constexpr base::Duration kDefaultTTL = 90 * base::Second;
constexpr base::Duration kGracePeriod = 10 * base::Minute;
constexpr size_t kMaxAdsPerInterface = 16;
// How far a scan's task may fall behind before deliverLocked has to wait for it, holding the
// scanner's lock.
constexpr size_t kListenerCapacity = 10;

// A null clock means real time, which is what newWithTTL asks for.
base::Time now(base::Clock* clock) { return clock ? clock->Now() : base::Now(); }

// The services this process publishes, one per interface name.
class advertiser {
 public:
  advertiser(y42::context::Ptr ctx, std::shared_ptr<Driver> driver, base::Clock* clock)
      : ctx_(std::move(ctx)), driver_(std::move(driver)), clock_(clock) {}

  base::Error addAd(const AdInfo& adinfo) EXCLUDES(mu_);
  void removeAd(const AdInfo& adinfo) EXCLUDES(mu_);

 private:
  struct adRecord {
    Uuid uuid;
    std::map<AdId, std::string> adinfos;  // id to encoding; at most 16
    base::Time expiry;                    // zero: never
  };

  void gcLocked() REQUIRES(mu_);
  base::Error publishLocked(adRecord& rec) REQUIRES(mu_);

  const y42::context::Ptr ctx_;
  const std::shared_ptr<Driver> driver_;
  base::Clock* const clock_;
  // Held across the driver calls, so that a service's withdrawal and
  // republication are never interleaved with another change.
  base::Mutex mu_;
  std::map<std::string, adRecord> adRecords_ GUARDED_BY(mu_);
};

// Publishes all infos of the interface as one service. Callers withdraw the previous service
// first, under the same lock.
base::Error advertiser::publishLocked(adRecord& rec) {
  std::vector<std::string> encoded;
  encoded.reserve(rec.adinfos.size());
  for (const auto& [id, e] : rec.adinfos) encoded.push_back(e);
  return driver_->AddService(rec.uuid.String(), packToCharacteristics(encoded));
}

base::Error advertiser::addAd(const AdInfo& adinfo) {
  // Encoded before anything is touched, so an info that cannot be encoded leaves the published
  // service as it was.
  auto encoded = encodeAdInfo(adinfo);
  if (!encoded.ok()) return encoded.error();
  base::MutexLock l(&mu_);
  // Runs before the lookup, since it may erase the very record the lookup would find.
  gcLocked();
  const std::string& name = adinfo.Ad.InterfaceName;
  auto it = adRecords_.find(name);
  if (it == adRecords_.end()) {
    it = adRecords_.emplace(name, adRecord{newServiceUuid(name), {}, base::Time()}).first;
  } else {
    adRecord& rec = it->second;
    // With 16 infos under a name, a further call is refused here, ahead of RemoveService, so the
    // running service is not disturbed.
    if (rec.adinfos.size() >= kMaxAdsPerInterface) {
      return base::Errorf("too many advertisements per interface: %d > %d", rec.adinfos.size(),
                          kMaxAdsPerInterface);
    }
    driver_->RemoveService(rec.uuid.String());
    // The changed set goes out under the other UUID of the pair; scanLoop asks for both.
    rec.uuid = toggledUuid(rec.uuid);
    // An emptied record carries an expiry. Unless it is cleared, gcLocked would drop the record
    // while its service is published.
    rec.expiry = base::Time();
  }
  adRecord& rec = it->second;
  rec.adinfos[adinfo.Ad.Id] = std::move(*encoded);
  if (base::Error err = publishLocked(rec)) {
    // The caller is told it is not advertised, so nothing would ever
    // withdraw it: it must not ride along with the next change.
    rec.adinfos.erase(adinfo.Ad.Id);
    rec.expiry = now(clock_).Add(kGracePeriod);
    return err;
  }
  return {};
}

void advertiser::removeAd(const AdInfo& adinfo) {
  base::MutexLock l(&mu_);
  gcLocked();
  auto it = adRecords_.find(adinfo.Ad.InterfaceName);
  if (it == adRecords_.end()) return;
  adRecord& rec = it->second;
  driver_->RemoveService(rec.uuid.String());
  // An emptied record keeps its UUID, and addAd toggles it on return. If U was published last, an
  // info added 5 minutes later goes out under the toggled U; after 10 minutes the record is gone
  // and the name starts over from newServiceUuid.
  rec.adinfos.erase(adinfo.Ad.Id);
  if (rec.adinfos.empty()) {
    // Kept a while, so that a new advertisement continues the alternation.
    rec.expiry = now(clock_).Add(kGracePeriod);
    return;
  }
  rec.uuid = toggledUuid(rec.uuid);
  if (base::Error err = publishLocked(rec)) {
    ctx_->Errorf("ble: publishing %v failed: %v", adinfo.Ad.InterfaceName, err);
    rec.expiry = now(clock_).Add(kGracePeriod);
  }
}

void advertiser::gcLocked() {
  base::Time t = now(clock_);
  std::erase_if(adRecords_, [&](const auto& kv) {
    const base::Time& e = kv.second.expiry;
    // A zero expiry marks a record in use. An expiry equal to t already counts as past.
    return !e.IsZero() && !(t < e);
  });
}

// What the scans of this process look for, and the sightings not yet lost.
class scanner : public ScanHandler, public std::enable_shared_from_this<scanner> {
 public:
  scanner(y42::context::Ptr ctx, std::shared_ptr<Driver> driver, base::Duration ttl,
          base::Clock* clock)
      : ctx_(std::move(ctx)), driver_(std::move(driver)), ttl_(ttl), clock_(clock) {}

  void start();
  AdInfoQueue addListener(const std::string& interfaceName) EXCLUDES(mu_);
  void removeListener(const std::string& interfaceName, const AdInfoQueue& q) EXCLUDES(mu_);
  void OnDiscovered(const std::string& uuid, const Characteristics& cs, int rssi) override
      EXCLUDES(mu_);
  void shutdown();

 private:
  // What is remembered of a sighting: the name routes its Lost info to the right listeners, and
  // the expiry moves forward each time the id is seen.
  struct scanRecord {
    std::string interfaceName;
    base::Time expiry;
  };

  void scanLoop();
  void gcLoop();
  void gc() EXCLUDES(mu_);
  // Hands rec to every listener of its interface and then to those of
  // every interface; false when done closed meanwhile.
  bool deliverLocked(const std::string& interfaceName, const std::shared_ptr<AdInfo>& rec)
      REQUIRES(mu_);

  const y42::context::Ptr ctx_;
  const std::shared_ptr<Driver> driver_;
  const base::Duration ttl_;
  base::Clock* const clock_;
  const base::Chan<bool> rescan_{1};  // one pending notice at most
  const base::Chan<bool> gcNeeded_{1};
  const base::SignalPtr done_ = base::NewSignal();
  base::Task loop_, gcTask_;

  // Held while records are delivered (which may wait), never while the
  // driver's scan starts or stops.
  base::Mutex mu_;
  // Keyed by interface name, with "" for scans of every interface. A name without queues is
  // erased, because scanLoop reads an empty map as nobody listening.
  std::map<std::string, std::vector<AdInfoQueue>> listeners_ GUARDED_BY(mu_);
  std::map<AdId, scanRecord> scanRecords_ GUARDED_BY(mu_);
};

// Separate from the constructor because shared_from_this needs an owning shared_ptr to exist
// already. Each task holds a reference to the scanner until shutdown ends it.
void scanner::start() {
  loop_ = base::Go("ble-scan", [self = shared_from_this()] { self->scanLoop(); });
  gcTask_ = base::Go("ble-scan-gc", [self = shared_from_this()] { self->gcLoop(); });
}

AdInfoQueue scanner::addListener(const std::string& interfaceName) {
  AdInfoQueue q(kListenerCapacity);
  {
    base::MutexLock l(&mu_);
    listeners_[interfaceName].push_back(q);
  }
  // If a notice is already pending this one is dropped without loss: the loop reads listeners_
  // only after taking the notice, and so sees this change too.
  rescan_.TrySend(true);
  return q;
}

// Nobody else reads q by the time this is called. Without the drain, a delivery stuck on the full
// queue would keep mu_, and the removal below could not get the lock.
void scanner::removeListener(const std::string& interfaceName, const AdInfoQueue& q) {
  // A delivery waiting on this queue (holding mu_) completes into the drain.
  base::Task drain = base::Go("ble-drain", [q] {
    while (q.Recv()) {
    }
  });
  {
    base::MutexLock l(&mu_);
    auto it = listeners_.find(interfaceName);
    if (it != listeners_.end()) {
      auto& qs = it->second;
      for (size_t i = 0; i < qs.size(); ++i) {
        if (qs[i] == q) {
          // The last queue fills the gap; the order of listeners carries no meaning.
          qs[i] = qs.back();
          qs.pop_back();
          break;
        }
      }
      if (qs.empty()) listeners_.erase(it);
    }
  }
  rescan_.TrySend(true);
  // Closed only once it is out of listeners_, so no delivery can pick it up afterwards. Closing
  // also ends the drain's loop, which the join below waits for.
  q.Close();
  if (drain.started()) {
    drain.Join();
  }
}

bool scanner::deliverLocked(const std::string& interfaceName, const std::shared_ptr<AdInfo>& rec) {
  auto deliverTo = [&](const std::string& name) REQUIRES(mu_) {
    auto it = listeners_.find(name);
    if (it == listeners_.end()) return true;
    for (const AdInfoQueue& q : it->second) {
      bool stopped = false;
      // Waits while the queue is full, with mu_ held. The done_ case is the way out at shutdown,
      // when a reader may no longer come.
      base::Select().Send(q, rec).OnSignal(done_, [&] { stopped = true; }).Run();
      if (stopped) return false;
    }
    return true;
  };
  if (!deliverTo(interfaceName)) return false;
  // An info for "vA" goes to the "vA" listeners and then to the "" ones. One without a name has
  // already reached the "" listeners above, and a second round would deliver it twice.
  if (!interfaceName.empty() && !deliverTo("")) return false;
  return true;
}

void scanner::scanLoop() {
  bool scanning = false;
  base::Timer refresh;
  // A nil channel is never ready, so the timer case stays off until a scan has been attempted.
  base::Chan<base::Time> refreshC = base::Chan<base::Time>::Nil();
  // With the default TTL of 90 seconds the scan restarts every 45, and each restart asks for a gc
  // pass. A record last seen at 0 seconds survives a pass at 45 and is reported lost by the first
  // pass at 90 or later.
  const base::Duration refreshInterval = ttl_ / 2;
  for (;;) {
    bool stop = false;
    base::Select()
        .Recv(refreshC, [](std::optional<base::Time>) {})
        .Recv(rescan_, [](std::optional<bool>) {})
        .OnSignal(done_, [&] { stop = true; })
        .Run();
    if (stop) break;
    // The old timer goes together with its channel, so a tick it has already sent cannot cause
    // another restart.
    refresh.Stop();
    refreshC = base::Chan<base::Time>::Nil();
    if (scanning) {
      // Called without mu_, so an OnDiscovered still running can take the lock and finish.
      driver_->StopScan();
      scanning = false;
    }
    std::vector<std::string> uuids;
    {
      base::MutexLock l(&mu_);
      if (listeners_.empty()) {
        // No one listens: sightings are forgotten without lost reports.
        scanRecords_.clear();
      } else if (!listeners_.contains("")) {
        // An advertiser may be at either UUID of its alternation, so each name adds two: "vA" and
        // "vB" give four. When a "" listener exists the list stays empty, as naming services would
        // shut out the other interfaces.
        for (const auto& [name, qs] : listeners_) {
          Uuid u = newServiceUuid(name);
          uuids.push_back(u.String());
          uuids.push_back(toggledUuid(u).String());
        }
      }
      // No timer is set on this path, so the loop sleeps until a listener is added or the scanner
      // shuts down.
      if (listeners_.empty()) continue;
    }
    if (base::Error err =
            driver_->StartScan(uuids, baseUuid(), std::string(kMaskUuid), shared_from_this())) {
      ctx_->Errorf("ble: starting the scan failed: %v", err);
    } else {
      scanning = true;
    }
    gcNeeded_.TrySend(true);
    // Set after a failed start as well, which makes the next tick a retry.
    refresh = base::NewTimer(refreshInterval, clock_);
    refreshC = refresh.C();
  }
  refresh.Stop();
  if (scanning) driver_->StopScan();
}

void scanner::gcLoop() {
  for (;;) {
    bool stop = false;
    base::Select()
        .Recv(gcNeeded_, [](std::optional<bool>) {})
        .OnSignal(done_, [&] { stop = true; })
        .Run();
    if (stop) return;
    gc();
  }
}

void scanner::gc() {
  base::MutexLock l(&mu_);
  base::Time t = now(clock_);
  for (auto it = scanRecords_.begin(); it != scanRecords_.end();) {
    if (t < it->second.expiry) {
      ++it;
      continue;
    }
    auto lost = std::make_shared<AdInfo>();
    lost->Ad.Id = it->first;
    lost->Lost = true;
    // Name and id are taken before the erase destroys the record. The iterator stays valid through
    // a waiting delivery because mu_ is held throughout.
    std::string name = std::move(it->second.interfaceName);
    it = scanRecords_.erase(it);
    // False means shutdown, and the remaining records need no report.
    if (!deliverLocked(name, lost)) return;
  }
}

void scanner::OnDiscovered(const std::string&, const Characteristics& cs, int) {
  for (const std::string& encoded : unpackFromCharacteristics(cs)) {
    auto adinfo = decodeAdInfo(encoded);
    if (!adinfo.ok()) {
      ctx_->Errorf("ble: an advertisement does not decode: %v", adinfo.error());
      // One undecodable entry does not cost the others in the same service.
      continue;
    }
    const std::shared_ptr<AdInfo>& rec = *adinfo;
    base::MutexLock l(&mu_);
    // Renewed for repeats too, although scanTask will not forward them. Recording and delivering
    // under one lock keeps gc from slipping a Lost info in between.
    scanRecords_[rec->Ad.Id] = scanRecord{rec->Ad.InterfaceName, now(clock_).Add(ttl_)};
    if (!deliverLocked(rec->Ad.InterfaceName, rec)) return;
  }
}

void scanner::shutdown() {
  // Ends both loops and releases a delivery waiting on a full queue; otherwise the joins could
  // hang. The joinable checks let the destructor come through here again after Close.
  done_->Close();
  if (loop_.joinable()) loop_.Join();
  if (gcTask_.joinable()) gcTask_.Join();
}

base::Mutex statMu;
// Gives each plugin of the process its own stats name: the first gets discovery/ble/driver/0, the
// next discovery/ble/driver/1.
int64_t statIdx GUARDED_BY(statMu) = 0;

class plugin : public Plugin {
 public:
  plugin(const y42::context::Ptr& ctx, std::shared_ptr<Driver> driver, base::Duration ttl,
         base::Clock* clock)
      : adv_(std::make_shared<advertiser>(ctx, driver, clock)),
        scanner_(std::make_shared<scanner>(ctx, driver, ttl, clock)) {
    {
      base::MutexLock l(&statMu);
      statName_ = base::Sprintf("discovery/ble/driver/%d", statIdx++);
    }
    // The closure shares ownership of the driver, which therefore lives at least until the
    // destructor deletes the entry.
    stats::NewStringFunc(statName_, [driver] { return driver->DebugString(); });
    scanner_->start();
  }
  ~plugin() override {
    Close();
    (void)stats::Delete(statName_);
  }

  base::Error Advertise(const y42::context::Ptr& ctx, std::shared_ptr<const AdInfo> adinfo,
                        DoneFunc done) override {
    // A refused advertisement is not advertised: done is not called.
    if (base::Error err = adv_->addAd(*adinfo)) return err;
    if (base::Error err = adStopper_.Add(
            [adv = adv_, adinfo, done = std::move(done)] {
              // The service is changed before done runs, so done means the info is no longer
              // published.
              adv->removeAd(*adinfo);
              done();
            },
            ctx->Done())) {
      // No trigger will withdraw the info, so it is taken back here, and done is not called.
      adv_->removeAd(*adinfo);
      return err;
    }
    return {};
  }

  base::Error Scan(const y42::context::Ptr& ctx, const std::string& interfaceName, AdInfoQueue out,
                   DoneFunc done) override {
    // Listening before returning: what is found from now on reaches the scan.
    AdInfoQueue q = scanner_->addListener(interfaceName);
    // The order inside the task matters: forwarding ends, the listener goes, and done comes last,
    // because the core may close out after it.
    if (base::Error err = adStopper_.Go(
            "ble-scan-task", [sc = scanner_, ctx, interfaceName, q, out, done = std::move(done)] {
              scanTask(ctx, q, out);
              sc->removeListener(interfaceName, q);
              done();
            })) {
      // Without a task nobody would read q, and deliveries would block once it filled up.
      scanner_->removeListener(interfaceName, q);
      return err;
    }
    return {};
  }

  void Close() override {
    // Comes first so that a delivery holding the scanner's lock gives up, and the scan tasks can
    // then remove their listeners and be joined.
    scanner_->shutdown();
    // Every advertisement and scan has ended: their tasks are joined here.
    adStopper_.Stop();
  }

 private:
  // Forwards what the listener q gets until ctx ends, each sighting once.
  static void scanTask(const y42::context::Ptr& ctx, const AdInfoQueue& q, const AdInfoQueue& out) {
    // The record last accepted for each id, against which repeats are judged.
    std::map<AdId, std::shared_ptr<AdInfo>> last;
    const base::SignalPtr ctxDone = ctx->Done();
    for (;;) {
      std::shared_ptr<AdInfo> rec;
      bool stop = false;
      base::Select()
          .Recv(q,
                [&](std::optional<std::shared_ptr<AdInfo>> r) {
                  if (r)
                    rec = std::move(*r);
                  else
                    stop = true;
                })
          .OnSignal(ctxDone, [&] { stop = true; })
          .Run();
      if (stop) break;
      if (rec->Lost) {
        // Forgetting the id lets a later sighting through even with an unchanged Hash. The Lost
        // info itself is forwarded whether or not the id was known here.
        last.erase(rec->Ad.Id);
      } else {
        // A record passes only if its content differs and it is newer. After one stamped 200, a
        // different one stamped 150 is stale and dropped, and so is one stamped 201 with the same
        // Hash.
        auto it = last.find(rec->Ad.Id);
        if (it != last.end() &&
            (it->second->Hash == rec->Hash || it->second->TimestampNs >= rec->TimestampNs)) {
          continue;
        }
        last[rec->Ad.Id] = rec;
      }
      // Every receiver gets a record of its own.
      bool sent = true;
      base::Select()
          .Send(out, std::make_shared<AdInfo>(*rec))
          .OnSignal(ctxDone, [&] { sent = false; })
          .Run();
      if (!sent) break;
    }
  }

  const std::shared_ptr<advertiser> adv_;
  const std::shared_ptr<scanner> scanner_;
  // Stops each advertisement when its context ends, and runs each scan's
  // task: the plugin's threads but the scanner's own, each joined as it
  // ends; Close joins the rest.
  Trigger adStopper_;
  std::string statName_;
};

}  // namespace

base::Result<std::shared_ptr<Plugin>> New(const y42::context::Ptr& ctx, const std::string& host) {
  return newWithTTL(ctx, host, kDefaultTTL);
}

base::Result<std::shared_ptr<Plugin>> newWithTTL(const y42::context::Ptr& ctx,
                                                 const std::string& host, base::Duration ttl) {
  auto driver = driverFactory()(ctx, host);
  if (!driver.ok()) return driver.error();
  return internal::newWithDriver(ctx, std::move(*driver), ttl, nullptr);
}

namespace internal {

// The clock is kept as a plain pointer by both the advertiser and the scanner, so it must outlive
// the plugin.
std::shared_ptr<Plugin> newWithDriver(const y42::context::Ptr& ctx, std::shared_ptr<Driver> driver,
                                      base::Duration ttl, base::Clock* clock) {
  return std::make_shared<plugin>(ctx, std::move(driver), ttl, clock);
}

}  // namespace internal
}  // namespace x::ref::lib::discovery::plugins::ble
