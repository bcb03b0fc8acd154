#include "x/ref/lib/discovery/scan.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "base/go.h"
#include "base/select.h"
#include "base/waitgroup.h"
#include "x/ref/lib/discovery/directory.h"
#include "x/ref/lib/discovery/discovery.h"
#include "x/ref/lib/discovery/encryption.h"
#include "x/ref/lib/discovery/query.h"
#include "x/ref/lib/discovery/trigger.h"
#include "y42/naming/endpoint.h"
#include "y42/naming/naming.h"

namespace x::ref::lib::discovery::internal {

namespace {

// Room in a scan's queues.
constexpr size_t kQueueRoom = 10;

// Starts fn in a task of its own, which nobody joins: an attachment's
// fetch belongs to its caller, whom its queue tells of its end. Without a
// thread, runs it here.
void goOrRun(const char* name, std::function<void()> fn) {
  base::Task t = base::Go(name, fn);
  if (t.started()) {
    t.Detach();
  } else {
    fn();
  }
}

// Sends v on ch unless ctx ends first; false when it ended.
template <typename T>
bool sendOrDone(const base::Chan<T>& ch, T v, const context::Ptr& ctx) {
  // Without waiting while there is room: a busy scan spares a select.
  if (ch.TrySend(v)) return true;
  bool sent = false;
  base::Select()
      .Send(ch, std::move(v), [&](bool ok) { sent = ok; })
      .OnSignal(context::Done(ctx))
      .Run();
  return sent;
}

// Looks a not-ready advertisement up in its advertiser's directory, one
// round of its addresses (directory.h), and queues the whole info for the
// scan's loop; true when the round failed without reaching the directory
// and another is left to try. The answer must be the advertisement asked
// for, whole or for its attachments: another id, a lost notice or one more
// id to look up would let a directory speak for advertisements it was not
// asked about, or keep a task looking up forever.
bool fetchAd(const context::Ptr& tctx, const std::vector<std::string>& dirAddrs,
             const std::string& heardFrom, const ydisc::AdId& id, size_t round,
             const AdInfoQueue& scanCh) {
  bool more = false;
  base::Result<AdInfo> got = dirClient(dirAddrs, heardFrom).LookupRound(tctx, id, round, &more);
  if (!got.ok()) {
    if (!more && !context::Done(tctx)->Closed()) {
      tctx->Errorf("discovery: looking up advertisement %v failed: %v", id.String(), got.error());
    }
    return more;
  }
  if (got->Ad.Id != id || got->Lost || got->Status == AdStatusNotReady) {
    tctx->Errorf("discovery: a look-up of advertisement %v at %v answered %v (status %d%s)",
                 id.String(), dirAddrs, got->Ad.Id.String(), got->Status,
                 got->Lost ? ", lost" : "");
    return false;
  }
  got->HeardFrom = heardFrom;
  sendOrDone(scanCh, std::make_shared<AdInfo>(std::move(*got)), tctx);
  return false;
}

// What a scan's look-ups take turns by: the host an advertisement was heard
// from where its plugin knows it, else the directory hosts it names. The
// marker keeps the two kinds apart.
std::string turnKey(const std::vector<std::string>& dirAddrs, const std::string& heardFrom) {
  if (heardFrom.empty()) return directoryHosts(dirAddrs);
  return "\x01" + heardFrom;
}

// The look-ups of one scan, by at most kMaxFetches tasks of the trigger,
// each taking the next sender's turn until none waits. A turn is one round
// of a look-up's addresses: a look-up with rounds left after it waits for
// its sender's next turn, so that an advertisement naming many silent
// addresses holds a task for one round at a time, as one naming few does.
class fetcher {
 public:
  fetcher(Trigger* trigger, context::Ptr tctx, AdInfoQueue scanCh)
      : trigger_(trigger), tctx_(std::move(tctx)), scanCh_(std::move(scanCh)) {}
  // Waits for the tasks: once the scan's context has ended, or they go on
  // with the queued ids.
  ~fetcher() { wg_.Wait(); }

