/*
 * Registers a protocol named "bidi" whose three operations fail at once, without looking at
 * protocol, address or timeout. Dial and Resolve share one error and Listen has its own, so a
 * caller can tell a routing id that is not cached from an attempt to listen. The context is used
 * only to build the error.
 */
#include "x/ref/runtime/protocols/bidi/bidi.h"

#include <mutex>

#include "y42/flow/flow.h"

namespace x::ref::runtime::protocols::bidi {

namespace yerror = ::y42::yerror;

constexpr yerror::Package kPkg{"yx/x/ref/runtime/protocols/bidi"};
// The test compares the text after {1:}{2:}, so a change to that wording must be made there too.
const yerror::ErrorDef<> ErrCannotListenOnBidi{kPkg, "CannotListenOnBidi", yerror::NoRetry,
                                               "{1:}{2:} cannot listen on bidi protocol"};
const yerror::ErrorDef<> ErrBidiRoutingIdNotCached{kPkg, "BidiRoutingIdNotCached", yerror::NoRetry,
                                                   "{1:}{2:} bidi routing id not in cache"};

base::Result<std::shared_ptr<::y42::flow::Conn>> Bidi::Dial(const ::y42::context::Ptr& ctx,
                                                            const std::string&, const std::string&,
                                                            base::Duration) {
  return ErrBidiRoutingIdNotCached.New(ctx);
}

base::Result<std::shared_ptr<::y42::flow::Listener>> Bidi::Listen(const ::y42::context::Ptr& ctx,
                                                                  const std::string&,
                                                                  const std::string&) {
  return ErrCannotListenOnBidi.New(ctx);
}

base::Result<::y42::flow::ResolveResult> Bidi::Resolve(const ::y42::context::Ptr& ctx,
                                                       const std::string&, const std::string&) {
  return ErrBidiRoutingIdNotCached.New(ctx);
}

void Init() {
  static std::once_flag once;
  // Callers that arrive while the first is still registering wait for it, so they too return with
  // "bidi" in the table.
  std::call_once(once, [] {
    ::y42::flow::Init();
    yerror::RegisterAll({&ErrCannotListenOnBidi, &ErrBidiRoutingIdNotCached});
    ::y42::flow::RegisterProtocol("bidi", std::make_shared<Bidi>());
  });
}

}  // namespace x::ref::runtime::protocols::bidi
