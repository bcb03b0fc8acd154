/*
 * Puts one shared WebSocket transport into the flow library's protocol table under three names,
 * once per process.
 */
#include "x/ref/runtime/protocols/ws/ws.h"

#include <memory>
#include <mutex>

#include "x/ref/runtime/protocols/lib/websocket/websocket.h"
#include "y42/flow/flow.h"

namespace x::ref::runtime::protocols::ws {

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    lib::websocket::Init();
    // One object backs the three names; only "ws" carries a fall-back list.
    auto t = std::make_shared<lib::websocket::WS>();
    ::y42::flow::RegisterProtocol("ws", t, {"ws4", "ws6"});
    ::y42::flow::RegisterProtocol("ws4", t);
    ::y42::flow::RegisterProtocol("ws6", t);
  });
}

}  // namespace x::ref::runtime::protocols::ws
