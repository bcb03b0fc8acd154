/*
 * Compares the encoder that replays recorded type messages with one that works everything out
 * itself. Both encode the same list of messages into recorders that keep the writes apart, so a
 * difference in bytes or in where writes are split shows up. The replayed output is then joined
 * and decoded again, to show that a reader accepts it.
 */
#include "x/ref/runtime/internal/flow/conn/blessings_flow.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "x/ref/lib/security/credentials_testutil.h"
#include "x/ref/lib/security/init.h"
#include "x/ref/runtime/internal/flow/conn/conn_testutil.h"
#include "x/ref/runtime/internal/flow/conn/errors.h"
#include "x/ref/runtime/internal/flow/conn/types.h"
#include "y42/runtime.h"
#include "y42/yom/decoder.h"

namespace x::ref::runtime::internal::flow::conn {
namespace {

namespace context = ::y42::context;
namespace security = ::y42::security;
namespace sectest = ::x::ref::lib::security::testing;
namespace yom = ::y42::yom;

class recorder final : public yom::ByteSink {
 public:
  base::Error Write(std::string_view data) override {
    writes.emplace_back(data);
    return base::Error();
  }
  std::vector<std::string> writes;
};

// Every connection's blessings flow starts from replayed type messages: the
// peer must get exactly the bytes, in exactly the writes (each one a
// message of flow 1), that a fresh encoder gives.
TEST(BlessingsEncoderTest, WritesWhatAFreshEncoderWrites) {
  Init();
  ::x::ref::lib::security::Init();
  auto [root, cancel] = context::RootContext();
  auto p = ::y42::GetPrincipal(testing::WithNewPrincipal(root, "p"));
  auto discharger = ::y42::GetPrincipal(testing::WithNewPrincipal(root, "discharger"));
  // A third-party caveat is needed to obtain a discharge below, and it gives the encoded blessings
  // a caveat to carry.
  security::Caveat tp = sectest::ThirdPartyCaveat(*discharger, "somewhere");
  security::Blessings b = p->BlessSelf("p", {tp}).value();
  security::Discharge d = sectest::Discharge(*discharger, tp, {});
  ::x::ref::lib::security::bcrypter::WireCiphertext ct;
  // Made-up contents will do, since these messages are only encoded and decoded and nothing
  // decrypts them.
  ct.PatternId = "pattern";
  ct.Bytes["id"] = "sealed";
  // One value for each kind of message that the flow handles, so types met only inside a
  // particular kind are covered as well. The empty discharge and the repeated ciphertext add lists
  // of two.
  const std::vector<BlessingsFlowMessage> values = {
      BlessingsFlowMessage(BlessingsFlowMessageBlessings{Blessings{.Blessings = b, .BKey = 1}}),
      BlessingsFlowMessage(BlessingsFlowMessageDischarges{
          Discharges{.Discharges = {d, security::Discharge()}, .DKey = 2, .BKey = 1}}),
      BlessingsFlowMessage(BlessingsFlowMessageEncryptedBlessings{
          EncryptedBlessings{.Ciphertexts = {ct}, .BKey = 3}}),
      BlessingsFlowMessage(BlessingsFlowMessageEncryptedDischarges{
          EncryptedDischarges{.Ciphertexts = {ct, ct}, .DKey = 4, .BKey = 3}}),
  };
  // Twice: the first encoder of the process may be the one that records.
  for (int round = 0; round < 2; ++round) {
    auto fresh = std::make_shared<recorder>(), primed = std::make_shared<recorder>();
    std::unique_ptr<yom::Encoder> a = yom::NewEncoder(fresh);
    std::unique_ptr<yom::Encoder> e = newBlessingsEncoder(primed);
    for (const BlessingsFlowMessage& v : values) {
      ASSERT_TRUE(a->Encode(v).ok());
      ASSERT_TRUE(e->Encode(v).ok());
    }
    // Without type messages there would be one write for the version byte and one per value, 5 for
    // these four; more than that proves that the comparison below covers type messages.
    ASSERT_GT(fresh->writes.size(), values.size() + 1) << "no type messages?";
    EXPECT_EQ(primed->writes, fresh->writes) << "round " << round;
  }
  // And a reader gets the values back from them.
  auto primed = std::make_shared<recorder>();
  std::unique_ptr<yom::Encoder> e = newBlessingsEncoder(primed);
  for (const BlessingsFlowMessage& v : values) ASSERT_TRUE(e->Encode(v).ok());
  // Write boundaries do not matter to the decoder, which reads a plain run of bytes.
  std::string all;
  for (const std::string& w : primed->writes) all += w;
  std::unique_ptr<yom::Decoder> dec = yom::NewDecoder(std::make_shared<yom::StringSource>(all));
  for (size_t i = 0; i < values.size(); ++i) {
    BlessingsFlowMessage got;
    ASSERT_TRUE(dec->Decode(&got).ok()) << i;
    // Only the kind of message is compared here, not its contents.
    EXPECT_EQ(got.Index(), values[i].Index()) << i;
  }
  cancel();
}

}  // namespace
}  // namespace x::ref::runtime::internal::flow::conn
