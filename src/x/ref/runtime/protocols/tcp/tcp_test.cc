/*
 * Exercises the registrations through the flow table: one test compares the looked-up entries, the
 * other passes a message over a loopback connection. Both call Init themselves, so they can run
 * alone or in either order.
 */
#include "x/ref/runtime/protocols/tcp/tcp.h"

#include <gtest/gtest.h>

#include "base/go.h"
#include "y42/flow/flow.h"

namespace x::ref::runtime::protocols::tcp {
namespace {

namespace flow = ::y42::flow;

TEST(TCPRegistrationTest, NamesAndFallBacks) {
  Init();
  struct Case {
    const char* name;
    std::vector<std::string> names;
  };
  // The version names are registered without fall-backs, and such an entry lists its own name:
  // "tcp4" gives {"tcp4"}, not an empty list.
  const Case cases[] = {
      {"tcp", {"tcp4", "tcp6"}},
      {"tcp4", {"tcp4"}},
      {"tcp6", {"tcp6"}},
  };
  std::shared_ptr<flow::Protocol> first;
  for (const Case& c : cases) {
    flow::RegisteredProtocolEntry e = flow::RegisteredProtocol(c.name);
    ASSERT_TRUE(e.Protocol) << c.name;
    EXPECT_EQ(e.Names, c.names) << c.name;
    if (!first) first = e.Protocol;
    EXPECT_EQ(e.Protocol, first) << "one transport serves every name";
  }
}

TEST(TCPRegistrationTest, ExchangesMessagesThroughTheTable) {
  Init();
  std::shared_ptr<flow::Protocol> tcp = flow::RegisteredProtocol("tcp").Protocol;
  ASSERT_TRUE(tcp);
  // Port 0 lets the system pick a free port; the dial below learns it from Addr().
  base::Result<std::shared_ptr<flow::Listener>> ln = tcp->Listen(nullptr, "tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln.ok()) << ln.error().ToString();
  // The server task writes this and the test reads it only after Join, which orders the two
  // accesses.
  base::Result<std::string> got = std::string();
  base::Task server = base::Go("server", [&] {
    base::Result<std::shared_ptr<flow::Conn>> c = (*ln)->Accept(nullptr);
    if (!c.ok()) {
      got = c.error();
      return;
    }
    got = (*c)->ReadMsg();
  });
  base::Result<std::shared_ptr<flow::Conn>> c =
      tcp->Dial(nullptr, "tcp", (*ln)->Addr().Address, base::Second);
  ASSERT_TRUE(c.ok()) << c.error().ToString();
  std::string_view parts[] = {"one ", "message"};
  EXPECT_TRUE((*c)->WriteMsg(parts).err.ok());
  server.Join();
  ASSERT_TRUE(got.ok()) << got.error().ToString();
  EXPECT_EQ(*got, "one message");
  EXPECT_TRUE((*ln)->Close().ok());
}

}  // namespace
}  // namespace x::ref::runtime::protocols::tcp
