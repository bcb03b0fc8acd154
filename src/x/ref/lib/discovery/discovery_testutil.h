// What the discovery tests share: a context that carries what the runtime
// would give (a principal, a namespace client, an RPC client, and a listen
// spec of tcp on 127.0.0.1 port 0), and a receive that gives up after a
// bound instead of hanging a broken test.
#ifndef X_REF_LIB_DISCOVERY_DISCOVERY_TESTUTIL_H_
#define X_REF_LIB_DISCOVERY_DISCOVERY_TESTUTIL_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/mutex.h"
#include "base/select.h"
#include "base/time.h"
#include "y42/context/context.h"
#include "y42/rpc/model.h"

namespace x::ref::lib::discovery::testing {

class LoopbackEnv {
 public:
  LoopbackEnv();
  ~LoopbackEnv();
  LoopbackEnv(const LoopbackEnv&) = delete;
  LoopbackEnv& operator=(const LoopbackEnv&) = delete;

  const ::y42::context::Ptr& ctx() const { return ctx_; }

 private:
  ::y42::context::Ptr ctx_;
  ::y42::context::CancelFunc cancel_;
  std::shared_ptr<::y42::rpc::Client> client_;
};

// The next item of ch, or nullopt when it closed; `timedOut` (when given)
// tells a bound reached from a close.
template <typename T>
std::optional<T> RecvWithin(const base::Chan<T>& ch, bool* timedOut = nullptr,
                            base::Duration bound = 30 * base::Second) {
  std::optional<T> out;
  bool late = false;
  base::Select()
      .Recv(ch, [&](std::optional<T> v) { out = std::move(v); })
      .After(bound, [&] { late = true; })
      .Run();
  if (timedOut) *timedOut = late;
  return out;
}

// An RPC server whose endpoints and state the test sets; each change closes
// the change signal of the status read before it.
class ChangingServer final : public ::y42::rpc::Server {
 public:
  // Endpoints in their text form.
  explicit ChangingServer(const std::vector<std::string>& endpoints);

  base::Error AddName(const std::string&) override { return base::Error(); }
  base::SignalPtr Closed() const override { return closed_; }
  void RemoveName(const std::string&) override {}
  ::y42::rpc::ServerStatus Status() const override EXCLUDES(mu_);

  void SetEndpoints(const std::vector<std::string>& endpoints) EXCLUDES(mu_);
  // The next Status() hands out its snapshot and then changes the endpoints:
  // a change that lands before its reader waits for one.
  void ChangeAfterNextStatus(const std::vector<std::string>& endpoints) EXCLUDES(mu_);
  // No longer active; Closed fires.
  void Stop() EXCLUDES(mu_);

 private:
  void changeLocked(::y42::rpc::ServerStatus next) const REQUIRES(mu_);

  mutable base::Mutex mu_;
  mutable ::y42::rpc::ServerStatus status_ GUARDED_BY(mu_);
  mutable std::optional<std::vector<std::string>> changeAfterStatus_ GUARDED_BY(mu_);
  const base::SignalPtr closed_ = base::NewSignal();
};

// Whether sig fires within the bound.
bool FiresWithin(const base::SignalPtr& sig, base::Duration bound = 30 * base::Second);

// The threads of this process that bear one of the names (as the system
// shows them: cut to 15 bytes).
int ThreadsNamed(const std::vector<std::string>& names);

}  // namespace x::ref::lib::discovery::testing

#endif  // X_REF_LIB_DISCOVERY_DISCOVERY_TESTUTIL_H_