  // Queues a look-up of id at dirAddrs, unless one of it at the same
  // addresses from the same sender is queued or running already, or there
  // is no room for it. At other addresses of the same host (the
  // advertiser's directory moved to another port, or another program there
  // named it first) it waits its turn behind the first.
  void add(const ydisc::AdId& id, std::vector<std::string> dirAddrs, std::string heardFrom)
      EXCLUDES(mu_) {
    std::sort(dirAddrs.begin(), dirAddrs.end());
    std::string host = turnKey(dirAddrs, heardFrom);
    lookup key{id, std::move(dirAddrs), std::move(heardFrom)};
    base::MutexLock l(&mu_);
    auto it = hosts_.find(host);
    const size_t waiting = it == hosts_.end() ? 0 : it->second.waiting.size();
    if (it != hosts_.end() && (it->second.ids.contains(key) || waiting >= kMaxQueuedPerHost)) {
      return;
    }
    if (queued_ >= kMaxQueuedFetches && !makeRoomBeside(waiting)) return;
    if (it == hosts_.end()) it = hosts_.try_emplace(std::move(host)).first;
    hostQueue& h = it->second;
    h.ids.insert(key);
    h.waiting.push_back({std::move(key), 0});
    ++queued_;
    if (!h.running && h.waiting.size() == 1) turns_.push_back(it->first);
    if (workers_ >= kMaxFetches) return;
    ++workers_;
    wg_.Add(1);
    if (!trigger_->Go("discovery-fetch", [this] { work(); })) return;
    // No thread for it: the id waits for a task that runs, or, with none
    // (which leaves no other id queued), is dropped.
    --workers_;
    wg_.Done();
    if (workers_ > 0) return;
    h.ids.erase(h.waiting.back().key);
    h.waiting.pop_back();
    --queued_;
    if (h.waiting.empty() && !h.running) {
      if (auto t = std::find(turns_.begin(), turns_.end(), it->first); t != turns_.end()) {
        turns_.erase(t);
      }
      hosts_.erase(it);
    }
  }

 private:
  struct lookup {
    ydisc::AdId id;
    std::vector<std::string> dirAddrs;  // sorted
    std::string heardFrom;
    auto operator<=>(const lookup&) const = default;
  };
  // A look-up and the round of its addresses it tries next.
  struct pending {
    lookup key;
    size_t round = 0;
  };
  // The look-ups waiting for one sender (or directory host), and whether
  // one runs.
  struct hostQueue {
    std::deque<pending> waiting;
    std::set<lookup> ids;  // waiting or running
    bool running = false;
  };

  // With every place taken, the host with the most ids waiting gives up its
  // last one when it has two more than a host with `waiting` ids: so hosts
  // that keep the queue full, a stranger's among them, cannot keep out the
  // ids of another. False when no host has that many.
  bool makeRoomBeside(size_t waiting) REQUIRES(mu_) {
    auto most = hosts_.end();
    for (auto h = hosts_.begin(); h != hosts_.end(); ++h) {
      if (most == hosts_.end() || h->second.waiting.size() > most->second.waiting.size()) {
        most = h;
      }
    }
    if (most == hosts_.end() || most->second.waiting.size() < waiting + 2) return false;
    hostQueue& h = most->second;
    h.ids.erase(h.waiting.back().key);
    h.waiting.pop_back();
    --queued_;
    // Still waiting: it has at least one id left.
    return true;
  }

  void work() EXCLUDES(mu_) {
    const base::SignalPtr done = context::Done(tctx_);
    for (;;) {
      std::string host;
      pending next;
      {
        base::MutexLock l(&mu_);
        if (turns_.empty() || done->Closed()) {
          --workers_;
          break;
        }
        host = std::move(turns_.front());
        turns_.pop_front();
        hostQueue& h = hosts_.at(host);
        next = std::move(h.waiting.front());
        h.waiting.pop_front();
        --queued_;
        h.running = true;
      }
      const bool more =
          fetchAd(tctx_, next.key.dirAddrs, next.key.heardFrom, next.key.id, next.round, scanCh_);
      base::MutexLock l(&mu_);
      auto it = hosts_.find(host);
      hostQueue& h = it->second;
      h.running = false;
      if (more) {
        // Its next round comes at its sender's next turn, before the
        // sender's other ids: it already had a place.
        ++next.round;
        h.waiting.push_front(std::move(next));
        ++queued_;
      } else {
        h.ids.erase(next.key);
      }
      // Its next look-up waits for the hosts already waiting.
      if (h.waiting.empty()) {
        hosts_.erase(it);
      } else {
        turns_.push_back(std::move(host));
      }
    }
    wg_.Done();
  }

