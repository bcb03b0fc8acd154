/*
 * Announces advertisements through a multicast DNS responder and turns the service instances that
 * scans watch back into advertisement records. An advertisement is added under two service names
 * and handed to a trigger, which withdraws both when its context ends. A scan runs as a task of
 * the same trigger: it subscribes, watches the service, sends what it decodes to the caller's
 * queue and unsubscribes at the end. Scans of one service share a counted subscription under one
 * mutex. A separate watcher has the responder rescan its interfaces after network changes, and
 * Close ends these tasks before it stops the responder.
 */
#include "x/ref/lib/discovery/plugins/mdns/mdns.h"

#include <map>
#include <optional>
#include <utility>

#include "base/fmt.h"
#include "base/go.h"
#include "base/mutex.h"
#include "base/select.h"
#include "base/signal.h"
#include "base/thread_annotations.h"
#include "x/lib/netconfig/netconfig.h"
#include "x/ref/lib/discovery/plugins/mdns/encoding.h"
#include "x/ref/lib/discovery/trigger.h"
#include "x/ref/lib/discovery/types.h"
#include "y42/context/context.h"

namespace x::ref::lib::discovery::plugins::mdns {

namespace {

// Serves both as the timer of a running scan and as the age a subscription must pass before it is
// asked for again.
constexpr base::Duration kSubscriptionRefreshTime = 15 * base::Second;

// Forwards to the real responder, so that the plugin depends on the Responder interface alone and
// can run over another implementation.
class mdnsResponder : public internal::Responder {
 public:
  explicit mdnsResponder(std::shared_ptr<mdnssd::MDNS> m) : m_(std::move(m)) {}
  base::Error AddService(const std::string& service, const std::string& host, uint16_t port,
                         std::vector<std::string> txt) override {
    return m_->AddService(service, host, port, std::move(txt));
  }
  base::Error RemoveService(const std::string& service, const std::string& host, uint16_t port,
                            std::vector<std::string> txt) override {
    return m_->RemoveService(service, host, port, std::move(txt));
  }
  void SubscribeToService(const std::string& service) override { m_->SubscribeToService(service); }
  void UnsubscribeFromService(const std::string& service) override {
    m_->UnsubscribeFromService(service);
  }
  std::pair<base::Chan<mdnssd::ServiceInstance>, std::function<void()>> ServiceMemberWatch(
      const std::string& service) override {
    return m_->ServiceMemberWatch(service);
  }
  base::Result<std::string> ScanInterfaces() override { return m_->ScanInterfaces(); }
  void Stop() override { m_->Stop(); }

 private:
  const std::shared_ptr<mdnssd::MDNS> m_;
};

class plugin : public Plugin {
 public:
  // The pause after a subscription is 5 ms on loopback and 50 ms otherwise. No task starts here;
  // that is left to start().
  plugin(y42::context::Ptr ctx, std::shared_ptr<internal::Responder> responder, bool loopback)
      : ctx_(std::move(ctx)),
        mdns_(std::move(responder)),
        subscriptionWaitTime_(loopback ? 5 * base::Millisecond : 50 * base::Millisecond) {}
  // Close runs again here when the owner has already called it, hence its joinable() check on the
  // watcher.
  ~plugin() override { Close(); }

  // A watcher that fails to start is only logged: the plugin still advertises and scans, but does
  // not rescan interfaces when the network changes.
  void start() {
    watcher_ = base::Go("mdns-netconfig", [this] { watchNetConfig(); });
    if (!watcher_.started()) {
      ctx_->Errorf("mdns: no network watcher: %v", watcher_.err());
    }
  }

  base::Error Advertise(const y42::context::Ptr& ctx, std::shared_ptr<const AdInfo> adinfo,
                        DoneFunc done) override {
    std::string serviceName = interfaceNameToServiceName(adinfo->Ad.InterfaceName);
    std::string hostName = encodeAdId(adinfo->Ad.Id);
    // A refused advertisement is not advertised: done is not called.
    auto txt = newTxtRecords(*adinfo);
    // Records that cannot be built, such as ones that are too large, end the call before anything
    // is announced.
    if (!txt.ok()) return txt.error();
    if (base::Error err = mdns_->AddService(serviceName, hostName, 0, *txt)) return err;
    const std::string generic(kY42ServiceName);
    // Not advertised means not announced anywhere: no owner would withdraw
    // an announcement left behind.
    auto withdraw = [m = mdns_, serviceName, generic, hostName, txt = *txt] {
      (void)m->RemoveService(serviceName, hostName, 0, txt);
      (void)m->RemoveService(generic, hostName, 0, txt);
    };
    if (base::Error err = mdns_->AddService(generic, hostName, 0, *txt)) {
      (void)mdns_->RemoveService(serviceName, hostName, 0, *txt);
      return err;
    }
    if (base::Error err = adStopper_.Add(
            [withdraw, done = std::move(done)] {
              // Withdrawing comes before done, so whoever waits for done finds both announcements
              // already removed.
              withdraw();
              done();
            },
            ctx->Done())) {
      withdraw();
      return err;
    }
    return {};
  }

