// The pieces of a scan: the barrier that closes a scan's queues once its
// plugins and its loop have finished, the updates it reports, and the
// table of what it has reported (newUpdates).
#ifndef X_REF_LIB_DISCOVERY_SCAN_H_
#define X_REF_LIB_DISCOVERY_SCAN_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "x/ref/lib/discovery/plugin.h"
#include "x/ref/lib/discovery/types.h"

namespace x::ref::lib::discovery::internal {

// Look-ups of not-ready advertisements in their advertisers' directories,
// per scan. Each is a round trip to a peer, which a stranger may never
// answer: each round of a look-up's addresses gives up after the directory
// client's deadline (kDirectoryCallTimeout), and its task takes the next
// turn. At most kMaxFetches run at once, so that a peer announcing many
// ids costs that many threads and no more. The look-ups wait in one queue
// per sender, and the senders take turns, one round of one look-up each
// at a time: however many ids, directory hosts or addresses a sender
// announces, it holds one task at most, and another sender's ids do not
// wait behind its own. The sender is the host the advertisement was heard
// from where the plugin tells it (AdInfo::HeardFrom), which a stranger
// cannot name as freely as what it announces; else it is the directory
// hosts the advertisement names, and a stranger naming many hosts takes
// as many turns. At most kMaxQueuedPerHost ids wait for one sender and
// kMaxQueuedFetches in all, far more than a neighbourhood of honest peers
// announces at once; with every place taken, the sender with the most ids
// waiting gives one up for a sender with fewer, else the new id is
// dropped. One received again after it was dropped, or after its look-up
// failed or timed out, is looked up again; one received at other addresses
// of its host waits its turn there.
inline constexpr size_t kMaxFetches = 4;
inline constexpr size_t kMaxQueuedFetches = 256;
inline constexpr size_t kMaxQueuedPerHost = 32;

// What a scan's look-ups count as one directory host, where the sender is
// not known: the hosts named by the addresses (directoryHost), sorted, each
// once, joined by blanks.
std::string directoryHosts(const std::vector<std::string>& dirAddrs);

// Runs done, on the thread of the last finish, once every registered
// participant has finished: done must be short, and a finish must be
// called without a lock that done takes. A registration after that gets a
// finish that does nothing.
class Barrier : public std::enable_shared_from_this<Barrier> {
 public:
  static std::shared_ptr<Barrier> New(std::function<void()> done);
  // A new participant's finish; calling it again does nothing.
  DoneFunc Add() EXCLUDES(mu_);

 private:
  explicit Barrier(std::function<void()> done) : done_(std::move(done)) {}
  void run() EXCLUDES(mu_);

  base::Mutex mu_;
  int64_t n_ GUARDED_BY(mu_) = 0;
  std::function<void()> done_ GUARDED_BY(mu_);  // cleared when started
};

// One scan result: an advertisement info, found or lost. Shares the info,
// which nobody changes once an update holds it.
class update final : public ydisc::Update {
 public:
  update(std::shared_ptr<const AdInfo> info, bool lost) : info_(std::move(info)), lost_(lost) {}

  std::vector<std::string> Addresses() const override { return info_->Ad.Addresses; }
  ydisc::Advertisement Advertisement() const override { return info_->Ad; }
  base::Chan<ydisc::DataOrError> Attachment(const ::y42::context::Ptr& ctx,
                                            const std::string& name) const override;
  std::string Attribute(const std::string& name) const override;
  ydisc::AdId Id() const override { return info_->Ad.Id; }
  std::string InterfaceName() const override { return info_->Ad.InterfaceName; }
  bool IsLost() const override { return lost_; }
  // "{lost id interface addresses attributes}".
  std::string String() const;

 private:
  const std::shared_ptr<const AdInfo> info_;
  const bool lost_;
};

// Hashes ids under a key drawn once per process, so that peers, who choose
// the ids they advertise, cannot make a scan's lookups slow.
struct adIdHash {
  size_t operator()(const ydisc::AdId& id) const;
};

// Advertisement id to the info last reported as found.
using seenTable = std::unordered_map<ydisc::AdId, std::shared_ptr<const AdInfo>, adIdHash>;

// At most two updates, in order: without an allocation of their own, since
// a scan makes them for every advertisement it reports.
class updateList {
 public:
  void push_back(ydisc::UpdatePtr u) { u_[n_++] = std::move(u); }
  ydisc::UpdatePtr* begin() { return u_; }
  ydisc::UpdatePtr* end() { return u_ + n_; }
  size_t size() const { return n_; }
  const ydisc::UpdatePtr& operator[](size_t i) const { return u_[i]; }

 private:
  ydisc::UpdatePtr u_[2];
  size_t n_ = 0;
};

// The updates one received info makes against seen, which it updates: none,
// one (found, or lost), or two (the old version lost, the new one found).
updateList newUpdates(seenTable* seen, std::shared_ptr<AdInfo> adinfo);
// The same, given what seen->find gave for adinfo's id.
updateList newUpdates(seenTable* seen, seenTable::iterator it, std::shared_ptr<AdInfo> adinfo);

}  // namespace x::ref::lib::discovery::internal

#endif  // X_REF_LIB_DISCOVERY_SCAN_H_
