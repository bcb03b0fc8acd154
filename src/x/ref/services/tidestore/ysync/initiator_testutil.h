// Helpers for the initiator's tests and fuzz target: an engine over its own
// in-memory service (one database), syncgroups shared between such
// engines, and delta streams made in process: from another engine's
// responder, or from a function that yields items until it answers false.
#ifndef X_REF_SERVICES_TIDESTORE_YSYNC_INITIATOR_TESTUTIL_H_
#define X_REF_SERVICES_TIDESTORE_YSYNC_INITIATOR_TESTUTIL_H_

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/time.h"
#include "x/ref/services/tidestore/yclock/yclock.h"
#include "x/ref/services/tidestore/ysync/fake_service_testutil.h"
#include "x/ref/services/tidestore/ysync/initiator.h"
#include "x/ref/services/tidestore/ysync/responder.h"

namespace x::ref::services::tidestore::ysync::testing {

struct instance {
  // clock: the engine's virtual clock; none by default. ctx: the engine's
  // own context (and principal); Ctx() by default. inner: the database's
  // engine store; a new memstore by default.
  explicit instance(std::shared_ptr<yclock::YClock> clock = nullptr,
                    y42::context::Ptr ctx = nullptr, std::shared_ptr<store::Store> inner = nullptr);
  ~instance();
  instance(const instance&) = delete;
  instance& operator=(const instance&) = delete;

  tsapi::Id dbId{"root:app", "db"};
  std::string dir;
  std::shared_ptr<fakeService> svc;
  std::shared_ptr<store::watchable::Store> st;
  std::shared_ptr<syncService> s;  // null once closed
};

// Waits for commits of the instance's store until done answers true, or
// giveUp has passed; what done answers then.
bool WaitForCommits(instance& in, base::Duration giveUp, const std::function<bool()>& done);

// Whether an exchange left the object pending.
bool Pending(instance& in, const std::string& oid);

// The version given and every version under it in the object's graph.
std::set<std::string> VersionsUnder(instance& in, const std::string& oid, const std::string& head);

// Stores the syncgroup (version "v1", the head) with its joiners, watched,
// as a join leaves it (its version without log record, in a graph with
// ranks); its id is the one every store derives. Stored again, its value
// at the head is replaced.
// In the instance's database unless another is named (added first).
GroupId addSharedSyncgroup(instance& in, const tsapi::Id& sgId,
                           const std::vector<tsapi::Id>& collections,
                           const access::Permissions& perms,
                           const std::vector<std::string>& joiners,
                           std::optional<tsapi::Id> dbId = std::nullopt);

// Rewrites the object's version graph as an earlier build stored it: its
// nodes without rank, and neither edges nor rank mark. Nodes added to it
// later get no rank either.
void storeWithoutRanks(instance& in, const std::string& oid);

// A stream of the items that next yields (it answers false at the end);
// onFinish runs when the initiator finishes the call.
class funcStream final : public deltaStream {
 public:
  using nextFn = std::function<bool(server::interfaces::DeltaResp*)>;
  funcStream(nextFn next, std::function<void()> onFinish)
      : next_(std::move(next)), onFinish_(std::move(onFinish)) {}
  bool Advance() override { return next_(&cur_); }
  const server::interfaces::DeltaResp& Value() const override { return cur_; }
  base::Error Err() const override { return base::Error(); }
  base::Result<server::interfaces::DeltaFinalResp> Finish() override {
    if (onFinish_) onFinish_();
    return server::interfaces::DeltaFinalResp{};
  }

 private:
  nextFn next_;
  std::function<void()> onFinish_;
  server::interfaces::DeltaResp cur_;
};

// A peer link whose calls the test answers; a call without an answer
// fails as an unreachable peer's.
class funcLink final : public peerLink {
 public:
  std::function<base::Result<std::vector<std::string>>(const y42::context::Ptr& ctx,
                                                       const connInfo& peer)>
      onIdentify;
  std::function<base::Result<server::interfaces::TimeResp>(
      const y42::context::Ptr& ctx, const std::string& name, const server::interfaces::TimeReq& req,
      const std::vector<std::string>& peerNames)>
      onGetTime;
  std::function<base::Result<std::unique_ptr<deltaStream>>(
      const y42::context::Ptr& ctx, const std::string& name,
      const server::interfaces::DeltaReq& req, const std::vector<std::string>& peerNames)>
      onOpenDeltas;

  base::Result<std::vector<std::string>> identify(const y42::context::Ptr& ctx,
                                                  const connInfo& peer) override;
  base::Result<server::interfaces::TimeResp> getTime(
      const y42::context::Ptr& ctx, const std::string& name, const server::interfaces::TimeReq& req,
      const std::vector<std::string>& peerNames) override;
  base::Result<std::unique_ptr<deltaStream>> openDeltas(
      const y42::context::Ptr& ctx, const std::string& name,
      const server::interfaces::DeltaReq& req, const std::vector<std::string>& peerNames) override;
};

// The items, in order.
deltaOpener itemsOpener(std::vector<server::interfaces::DeltaResp> items,
                        std::function<void()> onFinish = nullptr);
// GetDeltas on the peer's responder, by a caller with the reader's names
// (or an outsider's), for the initiator of that sync name, paced by limits.
deltaOpener responderOpener(instance& peer, std::string initiatorName, bool reader = true,
                            std::function<void()> onFinish = nullptr, responderLimits limits = {});

}  // namespace x::ref::services::tidestore::ysync::testing

#endif  // X_REF_SERVICES_TIDESTORE_YSYNC_INITIATOR_TESTUTIL_H_
