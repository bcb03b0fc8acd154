#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

#include "x/ref/lib/discovery/directory.h"
#include "x/ref/lib/discovery/discovery.h"
#include "x/ref/lib/discovery/encryption.h"
#include "x/ref/lib/discovery/validate.h"
#include "y42/naming/endpoint.h"
#include "y42/naming/naming.h"
#include "y42/root.h"

namespace x::ref::lib::discovery {

namespace internal {

namespace security = ::y42::security;

base::Result<base::SignalPtr> idiscovery::advertise(
    const context::Ptr& ctx, sessionId session, ydisc::Advertisement* ad,
    const std::vector<security::BlessingPattern>& visibility) {
  if (!ad->Id.IsValid()) {
    base::Result<ydisc::AdId> id = ydisc::NewAdId();
    if (!id.ok()) return id.error();
    ad->Id = *id;
  }
  if (base::Error err = validateAd(*ad)) return NewErrBadAdvertisement(ctx, err);

  AdInfo adinfo;
  adinfo.Ad = *ad;
  if (base::Error err = encrypt(ctx, &adinfo, visibility)) return err;
  hashAd(&adinfo);
  adinfo.TimestampNs = newAdTimestampNs();

  auto task = addTask(ctx);
  if (!task.ok()) return task.error();
  auto [tctx, cancel] = *task;
  const ydisc::AdId id = adinfo.Ad.Id;
  if (!addAd(id, session)) {
    cancel();
    removeTask(tctx);
    return NewErrAlreadyBeingAdvertised(ctx, id);
  }

  auto sub = std::make_shared<adSubtask>();
  sub->parent = tctx;
  {
    base::MutexLock l(&adMu_);
    adSubtasks_[id] = sub;
  }

  base::SignalPtr done = base::NewSignal();
  // Runs as a task of the trigger, which shutdown joins before the
  // instance goes: the plain pointer serves, and holds nothing alive.
  auto stop = [this, id, tctx = tctx, done] {
    stopAdvertising(id);
    dirServer_->unpublish(id);
    removeAd(id);
    removeTask(tctx);
    done->Close();
  };

  base::Error err;
  {
    base::MutexLock l(&sub->mu);
    // Published before any plugin sees it, so that an address change of
    // the directory cannot miss an advertisement that is starting.
    std::shared_ptr<const AdInfo> published = dirServer_->publish(std::move(adinfo));
    base::Result<stopFunc> s = startAdvertising(tctx, published);
    if (s.ok()) {
      sub->stop = std::move(*s);
    } else {
      err = s.error();
    }
  }
  if (!err) err = adStopTrigger_->Add(stop, context::Done(tctx));
  if (err) {
    cancel();
    stop();
    return err;
  }
  return done;
}

int64_t idiscovery::newAdTimestampNs() {
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  base::MutexLock l(&adMu_);
  if (adTimestampNs_ >= now) now = adTimestampNs_ + 1;
  adTimestampNs_ = now;
  return now;
}

bool idiscovery::addAd(const ydisc::AdId& id, sessionId session) {
  base::MutexLock l(&adMu_);
  return adSessions_.emplace(id, session).second;
}

void idiscovery::removeAd(const ydisc::AdId& id) {
  base::MutexLock l(&adMu_);
  adSessions_.erase(id);
}

sessionId idiscovery::getAdSession(const ydisc::AdId& id) {
  base::MutexLock l(&adMu_);
  auto it = adSessions_.find(id);
  return it == adSessions_.end() ? 0 : it->second;
}

base::Result<stopFunc> idiscovery::startAdvertising(const context::Ptr& ctx,
                                                    std::shared_ptr<const AdInfo> adinfo) {
  auto [pctx, cancel] = context::WithCancel(ctx);
  auto wg = std::make_shared<base::WaitGroup>();
  stopFunc stop = [cancel = cancel, wg] {
    cancel();
    wg->Wait();
  };
  for (const auto& p : plugins_) {
    wg->Add(1);
    // Counts once, however often it is called: a plugin that refuses an
    // advertisement owes no done call, and one that makes it anyway, or
    // makes two, must not end the process.
    auto once = std::make_shared<std::atomic<bool>>(false);
    DoneFunc done = [wg, once] {
      if (!once->exchange(true)) wg->Done();
    };
    if (base::Error err = p->Advertise(pctx, adinfo, done)) {
      done();
      // The plugins already started stop before the error is returned, so
      // that nothing of the advertisement outlives its refusal.
      stop();
      return err;
    }
  }
  return stop;
}

void idiscovery::stopAdvertising(const ydisc::AdId& id) {
  std::shared_ptr<adSubtask> sub;
  {
    base::MutexLock l(&adMu_);
    auto it = adSubtasks_.find(id);
    if (it == adSubtasks_.end()) return;
    sub = std::move(it->second);
    adSubtasks_.erase(it);
  }
  base::MutexLock l(&sub->mu);
  if (sub->stop) {
    sub->stop();
    sub->stop = nullptr;
  }
}

void idiscovery::updateAdvertising(std::shared_ptr<const AdInfo> adinfo) {
  std::shared_ptr<adSubtask> sub;
  {
    base::MutexLock l(&adMu_);
    auto it = adSubtasks_.find(adinfo->Ad.Id);
    if (it == adSubtasks_.end()) return;
    sub = it->second;
  }
  base::Error err;
  {
    base::MutexLock l(&sub->mu);
    if (!sub->stop) return;
    sub->stop();
    base::Result<stopFunc> s = startAdvertising(sub->parent, std::move(adinfo));
    if (s.ok()) {
      sub->stop = std::move(*s);
      return;
    }
    sub->stop = nullptr;
    err = s.error();
  }
  sub->parent->Errorf("discovery: restarting an advertisement failed: %v", err);
  // Outside sub->mu: cancelling runs the context's close callbacks on this
  // thread, and the advertisement's stop, wherever it runs, takes sub->mu.
  cancelTask(sub->parent);
}

}  // namespace internal

namespace {

namespace yrpc = ::y42::rpc;

base::Result<std::function<void()>> advertiseServer(
    const context::Ptr& ctx, const std::shared_ptr<ydisc::T>& d, ydisc::Advertisement* ad,
    const std::vector<std::string>& names, const std::string& suffix,
    const std::vector<::y42::security::BlessingPattern>& visibility) {
  ad->Addresses.clear();
  for (const std::string& n : names)
    ad->Addresses.push_back(::y42::naming::JoinAddressName(n, suffix));
  auto [cctx, cancel] = context::WithCancel(ctx);
  base::Result<base::SignalPtr> done = d->Advertise(cctx, ad, visibility);
  if (!done.ok()) {
    cancel();
    return done.error();
  }
  return std::function<void()>([cancel = cancel, done = *done] {
    cancel();
    done->Wait();
  });
}

}  // namespace

base::Result<base::SignalPtr> AdvertiseServer(
    const context::Ptr& ctx, std::shared_ptr<ydisc::T> d, std::shared_ptr<yrpc::Server> server,
    const std::string& suffix, ydisc::Advertisement* ad,
    const std::vector<::y42::security::BlessingPattern>& visibility) {
  // The caller owns the record and keeps it until done closes.
  return AdvertiseServer(ctx, std::move(d), std::move(server), suffix,
                         std::shared_ptr<ydisc::Advertisement>(std::shared_ptr<void>(), ad),
                         visibility);
}

base::Result<base::SignalPtr> AdvertiseServer(
    const context::Ptr& ctx, std::shared_ptr<ydisc::T> d, std::shared_ptr<yrpc::Server> server,
    const std::string& suffix, std::shared_ptr<ydisc::Advertisement> ad,
    const std::vector<::y42::security::BlessingPattern>& visibility) {
  if (!d) {
    base::Result<std::shared_ptr<ydisc::T>> nd = ::y42::NewDiscovery(ctx);
    if (!nd.ok()) return nd.error();
    d = *nd;
  }
  yrpc::ServerStatus status = server->Status();
  std::vector<std::string> current = sortedNames(status.Endpoints);
  base::Result<std::function<void()>> stop =
      advertiseServer(ctx, d, ad.get(), current, suffix, visibility);
  if (!stop.ok()) return stop.error();
  base::SignalPtr done = base::NewSignal();
  base::Task t =
      base::Go("discovery-adserver", [ctx, d, server, suffix, ad, visibility, done, current,
                                      dirty = status.Dirty, stop = *stop]() mutable {
        while (std::optional<std::vector<std::string>> next =
                   internal::nextEndpointNames(ctx, *server, current, &dirty)) {
          // The old advertisement must be gone before its id is used again.
          stop();
          stop = nullptr;
          base::Result<std::function<void()>> s =
              advertiseServer(ctx, d, ad.get(), *next, suffix, visibility);
          if (!s.ok()) {
            ctx->Errorf("discovery: re-advertising the server failed: %v", s.error());
            break;
          }
          stop = std::move(*s);
          current = std::move(*next);
        }
        // A stopped server is advertised no more; done closes after the
        // advertisement's own.
        if (stop) stop();
        done->Close();
      });
  if (!t.started()) {
    (*stop)();
    return t.err();
  }
  t.Detach();
  return done;
}

}  // namespace x::ref::lib::discovery
