/*
 * Makes server calls for tests under chosen blessings. A Callers object first sets up a server
 * that recognizes the root org; CallAs and SelfCall then hand that server, its blessings and the
 * remote side's blessings to makeCall, which packs them into a FakeCall. Grant builds permissions
 * that such calls can be checked against.
 */
#include "x/ref/services/tidestore/server/server_testutil.h"

#include <gtest/gtest.h>

#include "y42/runtime.h"
#include "y42/security/access/access.h"
#include "y42/security/names.h"
#include "y42/security/security_testutil.h"

namespace x::ref::services::tidestore::server::testutil {

namespace security = ::y42::security;
namespace access = ::y42::security::access;

access::Permissions Grant(
    std::initializer_list<std::pair<const char*, std::vector<std::string>>> grants) {
  access::Permissions p;
  for (const auto& [who, tags] : grants) p.Add(who, tags);
  return p;
}

Callers::Callers() {
  access::Init();
  server = security::testing::NewPrincipal();
  root = security::testing::NewPrincipal();
  org = security::testing::BlessSelf(*root, "org");
  // Clients' blessings chain up to org, so without this root the server would not recognize their
  // names.
  EXPECT_FALSE(security::AddToRoots(*server, org));
  serverBlessings = security::testing::Bless(*root, server->PublicKey(), org, "server");
  EXPECT_FALSE(server->BlessingStore()->SetDefault(serverBlessings));
}

y42::context::Ptr Callers::Ctx() const {
  return y42::WithPrincipal(security::testing::Ctx(), server);
}

security::Blessings Callers::Client(const std::string& name) {
  auto it = clients_.find(name);
  // A name seen before gets its cached blessings, so two calls as "alice" carry the same key. Only
  // the blessings are kept here, not the client's principal.
  if (it != clients_.end()) return it->second;
  auto client = security::testing::NewPrincipal();
  security::Blessings b = security::testing::Bless(*root, client->PublicKey(), org, name);
  clients_[name] = b;
  return b;
}

namespace {

std::shared_ptr<FakeCall> makeCall(const std::shared_ptr<security::Principal>& server,
                                   const security::Blessings& local,
                                   const security::Blessings& remote, const access::Tag& tag,
                                   const std::string& method) {
  security::CallParams p;
  p.Method = method;
  // The call carries exactly one tag, the one an authorization check compares with the tags
  // granted to the remote blessings.
  p.MethodTags = {y42::ydl::StringValue(access::TypicalTagType(), tag)};
  p.LocalPrincipal = server;
  p.LocalBlessings = local;
  p.RemoteBlessings = remote;
  auto call = std::make_shared<FakeCall>();
  call->sec = security::NewCall(std::move(p));
  return call;
}

}  // namespace

std::shared_ptr<FakeCall> Callers::CallAs(const std::string& name, const access::Tag& tag,
                                          const std::string& method) {
  return makeCall(server, serverBlessings, Client(name), tag, method);
}

std::shared_ptr<FakeCall> Callers::SelfCall(const access::Tag& tag) {
  return makeCall(server, serverBlessings, serverBlessings, tag, "Op");
}

}  // namespace x::ref::services::tidestore::server::testutil
