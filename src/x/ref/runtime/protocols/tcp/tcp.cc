/*
 * Puts one shared TCP transport into the flow library's protocol table under three names, once per
 * process.
 */
#include "x/ref/runtime/protocols/tcp/tcp.h"

#include <memory>
#include <mutex>

#include "x/ref/runtime/protocols/lib/framer/framer.h"
#include "x/ref/runtime/protocols/lib/tcputil/tcputil.h"
#include "y42/flow/flow.h"

namespace x::ref::runtime::protocols::tcp {

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::y42::flow::Init();
    lib::framer::Init();
    // The three registrations share this object, so a lookup by either version name yields the
    // same pointer as "tcp".
    auto t = std::make_shared<lib::tcputil::TCP>();
    ::y42::flow::RegisterProtocol("tcp", t, {"tcp4", "tcp6"});
    ::y42::flow::RegisterProtocol("tcp4", t);
    ::y42::flow::RegisterProtocol("tcp6", t);
  });
}

}  // namespace x::ref::runtime::protocols::tcp
