/*
 * Checks that Init puts the protocol in the table and that each operation answers with its own
 * error for several argument sets. Identifiers are checked through the registered object, message
 * texts on a Bidi made directly.
 */
#include "x/ref/runtime/protocols/bidi/bidi.h"

#include <gtest/gtest.h>

#include "y42/flow/flow.h"

namespace x::ref::runtime::protocols::bidi {
namespace {

namespace flow = ::y42::flow;
namespace yerror = ::y42::yerror;

TEST(BidiTest, RefusesEverythingWhateverItIsGiven) {
  Init();
  flow::RegisteredProtocolEntry e = flow::RegisteredProtocol("bidi");
  // Stops the test on a null protocol, which the loop below would dereference.
  ASSERT_TRUE(e.Protocol);
  EXPECT_EQ(e.Names, std::vector<std::string>{"bidi"});
  struct Args {
    const char* protocol;
    const char* address;
    base::Duration timeout;
  };
  // One set fits the protocol, one names another protocol with a positive timeout, one has an
  // empty name and a negative timeout; the errors must be the same.
  const Args args[] = {{"bidi", "", base::Duration()},
                       {"tcp", "127.0.0.1:0", base::Second},
                       {"", "garbage", -base::Second}};
  for (const Args& a : args) {
    base::Result<std::shared_ptr<flow::Conn>> d =
        e.Protocol->Dial(nullptr, a.protocol, a.address, a.timeout);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(yerror::IDOf(d.error()), "yx/x/ref/runtime/protocols/bidi.BidiRoutingIdNotCached");
    base::Result<flow::ResolveResult> r = e.Protocol->Resolve(nullptr, a.protocol, a.address);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(yerror::IDOf(r.error()), ErrBidiRoutingIdNotCached.ID);
    base::Result<std::shared_ptr<flow::Listener>> l =
        e.Protocol->Listen(nullptr, a.protocol, a.address);
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(yerror::IDOf(l.error()), "yx/x/ref/runtime/protocols/bidi.CannotListenOnBidi");
  }
  Bidi b;
  // Just the ending is compared, which leaves open what {1:}{2:} expand to.
  std::string text = b.Listen(nullptr, "bidi", "").error().ToString();
  EXPECT_TRUE(text.ends_with("cannot listen on bidi protocol")) << text;
  text = b.Dial(nullptr, "bidi", "", base::Duration()).error().ToString();
  EXPECT_TRUE(text.ends_with("bidi routing id not in cache")) << text;
}

}  // namespace
}  // namespace x::ref::runtime::protocols::bidi