  Trigger* const trigger_;
  const context::Ptr tctx_;
  const AdInfoQueue scanCh_;
  base::WaitGroup wg_;  // the running tasks
  base::Mutex mu_;
  // By turnKey.
  std::unordered_map<std::string, hostQueue> hosts_ GUARDED_BY(mu_);
  // The keys whose look-ups wait while none of theirs runs, in turn.
  std::deque<std::string> turns_ GUARDED_BY(mu_);
  size_t queued_ GUARDED_BY(mu_) = 0;  // look-ups waiting, all keys
  size_t workers_ GUARDED_BY(mu_) = 0;
};

}  // namespace

std::shared_ptr<Barrier> Barrier::New(std::function<void()> done) {
  return std::shared_ptr<Barrier>(new Barrier(std::move(done)));
}

DoneFunc Barrier::Add() {
  base::MutexLock l(&mu_);
  if (!done_) return [] {};
  ++n_;
  auto once = std::make_shared<std::atomic<bool>>(false);
  return [self = shared_from_this(), once] {
    if (!once->exchange(true)) self->run();
  };
}

void Barrier::run() {
  std::function<void()> done;
  {
    base::MutexLock l(&mu_);
    if (--n_ > 0) return;
    done = std::move(done_);
    done_ = nullptr;
  }
  if (done) done();
}

base::Chan<ydisc::DataOrError> update::Attachment(const context::Ptr& ctx,
                                                  const std::string& name) const {
  base::Chan<ydisc::DataOrError> ch(1);
  const ydisc::Advertisement& ad = info_->Ad;
  auto it = ad.Attachments.find(name);
  if (it != ad.Attachments.end()) {
    ch.Send(ydisc::DataOrError{it->second, base::Error()});
    ch.Close();
    return ch;
  }
  if (info_->Status != AdStatusPartial) {
    ch.Close();
    return ch;
  }
  goOrRun("discovery-attachment",
          [ctx, ch, id = ad.Id, name, dirAddrs = info_->DirAddrs, heardFrom = info_->HeardFrom] {
            base::Result<::y42::ydl::Bytes> data =
                dirClient(dirAddrs, heardFrom).GetAttachment(ctx, id, name);
            if (data.ok()) {
              ch.Send(ydisc::DataOrError{std::move(*data), base::Error()});
            } else {
              ch.Send(ydisc::DataOrError{{}, data.error()});
            }
            ch.Close();
          });
  return ch;
}

std::string update::Attribute(const std::string& name) const {
  auto it = info_->Ad.Attributes.find(name);
  return it == info_->Ad.Attributes.end() ? std::string() : it->second;
}

std::string update::String() const {
  return base::Sprintf(
      "{%v %s %s %v %v}", lost_, info_->Ad.Id.String(), info_->Ad.InterfaceName,
      info_->Ad.Addresses,
      static_cast<const std::map<std::string, std::string>&>(info_->Ad.Attributes));
}

size_t adIdHash::operator()(const ydisc::AdId& id) const {
  static const auto* key = [] {
    auto* k = new std::array<unsigned char, crypto_shorthash_KEYBYTES>;
    // A failure leaves the default random source, which still serves.
    [[maybe_unused]] int initialised = sodium_init();
    randombytes_buf(k->data(), k->size());
    return k;
  }();
  std::array<unsigned char, crypto_shorthash_BYTES> h;
  crypto_shorthash(h.data(), id.data(), id.size(), key->data());
  size_t out;
  static_assert(sizeof(out) <= crypto_shorthash_BYTES);
  std::memcpy(&out, h.data(), sizeof(out));
  return out;
}

std::string directoryHosts(const std::vector<std::string>& dirAddrs) {
  std::vector<std::string> hosts;
  for (const std::string& addr : dirAddrs) hosts.push_back(directoryHost(addr));
  std::sort(hosts.begin(), hosts.end());
  hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
  std::string out;
  for (const std::string& h : hosts) out += (out.empty() ? "" : " ") + h;
  return out;
}

updateList newUpdates(seenTable* seen, std::shared_ptr<AdInfo> adinfo) {
  auto it = seen->find(adinfo->Ad.Id);
  return newUpdates(seen, it, std::move(adinfo));
}

updateList newUpdates(seenTable* seen, seenTable::iterator it, std::shared_ptr<AdInfo> adinfo) {
  updateList out;
  const ydisc::AdId& id = adinfo->Ad.Id;
  if (adinfo->Lost) {
    if (it == seen->end()) return out;
    // The lost update carries the last version reported.
    out.push_back(std::make_shared<update>(std::move(it->second), true));
    seen->erase(it);
    return out;
  }
  if (it == seen->end()) {
    std::shared_ptr<const AdInfo> info = std::move(adinfo);
    out.push_back(std::make_shared<update>(info, false));
    seen->emplace(id, std::move(info));
    return out;
  }
  std::shared_ptr<const AdInfo>& prev = it->second;
  // A late older version is ignored; an equal time stamp is not older.
  if (prev->TimestampNs > adinfo->TimestampNs) return out;
  if (prev->Hash == adinfo->Hash &&
      (prev->Status == AdStatusReady || prev->DirAddrs == adinfo->DirAddrs)) {
    return out;
  }
  std::shared_ptr<const AdInfo> info = std::move(adinfo);
  out.push_back(std::make_shared<update>(std::move(prev), true));
  out.push_back(std::make_shared<update>(info, false));
  prev = std::move(info);
  return out;
}

base::Result<base::Chan<ydisc::UpdatePtr>> idiscovery::scan(const context::Ptr& ctx,
                                                            sessionId session,
                                                            const std::string& query) {
  base::Result<std::shared_ptr<Matcher>> m = NewMatcher(ctx, query);
  if (!m.ok()) return m.error();
  auto task = addTask(ctx);
  if (!task.ok()) return task.error();
  auto [tctx, cancel] = *task;

  AdInfoQueue scanCh(kQueueRoom);
  base::Chan<ydisc::UpdatePtr> updateCh(kQueueRoom);
  // Shutdown waits for the task's removal, the last thing done does, and
  // joins the threads that may run it: the plain pointer serves.
  std::shared_ptr<Barrier> barrier = Barrier::New([this, scanCh, updateCh, tctx = tctx] {
    scanCh.Close();
    updateCh.Close();
    removeTask(tctx);
  });

  // This call is a participant too, until it has started every plugin:
  // the task stays registered meanwhile, so that a shutdown, which waits
  // for the tasks before it closes and frees the plugins, cannot do so
  // while the plugins are still being walked, even when those started
  // first have already finished.
  DoneFunc starting = barrier->Add();
  const std::string target = (*m)->TargetInterfaceName();
  for (const auto& p : plugins_) {
    DoneFunc finish = barrier->Add();
    if (base::Error err = p->Scan(tctx, target, scanCh, finish)) {
      cancel();
      // The failed plugin never finishes: its participant is finished here,
      // so that the queues close once the started plugins have stopped.
      finish();
      starting();
      return err;
    }
  }
  DoneFunc finish = barrier->Add();
  base::Error err = adStopTrigger_->Go(
      "discovery-scan", [this, tctx = tctx, session, m = *m, scanCh, updateCh, finish] {
        doScan(tctx, session, m, scanCh, updateCh, finish);
      });
  if (err) {
    cancel();
    finish();
  }
  starting();
  if (err) return err;
  return updateCh;
}

void idiscovery::doScan(const context::Ptr& tctx, sessionId session, std::shared_ptr<Matcher> m,
                        AdInfoQueue scanCh, base::Chan<ydisc::UpdatePtr> updateCh,
                        DoneFunc finish) {
  seenTable seen;
  // Gone, its tasks waited for, before finish.
  std::optional<fetcher> fetches(std::in_place, adStopTrigger_.get(), tctx, scanCh);
  base::SignalPtr done = context::Done(tctx);
  // The loop takes every info queued at once and sends the updates they
  // make as one run: a thread hand-off costs a wake-up, and so the plugins'
  // senders and the caller are woken once per run instead of once per
  // item. Both lists are bounded by the queue's room and its waiting
  // senders (twice that for the updates).
  std::vector<std::shared_ptr<AdInfo>> infos;
  std::vector<ydisc::UpdatePtr> updates;
  infos.reserve(kQueueRoom + 1);
  updates.reserve(2 * (kQueueRoom + 1));
  // Filters one info and adds the updates it makes to the run.
  auto handle = [&](std::shared_ptr<AdInfo> adinfo) {
    if (!adinfo) return;
    // A session never sees its own advertisements.
    if (!adinfo->Lost && getAdSession(adinfo->Ad.Id) == session) return;
    // Found once, for the repeat test here and for the updates below.
    seenTable::iterator prev = seen.find(adinfo->Ad.Id);
    if (!adinfo->Lost) {
      if (prev != seen.end() && prev->second->Status == AdStatusReady &&
          prev->second->Hash == adinfo->Hash) {
        return;
      }
      if (adinfo->Status == AdStatusReady) {
        adinfo->DirAddrs.clear();
      } else if (adinfo->DirAddrs.empty()) {
        tctx->Errorf("no directory address available for partial advertisement %v - ignored",
                     adinfo->Ad.Id.String());
        return;
      } else if (adinfo->Status == AdStatusNotReady) {
        // The whole info comes back through the scan's queue.
        fetches->add(adinfo->Ad.Id, adinfo->DirAddrs, adinfo->HeardFrom);
        return;
      } else {
        std::sort(adinfo->DirAddrs.begin(), adinfo->DirAddrs.end());
      }
    }

    if (base::Error err = decrypt(tctx, adinfo.get())) {
      if (err != errNoPermission()) {
        tctx->Errorf("discovery: decrypting an advertisement: %v", err);
      }
      return;
    }
    if (!adinfo->Lost) {
      base::Result<bool> matched = m->Match(adinfo->Ad);
      if (!matched.ok()) {
        tctx->Errorf("discovery: matching an advertisement: %v", matched.error());
        return;
      }
      if (!*matched) return;
    }
    for (ydisc::UpdatePtr& u : newUpdates(&seen, prev, std::move(adinfo))) {
      updates.push_back(std::move(u));
    }
  };
  for (;;) {
    if (done->Closed()) break;
    infos.clear();
    bool closed = false;
    bool waited = false;
    if (scanCh.TryRecvAll(&infos, &closed) == 0) {
      if (closed) break;
      bool ended = false;
      base::Select()
          .Recv(scanCh,
                [&](std::optional<std::shared_ptr<AdInfo>> got) {
                  if (!got) {
                    ended = true;
                  } else if (*got) {
                    infos.push_back(std::move(*got));
                  }
                })
          .OnSignal(done, [&] { ended = true; })
          .Run();
      if (ended) break;
      waited = true;
    }
    for (std::shared_ptr<AdInfo>& adinfo : infos) handle(std::move(adinfo));
    if (waited) {
      // What the plugins sent while this loop woke joins the run: taken
      // after the first info's work, when the sender that woke the loop
      // has most likely let go of the queue's lock.
      infos.clear();
      scanCh.TryRecvAll(&infos, &closed);
      for (std::shared_ptr<AdInfo>& adinfo : infos) handle(std::move(adinfo));
    }

    // In order; a send gives up only when the scan ends, which drops the
    // rest as it drops what is still queued.
    bool stopped = false;
    for (ydisc::UpdatePtr& u : updates) {
      if (!sendOrDone(updateCh, std::move(u), tctx)) {
        stopped = true;
        break;
      }
    }
    updates.clear();
    if (stopped || closed) break;
  }
  // The scan has ended, or its queue closed: a look-up gives up and a
  // task takes no more ids.
  fetches.reset();
  finish();
}

}  // namespace x::ref::lib::discovery::internal
