// The "bidi" transport: makes the protocol of a manager that does not listen
// known to the protocol table while refusing every operation, so that a
// "bidi" endpoint is reached only over a connection the cache already holds
// for its routing id.
#ifndef X_REF_RUNTIME_PROTOCOLS_BIDI_BIDI_H_
#define X_REF_RUNTIME_PROTOCOLS_BIDI_BIDI_H_

#include <memory>
#include <string>

#include "y42/flow/model.h"
#include "y42/yerror/yerror.h"

namespace x::ref::runtime::protocols::bidi {

extern const ::y42::yerror::ErrorDef<> ErrCannotListenOnBidi;
extern const ::y42::yerror::ErrorDef<> ErrBidiRoutingIdNotCached;

class Bidi final : public ::y42::flow::Protocol {
 public:
  // ErrBidiRoutingIdNotCached, whatever the arguments.
  base::Result<std::shared_ptr<::y42::flow::Conn>> Dial(const ::y42::context::Ptr& ctx,
                                                        const std::string& protocol,
                                                        const std::string& address,
                                                        base::Duration timeout) override;
  // ErrCannotListenOnBidi.
  base::Result<std::shared_ptr<::y42::flow::Listener>> Listen(const ::y42::context::Ptr& ctx,
                                                              const std::string& protocol,
                                                              const std::string& address) override;
  // ErrBidiRoutingIdNotCached.
  base::Result<::y42::flow::ResolveResult> Resolve(const ::y42::context::Ptr& ctx,
                                                   const std::string& protocol,
                                                   const std::string& address) override;
};

// Registers the errors and the "bidi" protocol; idempotent.
void Init();

}  // namespace x::ref::runtime::protocols::bidi

#endif  // X_REF_RUNTIME_PROTOCOLS_BIDI_BIDI_H_
