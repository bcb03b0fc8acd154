/*
 * Tests the login exchange against a real HTTPS server run as a child process on loopback, and the
 * query escaping and address building without one. A test steers the server through a JSON routes
 * file that says what each path answers, and reads back the log of requests beside it. The suite
 * shares one server, while each LoginTest gets empty routes, a fresh principal to log in and a
 * second principal that plays the identity service by signing the blessings.
 */
#include "x/ref/services/tidestore/bridge/login.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/child_testutil.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "x/ref/lib/security/principal.h"
#include "x/ref/runtime/internal/modules.h"
#include "y42/runtime.h"
#include "y42/security/caveat.h"
#include "y42/yom/oneshot.h"

namespace x::ref::services::tidestore::bridge {
namespace {

namespace ysec = ::y42::security;
namespace lsec = ::x::ref::lib::security;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Runs the program to its end, its output dropped; true when it exits
// with 0.
bool Run(const std::string& program, const std::vector<std::string>& args) {
  base::testing::Child c(program, args);
  c.CloseInput();
  // Drains the output until it ends, so the program cannot block on a full pipe.
  c.ReadAllLines();
  int status = c.Stop();
  // A program killed by a signal has no exit status, so WIFEXITED must be asked first.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The stand-in identity service over https on loopback, with a certificate
// made for this run; it ends when its standard input closes.
class IdentityServer {
 public:
  // Failures are recorded in ok_ because gtest's ASSERT macros cannot be used in a constructor;
  // SetUp checks it for every test.
  IdentityServer() {
    // The process id keeps the directories of runs going on at the same time apart.
    dir_ = std::filesystem::path(::testing::TempDir()) / ("login_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    cert_ = dir_ + "/cert.pem";
    routes_ = dir_ + "/routes.json";
    SetRoutes("{}");
    // The certificate is self-signed, so the same file serves as the server's certificate and as
    // the client's CAFile. The subjectAltName must hold the IP address, since the client checks it
    // against the host in URL(). "-nodes" leaves the key without a passphrase.
    ok_ = Run("/usr/bin/openssl",
              {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
               "-nodes", "-keyout", dir_ + "/key.pem", "-out", cert_, "-days", "1", "-subj",
               "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    if (!ok_) return;
    std::string script = std::string(TS_SOURCE_DIR) +
                         "/src/x/ref/services/tidestore/bridge/testdata/identity_server.py";
    server_ = std::make_unique<base::testing::Child>(
        "/usr/bin/python3", std::vector<std::string>{script, cert_, dir_ + "/key.pem", routes_},
        base::testing::ChildOptions{.err = base::testing::ChildStream::kInherit});
    // The port is known only once the child reports it: "PORT=43121" sets port_ to 43121. No line,
    // or a different one, leaves ok_ false.
    std::optional<std::string> line = server_->ReadLine(std::chrono::minutes(1));
    ok_ = line && sscanf(line->c_str(), "PORT=%d", &port_) == 1;
  }
  ~IdentityServer() {
    // The end of its input ends it.
    server_.reset();
    // Comes after the reset because the child uses the routes and the log in this directory.
    std::filesystem::remove_all(dir_);
  }

  bool ok() const { return ok_; }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_); }
  IdentityService Service(base::Duration timeout = base::Minute) const {
    return IdentityService{.BaseURL = URL(), .CAFile = cert_, .Timeout = timeout};
  }
  void SetRoutes(const std::string& json) {
    // The temporary stream closes at the end of this statement, so the text is complete before the
    // rename. The rename then replaces the old file in one step, and the server cannot read half
    // of a new one.
    std::ofstream(routes_ + ".tmp") << json;
    std::filesystem::rename(routes_ + ".tmp", routes_);
  }
  // No routes, no requests.
  void Reset() {
    SetRoutes("{}");
    // A log that does not exist yet is no error; remove just returns false.
    std::filesystem::remove(routes_ + ".log");
  }
  // The paths with queries asked so far, one a line.
  std::string Requests() const {
    // With no log file the stream fails to open and the result is "", which tests use to show that
    // nothing was asked.
    std::ifstream f(routes_ + ".log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

 private:
  std::string dir_, cert_, routes_;
  bool ok_ = false;
  std::unique_ptr<base::testing::Child> server_;
  int port_ = 0;
};

// The body is put into the JSON unescaped, so it must hold no quotes, backslashes or control
// characters; base64 and the short texts used here fit.
std::string Route(int status, const std::string& body) {
  return "{\"status\": " + std::to_string(status) + ", \"body\": \"" + body + "\"}";
}

class LoginTest : public ::testing::Test {
 protected:
  // One server for the suite: making its certificate and starting it is
  // the slow part.
  static void SetUpTestSuite() {
    ::x::ref::runtime::internal::InitModules();
    server_ = new IdentityServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    // A failed ASSERT in SetUp skips the test body, so a missing tool gives this message rather
    // than a row of odd failures.
    ASSERT_TRUE(server_->ok()) << "cannot start the https test server (openssl, python3)";
    server_->Reset();
    auto p = lsec::NewPrincipal();
    ASSERT_TRUE(p.ok());
    principal_ = *p;
    // The root context has no deadline, so exchanges under ctx_ are bounded by the service's
    // Timeout.
    auto root = ::y42::context::RootContext();
    ctx_ = ::y42::WithPrincipal(root.first, principal_);
    cancel_ = root.second;
    auto id = lsec::NewPrincipal();
    ASSERT_TRUE(id.ok());
    identity_ = *id;
  }
  void TearDown() override {
    // Empty when SetUp stopped at an ASSERT before setting it.
    if (cancel_) cancel_();
  }

  // What the identity service answers for key: blessings "identity:alice".
  std::string Granted(const ysec::PublicKeyPtr& key) {
    // The identity principal names itself "identity" and extends that to key with "alice". The
    // result is encoded in the reverse order of the client's decoding: yom first, then base64.
    auto self = identity_->BlessSelf("identity");
    auto b = identity_->Bless(key, *self, "alice", ysec::unconstrainedUseCaveat());
    auto bytes = ::y42::yom::Encode(*b);
    return base::Base64Encode(*bytes, base::Base64Alphabet::kURL);
  }
  std::string DefaultName() const { return principal_->BlessingStore()->Default().first.String(); }

  static inline IdentityServer* server_ = nullptr;
  std::shared_ptr<ysec::Principal> principal_, identity_;
  ::y42::context::Ptr ctx_;
  ::y42::context::CancelFunc cancel_;
};

TEST(LoginCodingTest, QueryEscape) {
  // A space becomes "+" and a real "+" becomes "%2B", so the two stay distinct.
  EXPECT_EQ(internal::QueryEscape("a b&c=d+e/f?%"), "a+b%26c%3Dd%2Be%2Ff%3F%25");
  EXPECT_EQ(internal::QueryEscape("Az09-_.~"), "Az09-_.~");
  // Both bytes lie above 0x7F and are negative where char is signed, which exercises the unsigned
  // conversion.
  EXPECT_EQ(internal::QueryEscape("\xc3\xa9"), "%C3%A9");
}

TEST(LoginCodingTest, BlessingURL) {
  auto p = lsec::NewPrincipal();
  ASSERT_TRUE(p.ok());
  ysec::PublicKeyPtr key = (*p)->PublicKey();
  ASSERT_EQ(key->MarshalBinary().size(), 91u);
  std::string b64 = base::Base64Encode(key->MarshalBinary(), base::Base64Alphabet::kURL);
  // 91 bytes are 30 groups of three and one byte over: 31 groups of four characters, the last
  // padded with "==".
  ASSERT_EQ(b64.size(), 124u);
  ASSERT_EQ(b64.substr(122), "==");
  // Any path, query and fragment of the base address are replaced.
  IdentityService svc{
      .BaseURL = "https://id.test:8443/old/path?x=1#frag", .CAFile = "", .Timeout = base::Second};
  // Unescaped, the "&" in this token would start a parameter of its own.
  auto url = token2blessingURL(svc, "t&k=n v", *key);
  ASSERT_TRUE(url.ok()) << url.error().ToString();
  EXPECT_EQ(*url, "https://id.test:8443/auth/quillon/bless?output_format=base64yom&public_key=" +
                      b64.substr(0, 122) + "%3D%3D&token=t%26k%3Dn+v");

  // "http" is refused for its scheme and "not a url" already by the parser, yet callers see the
  // same prefix.
  for (std::string base : {"http://id.test", "ftp://id.test", "not a url"}) {
    svc.BaseURL = base;
    auto r = token2blessingURL(svc, "tok", *key);
    EXPECT_FALSE(r.ok()) << base;
    if (!r.ok()) {
      EXPECT_THAT(r.error().ToString(), StartsWith("failed to parse blessing URL: "));
    }
  }
}

TEST_F(LoginTest, BlessingsBecomeTheDefaultAndTheTokenArrivesIntact) {
  server_->SetRoutes("{\"/auth/quillon/bless\": " + Route(200, Granted(principal_->PublicKey())) +
                     "}");
  // Holds "&", "=", a space and "+", each of which would change the query's meaning if sent as it
  // is.
  const std::string token = "ya29.a&b=c d+e";
  // The provider's name is taken in any letter case.
  ASSERT_FALSE(SetBlessings(ctx_, server_->Service(), "QuilLON", token));
  EXPECT_EQ(DefaultName(), "identity:alice");
  EXPECT_EQ(principal_->BlessingStore()->ForPeer({"anyone"}).String(), "identity:alice");
  std::string requests = server_->Requests();
  EXPECT_THAT(requests, StartsWith("/auth/quillon/bless?output_format=base64yom&public_key="));
  // The log keeps the query still escaped. The newline straight after the token shows that nothing
  // follows it.
  EXPECT_THAT(requests, HasSubstr("%3D%3D&token=ya29.a%26b%3Dc+d%2Be\n"));
}

TEST_F(LoginTest, OnlyTheOneProviderIsSupported) {
  base::Error err = SetBlessings(ctx_, server_->Service(), "Gmail", "tok");
  EXPECT_EQ(err.ToString(),
            "unsupported oauthProvider \"Gmail\"; currently, \"quillon\" is the only supported "
            "provider");
  // The provider is refused before any request goes out.
  EXPECT_EQ(server_->Requests(), "");
}

TEST_F(LoginTest, FailuresLeaveThePrincipalAloneAndNeverShowTheToken) {
  // Gives the principal a known default, so a change made by a failed login would show.
  ASSERT_FALSE(lsec::InitDefaultBlessings(*principal_, "before"));
  auto other = lsec::NewPrincipal();
  ASSERT_TRUE(other.ok());
  const std::string https = server_->URL();
  const std::string token = "secret-token-0123";
  struct Case {
    std::string name;
    std::string routes;
    base::Duration timeout;
    std::vector<std::string> want;  // parts of the error text
  };
  // In the first case "n" and "o" are valid base64 and the space at index 2 is not, hence "input
  // byte 2". "imed out" leaves off the first letter so that either case matches.
  std::vector<Case> cases = {
      {"body not base64, status named",
       Route(403, "no such token"),
       base::Minute,
       {"invalid base64 encoded blessings: illegal base64 data at input byte 2",
        "(HTTP status 403)"}},
      {"base64 of something else",
       Route(200, base::Base64Encode("not an encoding", base::Base64Alphabet::kURL)),
       base::Minute,
       {"invalid encoded blessings: ", "(HTTP status 200)"}},
      {"blessings for another key",
       Route(200, Granted((*other)->PublicKey())),
       base::Minute,
       {"failed to use blessings: "}},
      {"redirect to plain http",
       "{\"status\": 302, \"location\": \"http://127.0.0.1:1/auth/quillon/bless\"}",
       base::Minute,
       {"HTTP request to exchange OAuth token for blessings failed: "}},
      {"no answer within the own limit",
       "{\"hang\": true}",
       200 * base::Millisecond,
       {"HTTP request to exchange OAuth token for blessings failed: ", "imed out"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->SetRoutes("{\"/auth/quillon/bless\": " + c.routes + "}");
    base::Error err = SetBlessings(ctx_, server_->Service(c.timeout), "quillon", token);
    ASSERT_TRUE(err);
    for (const std::string& w : c.want) EXPECT_THAT(err.ToString(), HasSubstr(w));
    EXPECT_THAT(err.ToString(), Not(HasSubstr(token)));
    EXPECT_EQ(DefaultName(), "before");
  }
  // Still 1 after all the cases, so the blessings refused at installation left no extra root
  // behind.
  EXPECT_EQ(principal_->Roots()->Dump().size(), 1u);
}

TEST_F(LoginTest, RedirectsAreFollowedOverHttps) {
  // Only "/moved" answers with blessings, so success proves that the redirect was followed.
  server_->SetRoutes(
      "{\"/auth/quillon/bless\": {\"status\": 307, \"location\": \"" + server_->URL() +
      "/moved\"}, \"/moved\": " + Route(200, Granted(principal_->PublicKey())) + "}");
  ASSERT_FALSE(SetBlessings(ctx_, server_->Service(), "quillon", "tok"));
  EXPECT_EQ(DefaultName(), "identity:alice");
}

TEST_F(LoginTest, TheContextBoundsTheExchange) {
  server_->SetRoutes("{\"/auth/quillon/bless\": {\"hang\": true}}");
  // The service's own limit below is an hour, so only this deadline can end the hanging request
  // soon.
  auto [ctx, cancel] = ::y42::context::WithTimeout(ctx_, 200 * base::Millisecond);
  base::Error err = SetBlessings(ctx, server_->Service(base::Hour), "quillon", "tok");
  cancel();
  // The text is the same whether libcurl's limit or the context's timer fires first, because Get
  // maps both to the deadline error.
  EXPECT_EQ(err.ToString(),
            "HTTP request to exchange OAuth token for blessings failed: context deadline "
            "exceeded");
}

TEST_F(LoginTest, AnUntrustedCertificateIsRefused) {
  server_->SetRoutes("{\"/auth/quillon/bless\": " + Route(200, Granted(principal_->PublicKey())) +
                     "}");
  IdentityService svc = server_->Service();
  svc.CAFile.clear();  // the system's authorities know nothing of the test certificate
  base::Error err = SetBlessings(ctx_, svc, "quillon", "tok");
  EXPECT_THAT(err.ToString(),
              StartsWith("HTTP request to exchange OAuth token for blessings failed: "));
  // The handshake fails before the request is written, so the token never reaches the server.
  EXPECT_EQ(server_->Requests(), "");
}

}  // namespace
}  // namespace x::ref::services::tidestore::bridge
