/*
 * Answers a namespace client's calls from in-memory tables, which a test fills beforehand through
 * setters that create a table when it is first mentioned. Unary and streaming calls both turn
 * their options into a target entry and pass it to target(), which logs the call and picks the
 * table by the entry's first server. The answer is then built under mu_. A glob answer is worked
 * out in full when the call starts and handed to a stream object that owns its items, so reading
 * the stream needs neither the lock nor the table.
 */
#include "x/ref/runtime/internal/naming/namespace/namespace_testutil.h"

#include <deque>
#include <set>
#include <utility>

#include "y42/context/context.h"
#include "y42/glob/glob.h"
#include "y42/naming/errors.h"
#include "y42/naming/naming.h"
#include "y42/options/options.h"
#include "y42/security/blessings.h"

namespace x::ref::runtime::internal::naming::namespace_::testing {

namespace ynaming = ::y42::naming;

namespace {

// The RPC client follows the first Preresolved option.
ynaming::MountEntry preresolvedEntry(const y42::rpc::CallOpts& opts) {
  for (const auto& o : opts) {
    if (const auto* p = dynamic_cast<const y42::options::Preresolved*>(o.get())) {
      return p->Resolution;
    }
  }
  // An entry without servers makes target() fail the call, after recording it.
  return {};
}

// A glob call whose answer is known when it starts.
class fakeGlobCall final : public y42::rpc::ClientCall {
 public:
  fakeGlobCall(y42::context::Ptr ctx, std::deque<ynaming::GlobReply> items, bool hang,
               base::Error fail)
      : ctx_(std::move(ctx)), items_(std::move(items)), hang_(hang), fail_(std::move(fail)) {}

  // Hands out the prepared items first; hang_ matters only once they are used up. A failing
  // table's error does not show here but in Finish, so a reader sees a plain end of stream before
  // it.
  base::Error Recv(y42::ydl::ReflectValue item) override {
    if (!items_.empty()) {
      *item.As<ynaming::GlobReply>() = std::move(items_.front());
      items_.pop_front();
      return base::Error();
    }
    if (!hang_) return base::EndOfStream();
    base::SignalPtr done = y42::context::Done(ctx_);
    // Without a done signal the wait below could not end, so the call fails instead of blocking
    // the test forever.
    if (done == nullptr) return base::NewError("fake: a held answer needs a context that ends");
    done->Wait();
    return y42::context::Err(ctx_);
  }
  base::Error Send(y42::ydl::ReflectValue) override { return base::NewError("fake: no sends"); }
  base::Error CloseSend() override { return base::Error(); }
  base::Error Finish(std::vector<y42::ydl::ReflectValue>) override { return fail_; }
  std::pair<std::vector<std::string>, y42::security::Blessings> RemoteBlessings() const override {
    return {};
  }
  std::shared_ptr<const y42::security::Call> Security() const override { return nullptr; }

 private:
  const y42::context::Ptr ctx_;
  std::deque<ynaming::GlobReply> items_;  // used by the caller's thread only
  const bool hang_;
  const base::Error fail_;
};

// Splits at each slash and keeps empty elements: "a/b" gives "a" and "b", "a/" gives "a" and "",
// and "" gives one empty element. The <= in the loop is what lets the last, possibly empty,
// element through.
std::vector<std::string> elements(const std::string& name) {
  std::vector<std::string> out;
  size_t b = 0;
  while (b <= name.size()) {
    size_t e = name.find('/', b);
    if (e == std::string::npos) e = name.size();
    out.push_back(name.substr(b, e - b));
    b = e + 1;
  }
  return out;
}

}  // namespace

// Gathers candidate names in a sorted set, which gives the answer its order and removes paths
// shared by several mounts, then consumes the pattern one element per name element.
std::deque<ynaming::GlobReply> FakeMountTables::globAnswer(const table& t,
                                                           const y42::glob::Glob& g) {
  // The mounted names and the names on the way to them.
  std::set<std::string> names;
  for (const auto& [name, e] : t.mounts) {
    // A mount at "a/b/c" adds "a" and "a/b" here, and itself below.
    for (size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1)) {
      names.insert(name.substr(0, slash));
    }
    names.insert(name);
  }
  std::deque<ynaming::GlobReply> out;
  for (const std::string& name : names) {
    if (name.empty()) continue;
    y42::glob::Glob rest = g;
    bool matched = true;
    for (const std::string& elem : elements(name)) {
      if (!rest.Head().Match(elem)) {
        matched = false;
        break;
      }
      rest = rest.Tail();
    }
    if (!matched) continue;
    // With "a/b" mounted, the pattern "a/b/c" yields "a/b" although "c" is left over, since the
    // caller continues in the mounted servers. The path name "a" is left out there, because "b/c"
    // remains; the pattern "a" alone would yield it.
    auto m = t.mounts.find(name);
    if (m != t.mounts.end()) {
      ynaming::MountEntry e = m->second;
      // Stored entries carry no name; it is filled in on this copy.
      e.Name = name;
      out.push_back(ynaming::GlobReplyEntry{std::move(e)});
    } else if (rest.Len() == 0) {
      out.push_back(ynaming::GlobReplyEntry{ynaming::MountEntry{name, {}, false, false}});
    }
  }
  return out;
}

void FakeMountTables::GlobError(const std::string& t, const std::string& name, base::Error err) {
  base::MutexLock l(mu_);
  tables_[t].globErrors.push_back({name, std::move(err)});
}