  base::Error Scan(const y42::context::Ptr& ctx, const std::string& interfaceName, AdInfoQueue out,
                   DoneFunc done) override {
    std::string serviceName = interfaceName.empty() ? std::string(kY42ServiceName)
                                                    : interfaceNameToServiceName(interfaceName);
    // Close joins the task before the plugin goes: the plain pointer serves.
    return adStopper_.Go("mdns-scan", [this, ctx, serviceName, out, done = std::move(done)] {
      // The subscription is given back inside scanTask, so done reports a scan that holds nothing
      // any more.
      scanTask(ctx, serviceName, out);
      done();
    });
  }

  void Close() override {
    // Closing the signal first wakes the watcher, which would otherwise sleep until the next
    // network change, and cuts short a refresh pause that a scan may be in. The responder stops
    // last because ending advertisements and scans still call it.
    closed_->Close();
    if (watcher_.joinable()) watcher_.Join();
    // Every advertisement and scan has ended: their tasks are joined here.
    adStopper_.Stop();
    // The responder is the plugin's own: its sockets and tasks end here.
    mdns_->Stop();
  }

 private:
  struct subscription {
    int count = 0;
    base::Time lastSubscription;
  };

  void scanTask(const y42::context::Ptr& ctx, const std::string& serviceName,
                const AdInfoQueue& out) {
    // Subscribing comes before the watch, so the answers that arrive during the pause are there
    // when the watch starts.
    subscribeToService(serviceName);
    auto [watch, stopWatch] = mdns_->ServiceMemberWatch(serviceName);
    const base::SignalPtr ctxDone = ctx->Done();
    for (bool running = true; running;) {
      base::Select()
          .Recv(watch,
                [&](std::optional<mdnssd::ServiceInstance> inst) {
                  if (!inst) {
                    running = false;  // the responder stopped
                    return;
                  }
                  // A record that does not decode is logged and dropped; the scan goes on with the
                  // next instance.
                  auto adinfo = newAdInfo(*inst);
                  if (!adinfo.ok()) {
                    ctx->Errorf("mdns: %v", adinfo.error());
                    return;
                  }
                  // The consumer may be slow and its queue full, so the send also waits on the
                  // context. A plain send could keep a cancelled scan from ending.
                  base::Select()
                      .Send(out, std::move(*adinfo))
                      .OnSignal(ctxDone, [&] { running = false; })
                      .Run();
                })
          .After(kSubscriptionRefreshTime, [&] { refreshSubscription(serviceName); })
          .OnSignal(ctxDone, [&] { running = false; })
          .Run();
    }
    stopWatch();
    // Reads until the watch channel closes, dropping the instances still on their way.
    while (watch.Recv()) {
    }
    unsubscribeFromService(serviceName);
  }

  // Counts the scan in, then refreshes. The inner block releases the mutex first, because
  // refreshSubscription takes it itself. With two scans starting together, the first subscribes
  // and the second waits out the pause, then finds a recent time and returns.
  void subscribeToService(const std::string& service) EXCLUDES(subscriptionMu_) {
    {
      base::MutexLock l(&subscriptionMu_);
      subscription_[service].count++;
    }
    refreshSubscription(service);
  }

  void unsubscribeFromService(const std::string& service) EXCLUDES(subscriptionMu_) {
    base::MutexLock l(&subscriptionMu_);
    auto it = subscription_.find(service);
    if (it == subscription_.end()) return;
    // With two scans the first to end takes the count from 2 to 1 and leaves the subscription; the
    // second takes it to 0. Erasing the entry also forgets its time, so a later scan subscribes at
    // once.
    if (--it->second.count > 0) return;
    subscription_.erase(it);
    mdns_->UnsubscribeFromService(service);
  }

