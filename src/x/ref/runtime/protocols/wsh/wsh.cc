/*
 * Puts one shared hybrid transport into the flow library's protocol table under three names, once
 * per process.
 */
#include "x/ref/runtime/protocols/wsh/wsh.h"

#include <memory>
#include <mutex>

#include "x/ref/runtime/protocols/lib/websocket/websocket.h"
#include "y42/flow/flow.h"

namespace x::ref::runtime::protocols::wsh {

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    lib::websocket::Init();
    // Unlike "ws4", "wsh4" needs an explicit list, since it falls back to both "tcp4" and "ws4".
    auto t = std::make_shared<lib::websocket::WSH>();
    ::y42::flow::RegisterProtocol("wsh", t, {"tcp4", "tcp6", "ws4", "ws6"});
    ::y42::flow::RegisterProtocol("wsh4", t, {"tcp4", "ws4"});
    ::y42::flow::RegisterProtocol("wsh6", t, {"tcp6", "ws6"});
  });
}

}  // namespace x::ref::runtime::protocols::wsh