void FakeMountTables::Hang(const std::string& t) {
  base::MutexLock l(mu_);
  tables_[t].hang = true;
}

int FakeMountTables::GlobCalls(const std::string& t) const {
  base::MutexLock l(mu_);
  int n = 0;
  for (const RecordedCall& c : calls_) {
    // Looks only at the first server of the target, the same one target() uses to choose the
    // table.
    n += c.method == "__Glob" && !c.target.Servers.empty() && c.target.Servers.front().Server == t;
  }
  return n;
}

void FakeMountTables::Mount(const std::string& t, const std::string& name,
                            const std::vector<std::string>& servers, bool servesMountTable) {
  ynaming::MountEntry e;
  // The deadline is fixed when the name is mounted, not when it is asked for, so moving the clock
  // forward afterwards brings it closer.
  y42::ydlroot::time::Deadline d{clock_->Now().Add(base::Hour)};
  for (const std::string& s : servers) e.Servers.push_back({s, d});
  e.ServesMountTable = servesMountTable;
  base::MutexLock l(mu_);
  // Keys are cleaned because Call cleans the asked name before it looks here. Mounting at the same
  // name again replaces the earlier entry.
  tables_[t].mounts[ynaming::Clean(name)] = std::move(e);
}

void FakeMountTables::MarkRoot(const std::string& t) {
  base::MutexLock l(mu_);
  tables_[t].root = true;
}

// An empty err clears an earlier failure; the mounts are untouched either way.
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

// Records before it checks anything, so calls that fail for want of a target or a table are
// counted too. The returned pointer leads into tables_ and is to be used while mu_ is held.
base::Result<const FakeMountTables::table*> FakeMountTables::target(RecordedCall rc) {
  calls_.push_back(rc);
  if (rc.target.Servers.empty()) return base::NewError("fake: call without a target");
  auto t = tables_.find(rc.target.Servers.front().Server);
  if (t == tables_.end()) return base::NewError("fake: no such server");
  return &t->second;
}

base::Error FakeMountTables::Call(const y42::context::Ptr& ctx, const std::string& name,
                                  const std::string& method, std::vector<y42::ydl::ReflectValue> in,
                                  std::vector<y42::ydl::ReflectValue> results,
                                  const y42::rpc::CallOpts& opts) {
  RecordedCall rc{method, name, preresolvedEntry(opts), opts, 0, 0, {}};
  // The second and third arguments are the ones kept, as a uint32_t and a MountFlag; a caller
  // passing other types would break these casts.
  if (method == "Mount" && in.size() == 3) {
    rc.ttl = *in[1].As<uint32_t>();
    rc.flags = *in[2].As<ynaming::MountFlag>();
  }
  base::MutexLock l(mu_);
  base::Result<const table*> t = target(rc);
  if (!t.ok()) return t.error();
  if ((*t)->fail) return (*t)->fail;
  // Other methods succeed without effect: a "Mount" sent as a call is recorded but does not change
  // the table, unlike the Mount method.
  if (method != "ResolveStep") return base::Error();
  // The longest mounted prefix of the suffix the call was sent to.
  std::string prefix = ynaming::Clean(rc.target.Name);
  std::string rest;
  // Drops one trailing element per turn and collects it in rest. With "a/b" mounted and "a/b/c/d"
  // asked, rest grows from "d" to "c/d" before "a/b" is found, and the answer's Name is "c/d". The
  // empty prefix is not looked up.
  while (!prefix.empty()) {
    auto m = (*t)->mounts.find(prefix);
    if (m != (*t)->mounts.end()) {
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
  if ((*t)->root) return ynaming::ErrNoSuchNameRoot.New(ctx, rc.target.Name);
  return ynaming::ErrNoSuchName.New(ctx, rc.target.Name);
}

base::Result<std::shared_ptr<y42::flow::PinnedConn>> FakeMountTables::PinConnection(
    const y42::context::Ptr&, const std::string&, const y42::rpc::CallOpts&) {
  return base::NewError("fake: no connections");
}

base::Result<std::shared_ptr<y42::rpc::ClientCall>> FakeMountTables::StartCall(
    const y42::context::Ptr& ctx, const std::string& name, const std::string& method,
    std::vector<y42::ydl::ReflectValue> args, const y42::rpc::CallOpts& opts) {
  if (method != "__Glob" || args.size() != 1) return base::NewError("fake: no such stream");
  RecordedCall rc{method, name, preresolvedEntry(opts), opts, 0, 0, {}};
  rc.pattern = *args[0].As<std::string>();
  // A pattern that does not parse ends the call here, before target() records it.
  base::Result<y42::glob::Glob> g = y42::glob::Parse(rc.pattern);
  if (!g.ok()) return g.error();
  base::MutexLock l(mu_);
  base::Result<const table*> t = target(rc);
  if (!t.ok()) return t.error();
  std::deque<ynaming::GlobReply> items;
  // For a failing table the call still starts, with no items; the error travels along to the
  // stream's Finish.
  if (!(*t)->fail) {
    items = globAnswer(**t, *g);
    for (const ynaming::GlobError& e : (*t)->globErrors) {
      items.push_back(ynaming::GlobReplyError{e});
    }
  }
  return std::shared_ptr<y42::rpc::ClientCall>(
      std::make_shared<fakeGlobCall>(ctx, std::move(items), (*t)->hang, (*t)->fail));
}

}  // namespace x::ref::runtime::internal::naming::namespace_::testing