  void refreshSubscription(const std::string& service) EXCLUDES(subscriptionMu_) {
    base::MutexLock l(&subscriptionMu_);
    auto it = subscription_.find(service);
    if (it == subscription_.end()) return;
    base::Time now = base::Now();
    // A zero time marks a new entry, which subscribes immediately. Otherwise the age must exceed
    // 15 s: after a subscription at 100 s, a call at 110 s or at exactly 115 s returns, and one
    // just after 115 s asks again.
    if (!it->second.lastSubscription.IsZero() &&
        !(it->second.lastSubscription.Add(kSubscriptionRefreshTime).Before(now))) {
      return;
    }
    mdns_->SubscribeToService(service);
    // Answers to the subscription's questions settle before the watch reads
    // the cache; Close does not wait for the pause.
    closed_->WaitFor(subscriptionWaitTime_);
    // Taken after the pause, so the pause does not count towards the subscription's age.
    it->second.lastSubscription = base::Now();
  }

  // Ends when the plugin closes or when no change signal can be had. A failed rescan is only
  // logged, and the loop waits for the next change.
  void watchNetConfig() {
    for (;;) {
      auto change = x::lib::netconfig::NotifyChange();
      if (!change.ok()) {
        ctx_->Errorf("mdns: no network change notification: %v", change.error());
        return;
      }
      bool stop = false;
      base::Select().OnSignal(*change).OnSignal(closed_, [&] { stop = true; }).Run();
      if (stop) return;
      if (auto r = mdns_->ScanInterfaces(); !r.ok()) {
        ctx_->Errorf("mdns: rescanning interfaces: %v", r.error());
      }
    }
  }

  const y42::context::Ptr ctx_;
  const std::shared_ptr<internal::Responder> mdns_;
  const base::Duration subscriptionWaitTime_;
  // Wakes the network watcher and any refresh pause; the plugin ends by this signal, not by the
  // end of ctx_.
  const base::SignalPtr closed_ = base::NewSignal();
  // Stops each advertisement when its context ends, and runs each scan's
  // task, each joined as it ends; Close joins the rest.
  Trigger adStopper_;
  base::Task watcher_;

  // Serialises every subscription change and refresh, the pause included,
  // so two scans of one service starting together subscribe once.
  base::Mutex subscriptionMu_;
  std::map<std::string, subscription> subscription_ GUARDED_BY(subscriptionMu_);
};

}  // namespace

base::Result<std::shared_ptr<Plugin>> New(const y42::context::Ptr& ctx, const std::string& host) {
  return newWithLoopback(ctx, host, 0, false);
}

base::Result<std::shared_ptr<Plugin>> newWithLoopback(const y42::context::Ptr& ctx,
                                                      const std::string& host, int port,
                                                      bool loopback) {
  std::string h = host;
  if (h.empty()) {
    h = "y42()";
  } else if (h == "localhost") {
    h += "()";
  }
  std::string v4, v6;
  if (port > 0) {
    v4 = base::Sprintf("224.0.0.251:%d", port);
    v6 = base::Sprintf("[FF02::FB]:%d", port);
  }
  auto m = mdnssd::NewMDNS(h, v4, v6, loopback, 0);
  if (!m.ok()) {
    // A name already ending in "()" has no other form to try, so its error is final. "alpha" gets
    // a second attempt as "alpha()".
    if (h.size() >= 2 && h.compare(h.size() - 2, 2, "()") == 0) return m.error();
    // The name is taken: the responder completes "()" with the hardware
    // address, on the same group addresses.
    m = mdnssd::NewMDNS(h + "()", v4, v6, loopback, 0);
    if (!m.ok()) return m.error();
  }
  return internal::newWithResponder(ctx, internal::wrapResponder(std::move(*m)), loopback);
}

namespace internal {

std::shared_ptr<Responder> wrapResponder(std::shared_ptr<mdnssd::MDNS> m) {
  return std::make_shared<mdnsResponder>(std::move(m));
}

std::shared_ptr<Plugin> newWithResponder(const y42::context::Ptr& ctx,
                                         std::shared_ptr<Responder> responder, bool loopback) {
  auto p = std::make_shared<plugin>(ctx, std::move(responder), loopback);
  // Started only once the object is fully built, since the watcher task uses its members.
  p->start();
  return p;
}

}  // namespace internal
}  // namespace x::ref::lib::discovery::plugins::mdns
