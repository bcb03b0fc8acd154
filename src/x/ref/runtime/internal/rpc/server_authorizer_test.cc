/*
 * Checks how the client decides whether to call a server, given a blessing pattern, call options
 * and the names in the server's endpoint. The fixture builds one client principal and two sets of
 * blessings for the server, one that the client recognises and one that it does not. Check puts
 * them in a security call and runs the authorizer that newServerAuthorizer built. One test runs a
 * table of combinations and compares errors; the other compares pointers to show that an empty
 * pattern adds no wrapper.
 */
#include "x/ref/runtime/internal/rpc/server_authorizer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "x/ref/runtime/internal/rpc/errors.h"
#include "y42/naming/endpoint.h"
#include "y42/options/options.h"
#include "y42/rpc/errors.h"
#include "y42/security/authorizer.h"
#include "y42/security/names.h"
#include "y42/security/security_testutil.h"
#include "y42/yerror/yerror.h"

namespace x::ref::runtime::internal::rpc {
namespace {

namespace naming = ::y42::naming;
namespace options = ::y42::options;
namespace security = ::y42::security;
namespace yerror = ::y42::yerror;
using ::y42::rpc::CallOpts;

// A distinct error value, so that a test can tell this refusal from the ones newServerAuthorizer
// makes itself.
inline const base::SingletonError errRefused{"refused by the caller's own authorizer"};

class refuseAll final : public security::Authorizer {
 public:
  base::Error Authorize(const ::y42::context::Ptr&, const security::Call&) const override {
    return errRefused();
  }
};

// Wraps an authorizer as a call option, the form in which a caller replaces the endpoint check.
std::shared_ptr<const ::y42::rpc::CallOpt> Opt(std::shared_ptr<const security::Authorizer> a) {
  return std::make_shared<options::ServerAuthorizer>(std::move(a));
}

class ServerAuthorizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::y42::rpc::Init();
    // Inside this namespace, plain rpc is the internal package and not ::y42::rpc, so the two
    // calls initialise different packages.
    rpc::Init();
    client_ = security::testing::NewPrincipal();
    auto root = security::testing::NewPrincipal();
    security::Blessings rootB = security::testing::BlessSelf(*root, "root");
    // Trusting the root's blessings is what makes names under "root" valid for client_; without it
    // "root:server" would be as unknown as "stranger".
    ASSERT_FALSE(security::AddToRoots(*client_, rootB));
    auto server = security::testing::NewPrincipal();
    recognised_ = security::testing::Bless(*root, server->PublicKey(), rootB, "server");
    // Made for the same server key as recognised_, so the two differ in who vouches for the name
    // and not in who holds the key.
    stranger_ = security::testing::BlessSelf(*server, "stranger");
  }

  // The client's check of a server presenting blessings b at endpoint ep.
  base::Error Check(const security::Authorizer& a, const security::Blessings& b,
                    const naming::Endpoint& ep) {
    security::CallParams p;
    // The local principal's roots decide which of the remote blessings' names count as valid.
    p.LocalPrincipal = client_;
    p.RemoteBlessings = b;
    p.RemoteEndpoint = ep;
    return a.Authorize(security::testing::Ctx(), *security::NewCall(p));
  }

  std::shared_ptr<security::Principal> client_;
  security::Blessings recognised_;  // "root:server", which the client recognises
  security::Blessings stranger_;    // "stranger", which it does not
};

