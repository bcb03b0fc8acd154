/*
 * Lets tests call the service's objects directly, with calls built in memory. Each call wraps a
 * security call whose tags and remote blessings are what the permissions checks work from. The
 * fixture starts a service over a temporary directory, and its helpers then build up state as the
 * service itself: a database first, then a collection in it, then rows. Those helpers report
 * failures without stopping the test, so a test can run on with whatever they returned.
 */
#include "x/ref/services/tidestore/server/call_testutil.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "x/ref/services/tidestore/server/row.h"
#include "x/ref/services/tidestore/store/store_testutil.h"
#include "y42/naming/glob_reply.h"
#include "y42/query/tideql/errors.h"
#include "y42/runtime.h"
#include "y42/security/access/access.h"
#include "y42/security/names.h"

namespace x::ref::services::tidestore::server::testing {

namespace security = ::y42::security;
namespace access = ::y42::security::access;
namespace tsapi = ::y42::services::tidestore;

y42::ydl::Value Tag(std::string_view name) {
  return y42::ydl::StringValue(access::TypicalTagType(), std::string(name));
}

// The first method of that name wins; an unknown name gives an empty list, not a failure.
std::vector<y42::ydl::Value> TagsOf(const y42::rpc::InterfaceDesc& desc, std::string_view method) {
  for (const y42::rpc::MethodDesc& m : desc.Methods) {
    if (m.Name == method) return m.Tags;
  }
  return {};
}

std::string TagName(const y42::ydl::Value& tag) { return tag.RawString(); }

// The local side is the service in both cases; only the remote blessings tell the two callers
// apart. The method name is fixed, so the tags alone stand for the method being called.
std::shared_ptr<const security::Call> SecurityCall(bool local, std::vector<y42::ydl::Value> tags) {
  security::CallParams p;
  p.Method = "Op";
  p.MethodTags = std::move(tags);
  p.LocalPrincipal = P().server;
  p.LocalBlessings = P().serverBlessings;
  p.RemoteBlessings = local ? P().serverBlessings : P().alice;
  return security::NewCall(std::move(p));
}

// The cause is read from the error's last parameter; if that holds no error, the wrapper itself is
// returned.
base::Error QueryCause(const base::Error& err) {
  if (y42::yerror::IDOf(err) != y42::query::tideql::ErrTableCantAccess.ID) return err;
  const auto* e = err.As<y42::yerror::E>();
  const base::Error* cause = e->ParamList.back().Get<base::Error>();
  return cause ? *cause : err;
}

// Reports success even for an error reply, so the sender is never stopped early.
base::Error GlobCall::Send(const y42::naming::GlobChildrenReply& reply) {
  if (const auto* n = reply.Get<y42::naming::GlobChildrenReplyName>()) names.push_back(n->Value);
  if (const auto* e = reply.Get<y42::naming::GlobChildrenReplyError>()) {
    errors.push_back(e->Value.Error.ToString());
  }
  return base::Error();
}

ServerCall Local(std::string_view tag) { return ServerCall(SecurityCall(true, {Tag(tag)})); }
ServerCall Alice(std::string_view tag) { return ServerCall(SecurityCall(false, {Tag(tag)})); }

void ServiceTest::SetUp() {
  Init();
  dir_ = store::testutil::TempDir();
  ServiceOptions opts;
  opts.Perms = DbPerms();
  opts.RootDir = dir_;
  opts.Engine = "memstore";
  opts.DevMode = DevMode();
  opts.NtpHost = "";  // no test reaches a public NTP server
  base::Result<std::shared_ptr<service>> s = NewService(Ctx(), opts);
  // A failure here returns at once with svc_ still null, which TearDown allows for.
  ASSERT_TRUE(s.ok()) << s.error().ToString();
  svc_ = *s;
  disp_ = std::make_shared<dispatcher>(svc_);
}

void ServiceTest::TearDown() {
  // Closed before its directory is removed.
  if (svc_) svc_->Close();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

access::Permissions ServiceTest::AlicePerms(const std::vector<std::string>& tags) {
  access::Permissions p;
  p.Add("svc", {"Admin", "Read", "Write", "Debug", "Resolve"});
  // With no tags alice gets no entry at all; with {"Read"} she is added under Read only.
  if (!tags.empty()) p.Add("org:alice", tags);
  return p;
}

std::shared_ptr<database> ServiceTest::MakeDb(const tsapi::Id& id, const Permissions& perms) {
  auto absent = std::make_shared<database>(svc_.get(), id);
  base::Error err = absent->Create(Ctx(), Local("Write"), std::nullopt, perms);
  EXPECT_FALSE(err) << err.ToString();
  // The object used for creation is dropped; tests get the one the service itself holds.
  std::shared_ptr<database> d = svc_->openDb(id);
  EXPECT_NE(d, nullptr);
  return d;
}

std::shared_ptr<collectionReq> ServiceTest::MakeCollection(const std::shared_ptr<database>& d,
                                                           const tsapi::Id& id,
                                                           std::optional<Permissions> perms) {
  auto c = std::make_shared<collectionReq>(id, d);
  // Calls create, not Create, which would turn empty permissions into absent ones and so store the
  // database's instead.
  base::Error err = c->create(Ctx(), Local("Write"), "", perms);
  EXPECT_FALSE(err) << err.ToString();
  return c;
}

void ServiceTest::PutRow(const std::shared_ptr<collectionReq>& c, const std::string& key,
                         const std::string& value) {
  rowReq r(key, c);
  base::Error err = r.Put(Ctx(), Local("Write"), "", y42::yom::RawBytesOf(value));
  EXPECT_FALSE(err) << err.ToString();
}

tsapi::BatchHandle ServiceTest::Begin(const std::shared_ptr<database>& d, bool readOnly,
                                      const ServerCall& call) {
  tsapi::BatchOptions bo;
  bo.ReadOnly = readOnly;
  base::Result<tsapi::BatchHandle> bh = d->BeginBatch(Ctx(), call, bo);
  EXPECT_TRUE(bh.ok()) << bh.error().ToString();
  return bh.ok() ? *bh : tsapi::BatchHandle();
}

}  // namespace x::ref::services::tidestore::server::testing
