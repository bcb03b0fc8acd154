// A fake RPC client that plays a set of mount tables, for the tests and
// benchmarks of the namespace client. Each mount table, named by its server
// text ("/mt0"), maps names to mount entries; "ResolveStep" on a table
// answers the entry of the longest mounted prefix of the name asked (its
// Name the rest), or when nothing is mounted there ErrNoSuchName (from a
// root table, ErrNoSuchNameRoot). A
// table may instead fail every call with a given error. Every call is
// recorded. Thread-safe.
#ifndef X_REF_RUNTIME_INTERNAL_NAMING_NAMESPACE_NAMESPACE_TESTUTIL_H_
#define X_REF_RUNTIME_INTERNAL_NAMING_NAMESPACE_NAMESPACE_TESTUTIL_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "y42/naming/glob_reply.h"
#include "y42/naming/namespace_opt.h"
#include "y42/rpc/call_model.h"

namespace x::ref::runtime::internal::naming::namespace_::testing {

struct RecordedCall {
  std::string method;
  std::string name;                // the name passed to the call
  y42::naming::MountEntry target;  // the Preresolved entry of the call
  y42::rpc::CallOpts opts;
  uint32_t ttl = 0;                  // "Mount" only
  y42::naming::MountFlag flags = 0;  // "Mount" only
};

class FakeMountTables final : public y42::rpc::Client {
 public:
  // Deadlines of answers are an hour after `clock`'s now.
  explicit FakeMountTables(base::Clock* clock) : clock_(clock) {}

  // Mounts servers at name in the table `table`.
  void Mount(const std::string& table, const std::string& name,
             const std::vector<std::string>& servers, bool servesMountTable) EXCLUDES(mu_);
  // The table answers an unknown name as a root table does.
  void MarkRoot(const std::string& table) EXCLUDES(mu_);
  // Every call to the table fails with err (none: answer again).
  void Fail(const std::string& table, base::Error err) EXCLUDES(mu_);
  std::vector<RecordedCall> Calls() const EXCLUDES(mu_);
  int CallCount() const EXCLUDES(mu_);
  void ClearCalls() EXCLUDES(mu_);

  base::Error Call(const y42::context::Ptr& ctx, const std::string& name, const std::string& method,
                   std::vector<y42::ydl::ReflectValue> in,
                   std::vector<y42::ydl::ReflectValue> results,
                   const y42::rpc::CallOpts& opts) override EXCLUDES(mu_);
  void Close() override {}
  base::SignalPtr Closed() const override { return nullptr; }
  base::Result<std::shared_ptr<y42::flow::PinnedConn>> PinConnection(
      const y42::context::Ptr&, const std::string&, const y42::rpc::CallOpts&) override;
  base::Result<std::shared_ptr<y42::rpc::ClientCall>> StartCall(const y42::context::Ptr&,
                                                                const std::string&,
                                                                const std::string&,
                                                                std::vector<y42::ydl::ReflectValue>,
                                                                const y42::rpc::CallOpts&) override;

 private:
  struct table {
    std::map<std::string, y42::naming::MountEntry> mounts;  // by cleaned name
    base::Error fail;
    bool root = false;
  };

  base::Clock* const clock_;
  mutable base::Mutex mu_;
  std::map<std::string, table> tables_ GUARDED_BY(mu_);
  std::vector<RecordedCall> calls_ GUARDED_BY(mu_);
};

}  // namespace x::ref::runtime::internal::naming::namespace_::testing

#endif  // X_REF_RUNTIME_INTERNAL_NAMING_NAMESPACE_NAMESPACE_TESTUTIL_H_
