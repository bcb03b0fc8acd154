/*
 * Looks up the names registered by two modules, ws and wsh, and checks the transport class and
 * fall-back list behind each.
 */
#include "x/ref/runtime/protocols/ws/ws.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "x/ref/runtime/protocols/lib/websocket/websocket.h"
#include "x/ref/runtime/protocols/wsh/wsh.h"
#include "y42/flow/flow.h"

namespace x::ref::runtime::protocols::ws {
namespace {

namespace websocket = lib::websocket;

// Each name reaches its transport with the fall-back names it was
// registered with.
TEST(WebSocketRegistrationTest, Names) {
  Init();
  // The table below covers the hybrid names too, and ws's Init does not register them.
  wsh::Init();
  struct Case {
    const char* name;
    bool hybrid;
    std::vector<std::string> names;
  };
  // A name registered without fall-backs, such as "ws4", is expected to list itself.
  const Case cases[] = {
      {"ws", false, {"ws4", "ws6"}},   {"ws4", false, {"ws4"}},
      {"ws6", false, {"ws6"}},         {"wsh", true, {"tcp4", "tcp6", "ws4", "ws6"}},
      {"wsh4", true, {"tcp4", "ws4"}}, {"wsh6", true, {"tcp6", "ws6"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ::y42::flow::RegisteredProtocolEntry e = ::y42::flow::RegisteredProtocol(tc.name);
    ASSERT_TRUE(e.Protocol);
    if (tc.hybrid) {
      // The cast yields null when the entry holds a different class, so this tells the two
      // transports apart at run time.
      EXPECT_TRUE(dynamic_cast<websocket::WSH*>(e.Protocol.get()));
    } else {
      EXPECT_TRUE(dynamic_cast<websocket::WS*>(e.Protocol.get()));
    }
    EXPECT_EQ(e.Names, tc.names);
  }
}

}  // namespace
}  // namespace x::ref::runtime::protocols::ws
