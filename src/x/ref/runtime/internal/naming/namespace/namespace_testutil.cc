#include "x/ref/runtime/internal/naming/namespace/namespace_testutil.h"

#include <utility>

#include "y42/naming/errors.h"
#include "y42/naming/naming.h"
#include "y42/options/options.h"

namespace x::ref::runtime::internal::naming::namespace_::testing {

namespace ynaming = ::y42::naming;

void FakeMountTables::Mount(const std::string& t, const std::string& name,
                            const std::vector<std::string>& servers, bool servesMountTable) {
  ynaming::MountEntry e;
  y42::ydlroot::time::Deadline d{clock_->Now().Add(base::Hour)};
  for (const std::string& s : servers) e.Servers.push_back({s, d});
  e.ServesMountTable = servesMountTable;
  base::MutexLock l(mu_);
  tables_[t].mounts[ynaming::Clean(name)] = std::move(e);
}

void FakeMountTables::MarkRoot(const std::string& t) {
  base::MutexLock l(mu_);
  tables_[t].root = true;
}

void FakeMountTables::Fail(const std::string& t, base::Error err) {
  base::MutexLock l(mu_);
  tables_[t].fail = std::move(err);
}

std::vector<RecordedCall> FakeMountTables::Calls() const {
  base::MutexLock l(mu_);
  return calls_;
}

int FakeMountTables::CallCount() const {
  base::MutexLock l(mu_);
  return static_cast<int>(calls_.size());
}

void FakeMountTables::ClearCalls() {
  base::MutexLock l(mu_);
  calls_.clear();
}

base::Error FakeMountTables::Call(const y42::context::Ptr& ctx, const std::string& name,
                                  const std::string& method, std::vector<y42::ydl::ReflectValue> in,
                                  std::vector<y42::ydl::ReflectValue> results,
                                  const y42::rpc::CallOpts& opts) {
  RecordedCall rc{method, name, {}, opts};
  // The RPC client follows the first Preresolved option.
  for (const auto& o : opts) {
    if (const auto* p = dynamic_cast<const y42::options::Preresolved*>(o.get())) {
      rc.target = p->Resolution;
      break;
    }
  }
  if (method == "Mount" && in.size() == 3) {
    rc.ttl = *in[1].As<uint32_t>();
    rc.flags = *in[2].As<ynaming::MountFlag>();
  }
  base::MutexLock l(mu_);
  calls_.push_back(rc);
  if (rc.target.Servers.empty()) return base::NewError("fake: call without a target");
  auto t = tables_.find(rc.target.Servers.front().Server);
  if (t == tables_.end()) return base::NewError("fake: no such server");
  if (t->second.fail) return t->second.fail;
  if (method != "ResolveStep") return base::Error();
  // The longest mounted prefix of the suffix the call was sent to.
  std::string prefix = ynaming::Clean(rc.target.Name);
  std::string rest;
  while (!prefix.empty()) {
    auto m = t->second.mounts.find(prefix);
    if (m != t->second.mounts.end()) {
      ynaming::MountEntry answer = m->second;
      answer.Name = rest;
      *results[0].As<ynaming::MountEntry>() = std::move(answer);
      return base::Error();
    }
    size_t slash = prefix.rfind('/');
    std::string last = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
    rest = rest.empty() ? last : last + "/" + rest;
    prefix = slash == std::string::npos ? "" : prefix.substr(0, slash);
  }
  if (t->second.root) return ynaming::ErrNoSuchNameRoot.New(ctx, rc.target.Name);
  return ynaming::ErrNoSuchName.New(ctx, rc.target.Name);
}

base::Result<std::shared_ptr<y42::flow::PinnedConn>> FakeMountTables::PinConnection(
    const y42::context::Ptr&, const std::string&, const y42::rpc::CallOpts&) {
  return base::NewError("fake: no connections");
}

base::Result<std::shared_ptr<y42::rpc::ClientCall>> FakeMountTables::StartCall(
    const y42::context::Ptr&, const std::string&, const std::string&,
    std::vector<y42::ydl::ReflectValue>, const y42::rpc::CallOpts&) {
  return base::NewError("fake: no streaming calls");
}

}  // namespace x::ref::runtime::internal::naming::namespace_::testing
