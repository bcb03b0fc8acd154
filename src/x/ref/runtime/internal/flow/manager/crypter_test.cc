// Blessings encryption end to end: a listening manager whose authorized
// peers are blessing patterns sends its blessings encrypted for them, and
// only a dialer whose crypter holds a matching key can read them.
#include "x/ref/lib/security/bcrypter/crypter.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "x/lib/ibe/ibe_testutil.h"
#include "x/ref/runtime/internal/flow/conn/errors.h"
#include "x/ref/runtime/internal/flow/manager/errors.h"
#include "x/ref/runtime/internal/flow/manager/manager.h"
#include "x/ref/runtime/internal/flow/manager/testproxy_testutil.h"
#include "x/ref/runtime/protocols/tcp/tcp.h"
#include "y42/context/context.h"
#include "y42/flow/flow.h"
#include "y42/yerror/yerror.h"

namespace x::ref::runtime::internal::flow::manager {
namespace {

namespace bcrypter = ::x::ref::lib::security::bcrypter;
namespace context = ::y42::context;
namespace ibe = ::x::lib::ibe;
namespace naming = ::y42::naming;
namespace yflow = ::y42::flow;
using testing::acceptAll;
using testing::WithPrincipalNamed;
using ::y42::security::BlessingPattern;

const ibe::TestMaster& Master(int i) {
  static const auto* m = new ibe::TestMaster[2]{ibe::TestSetup(ibe::Scheme::kBB2, "R"),
                                                ibe::TestSetup(ibe::Scheme::kBB2, "R again")};
  return m[i];
}

// Whether id is the identifier of err or of a cause in its chain.
bool HasCause(base::Error err, const std::string& id) {
  while (err) {
    if (::y42::yerror::IDOf(err) == id) return true;
    const auto* e = err.As<::y42::yerror::E>();
    if (e == nullptr || e->ParamList.empty()) return false;
    const auto* cause = e->ParamList.back().Get<base::Error>();
    if (cause == nullptr) return false;
    err = *cause;
  }
  return false;
}

class CrypterDialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    ::x::ref::runtime::protocols::tcp::Init();
    std::tie(ctx_, cancel_) = context::WithCancel(context::RootContext().first);
    server_ = WithPrincipalNamed(ctx_, "server");
    old_ = ibe::SetRandomSource([this](std::span<uint8_t> out) {
      draws_++;
      RAND_bytes(out.data(), static_cast<int>(out.size()));
      return base::Error();
    });
  }
  void TearDown() override {
    cancel_();
    for (const auto& m : managers_) m->Closed()->Wait();
    ibe::SetRandomSource(old_);
  }

  // A listening manager presenting the server's blessings to peers matching
  // R:friend, with a crypter that knows the parameters of master i for R.
  std::pair<std::shared_ptr<yflow::Manager>, naming::Endpoint> Acceptor(int master, uint64_t rid) {
    auto c = bcrypter::NewCrypter();
    c->AddParams(nullptr, bcrypter::Params("R", Master(master).params)).IgnoreError();
    auto m = New(bcrypter::WithCrypter(server_, c), naming::FixedRoutingID(rid), nullptr,
                 base::Duration(), base::Duration(), {BlessingPattern("R:friend")});
    managers_.push_back(m);
    EXPECT_TRUE(m->Listen(ctx_, "tcp", "127.0.0.1:0").ok());
    return {m, m->Status().Endpoints.at(0)};
  }

  // The context of a dialer whose crypter holds the keys of blessing under
  // R from master i; no crypter for an empty blessing.
  context::Ptr Dialer(const std::string& blessing, int master = 0) {
    context::Ptr ctx = WithPrincipalNamed(ctx_, "client");
    if (blessing.empty()) return ctx;
    std::vector<std::shared_ptr<const ibe::PrivateKey>> keys;
    for (const auto& p : bcrypter::matchedBy(blessing, "R")) {
      keys.push_back(ibe::TestExtract(Master(master), p));
    }
    auto c = bcrypter::NewCrypter();
    EXPECT_TRUE(
        c->AddKey(nullptr, bcrypter::PrivateKey(blessing,
                                                bcrypter::Params("R", Master(master).params), keys))
            .ok());
    return bcrypter::WithCrypter(ctx, c);
  }

  // Dials ep from a new manager of ctx and sends text on the flow.
  base::Error DialAndSend(const context::Ptr& ctx, const naming::Endpoint& ep,
                          const std::string& text) {
    auto m = New(ctx, naming::NullRoutingID, nullptr, base::Duration(), base::Duration(), {});
    managers_.push_back(m);
    auto f = m->Dial(ctx, ep, std::make_shared<acceptAll>(), base::Duration());
    if (!f.ok()) return f.error();
    return (*f)->Write(text).err;
  }

  static std::string Accepted(const std::shared_ptr<yflow::Manager>& m, const context::Ptr& ctx) {
    auto in = m->Accept(ctx);
    if (!in.ok()) return "accept: " + in.error().ToString();
    return (*in)->ReadMsg().value_or("<read failed>");
  }

  context::Ptr ctx_, server_;
  context::CancelFunc cancel_;
  std::vector<std::shared_ptr<yflow::Manager>> managers_;
  ibe::RandomSource old_;
  std::atomic<int> draws_{0};
};

TEST_F(CrypterDialTest, OnlyAMatchingKeyReadsTheServersBlessings) {
  auto [acceptor, ep] = Acceptor(0, 0xA1);
  ASSERT_TRUE(DialAndSend(Dialer("R:friend"), ep, "hello").ok());
  EXPECT_EQ(Accepted(acceptor, ctx_), "hello");
  int draws = draws_.load();
  EXPECT_GE(draws, 1);

  base::Error other = DialAndSend(Dialer("R:other"), ep, "x");
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(HasCause(other, conn::ErrNoPrivateKey.ID)) << other.ToString();

  base::Error none = DialAndSend(Dialer(""), ep, "x");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(HasCause(none, conn::ErrNoCrypter.ID)) << none.ToString();

  // The same blessings for the same pattern again: from the cache.
  ASSERT_TRUE(DialAndSend(Dialer("R:friend"), ep, "again").ok());
  EXPECT_EQ(Accepted(acceptor, ctx_), "again");
  EXPECT_EQ(draws_.load(), draws);
}

// Two acceptors presenting the same blessings for the same pattern, with
// parameters of different providers for R: each encrypts for its own.
TEST_F(CrypterDialTest, TheCacheNeverCrossesCrypters) {
  auto [first, ep1] = Acceptor(0, 0xB1);
  auto [second, ep2] = Acceptor(1, 0xB2);
  ASSERT_TRUE(DialAndSend(Dialer("R:friend", 0), ep1, "one").ok());
  EXPECT_EQ(Accepted(first, ctx_), "one");
  base::Error err = DialAndSend(Dialer("R:friend", 1), ep2, "two");
  ASSERT_TRUE(err.ok()) << err.ToString();
  EXPECT_EQ(Accepted(second, ctx_), "two");
}

}  // namespace
}  // namespace x::ref::runtime::internal::flow::manager