TEST_F(ServerAuthorizerTest, OptionEndpointAndPattern) {
  naming::Endpoint plain = *naming::ParseEndpoint("@6@tcp@h:1@@@s@@@");
  // The names are set on a copy; plain stays without names for the cases that must not depend on
  // the endpoint.
  naming::Endpoint namesOther = plain.WithBlessingNames({"root:other"});
  naming::Endpoint namesServer = plain.WithBlessingNames({"root:server"});
  auto allow = Opt(security::AllowEveryone());
  auto refuse = Opt(std::make_shared<refuseAll>());

  // Which check is expected to decide: none refuses, the endpoint's names, the pattern, or the
  // caller's own authorizer.
  enum Want { kOK, kEndpoint, kNotAllowed, kRefused };
  struct Case {
    const char* name;
    std::string pattern;
    CallOpts opts;
    bool recognised;  // else the stranger's blessings
    naming::Endpoint ep;
    Want want;
  };
  // An empty pattern means no pattern check. Otherwise both checks must pass: with {allow} and
  // "root:other", the option accepts "root:server" but the pattern does not match it, giving
  // kNotAllowed. With "..." and an endpoint naming "root:other", the pattern would accept but the
  // endpoint check refuses, giving kEndpoint.
  const Case cases[] = {
      {"endpoint without names admits anyone", "", {}, false, plain, kOK},
      {"endpoint names the server", "", {}, true, namesServer, kOK},
      {"endpoint names someone else", "", {}, true, namesOther, kEndpoint},
      {"pattern is the name", "root:server", {}, true, plain, kOK},
      {"pattern is a prefix at a boundary", "root", {}, true, plain, kOK},
      {"pattern is a prefix inside an element", "root:serv", {}, true, plain, kNotAllowed},
      {"exact pattern refuses an extension", "root:$", {}, true, plain, kNotAllowed},
      {"exact pattern admits the name", "root:server:$", {}, true, plain, kOK},
      {"... admits a server with no valid name", "...", {}, false, plain, kOK},
      {"any other pattern refuses it", "stranger", {}, false, plain, kNotAllowed},
      {"pattern adds to the endpoint check", "...", {}, true, namesOther, kEndpoint},
      {"option replaces the endpoint check", "", {allow}, true, namesOther, kOK},
      {"pattern adds to the option", "root:other", {allow}, true, plain, kNotAllowed},
      {"option's refusal comes back unchanged", "...", {refuse}, true, plain, kRefused},
      {"only the first option counts (allow)", "", {allow, refuse}, true, plain, kOK},
      {"only the first option counts (refuse)", "", {refuse, allow}, true, plain, kRefused},
  };
  for (const Case& c : cases) {
    std::shared_ptr<const security::Authorizer> a =
        newServerAuthorizer(security::BlessingPattern(c.pattern), c.opts);
    base::Error err = Check(*a, c.recognised ? recognised_ : stranger_, c.ep);
    switch (c.want) {
      case kOK:
        EXPECT_FALSE(err) << c.name << ": " << err.ToString();
        break;
      case kEndpoint:
        // Compared by ID, since the error's text varies with the names involved.
        EXPECT_EQ(yerror::IDOf(err), security::EndpointAuthorizationFailed.ID) << c.name;
        break;
      case kNotAllowed:
        EXPECT_EQ(yerror::IDOf(err), errAuthServerNotAllowed.ID) << c.name;
        // The refusal says what was presented and what was asked for.
        EXPECT_NE(err.ToString().find(c.pattern), std::string::npos) << err.ToString();
        // The name must appear in the message even though the client does not accept it as valid,
        // so the caller can see who answered.
        if (!c.recognised) {
          EXPECT_NE(err.ToString().find("stranger"), std::string::npos) << err.ToString();
        }
        break;
      case kRefused:
        // The whole error is compared, not just an ID, so wrapping the option's refusal in another
        // error would fail here.
        EXPECT_EQ(err, errRefused()) << c.name << ": " << err.ToString();
        break;
    }
  }
}

// Without a pattern nothing is wrapped: the option itself, or the
// endpoint authorizer itself.
TEST_F(ServerAuthorizerTest, NoPatternGivesTheBaseAuthorizer) {
  // Comparing shared pointers compares addresses, so an equivalent but newly made authorizer would
  // fail.
  EXPECT_EQ(newServerAuthorizer(security::BlessingPattern(""), {}), security::EndpointAuthorizer());
  auto opt = Opt(security::AllowEveryone());
  // An unrelated option comes first: the search must go by type and not simply take the first
  // element.
  CallOpts opts{std::make_shared<options::NoRetry>(), opt};
  std::shared_ptr<const security::Authorizer> a =
      newServerAuthorizer(security::BlessingPattern(""), opts);
  // The two pointers have different static types, so both are cast to the option's type before
  // comparing. The cast of opt is not null, because Opt makes exactly that type; a wrapper in a
  // would cast to null and differ.
  EXPECT_EQ(std::dynamic_pointer_cast<const options::ServerAuthorizer>(a),
            std::dynamic_pointer_cast<const options::ServerAuthorizer>(opt));
}

}  // namespace
}  // namespace x::ref::runtime::internal::rpc
