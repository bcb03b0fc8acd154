// The pieces of a scan: the barrier that closes a scan's queues once its
// plugins and its loop have finished, the updates it reports, and the
// table of what it has reported (newUpdates).
#ifndef X_REF_LIB_DISCOVERY_SCAN_H_
#define X_REF_LIB_DISCOVERY_SCAN_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "x/ref/lib/discovery/plugin.h"
#include "x/ref/lib/discovery/types.h"

namespace x::ref::lib::discovery::internal {

// Runs done, in a task of its own, once every registered participant has
// finished. A registration after that gets a finish that does nothing.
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

// One scan result, made from an advertisement info; never changes.
class update final : public ydisc::Update {
 public:
  explicit update(const AdInfo& adinfo)
      : ad_(adinfo.Ad),
        hash_(adinfo.Hash),
        dirAddrs_(adinfo.DirAddrs),
        status_(adinfo.Status),
        lost_(adinfo.Lost) {}

  std::vector<std::string> Addresses() const override { return ad_.Addresses; }
  ydisc::Advertisement Advertisement() const override { return ad_; }
  base::Chan<ydisc::DataOrError> Attachment(const ::y42::context::Ptr& ctx,
                                            const std::string& name) const override;
  std::string Attribute(const std::string& name) const override;
  ydisc::AdId Id() const override { return ad_.Id; }
  std::string InterfaceName() const override { return ad_.InterfaceName; }
  bool IsLost() const override { return lost_; }
  // "{lost id interface addresses attributes}".
  std::string String() const;

 private:
  const ydisc::Advertisement ad_;
  const AdHash hash_;
  const std::vector<std::string> dirAddrs_;
  const AdStatus status_;
  const bool lost_;
};

// Advertisement id to the info last reported as found.
using seenTable = std::map<ydisc::AdId, std::shared_ptr<AdInfo>>;

// The updates one received info makes against seen, which it updates: none,
// one (found, or lost), or two (the old version lost, the new one found).
std::vector<ydisc::UpdatePtr> newUpdates(seenTable* seen, std::shared_ptr<AdInfo> adinfo);

}  // namespace x::ref::lib::discovery::internal

#endif  // X_REF_LIB_DISCOVERY_SCAN_H_
