// A fake RPC client that plays a set of mount tables, for the tests and
// benchmarks of the namespace client. Each mount table, named by its server
// text ("/mt0"), maps names to mount entries; "ResolveStep" on a table
// answers the entry of the longest mounted prefix of the name asked (its
// Name the rest), or when nothing is mounted there ErrNoSuchName (from a
// root table, ErrNoSuchNameRoot). "__Glob" (a streaming call) answers, in
// name order, every name of the table that the pattern matches: a mounted
// name when the pattern's first elements match it (the caller goes on into
// the mounted servers), a name the table holds only as a path to mounted
// ones when the whole pattern matches it; never the table's root. A table
// may instead fail every call with a given error, add error items to its
// glob answers, or hold its glob answer open until the call's context ends.
// A call to a server that is no table fails as an unreachable server would.
// Every call is recorded. Thread-safe.
#ifndef X_REF_RUNTIME_INTERNAL_NAMING_NAMESPACE_NAMESPACE_TESTUTIL_H_
#define X_REF_RUNTIME_INTERNAL_NAMING_NAMESPACE_NAMESPACE_TESTUTIL_H_

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "y42/glob/glob.h"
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
  std::string pattern;               // "__Glob" only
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
  // Every call to the table fails with err (none: answer again); a glob
  // call's stream ends at once, and its Finish fails.
  void Fail(const std::string& table, base::Error err) EXCLUDES(mu_);
  // The table's glob answers end with an error item {name, err}.
  void GlobError(const std::string& table, const std::string& name, base::Error err) EXCLUDES(mu_);
  // After its items, the table's glob answer waits until the call's context
  // ends, and then fails with the context's error.
  void Hang(const std::string& table) EXCLUDES(mu_);
  // The number of "__Glob" calls made to the table.
  int GlobCalls(const std::string& table) const EXCLUDES(mu_);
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
    bool hang = false;
    std::vector<y42::naming::GlobError> globErrors;
  };

  // The glob items of the table for the pattern.
  static std::deque<y42::naming::GlobReply> globAnswer(const table& t, const y42::glob::Glob& g);
  // Records the call; the table it is sent to, or an error.
  base::Result<const table*> target(RecordedCall rc) REQUIRES(mu_);

  base::Clock* const clock_;
  mutable base::Mutex mu_;
  std::map<std::string, table> tables_ GUARDED_BY(mu_);
  std::vector<RecordedCall> calls_ GUARDED_BY(mu_);
};

}  // namespace x::ref::runtime::internal::naming::namespace_::testing

#endif  // X_REF_RUNTIME_INTERNAL_NAMING_NAMESPACE_NAMESPACE_TESTUTIL_H_
