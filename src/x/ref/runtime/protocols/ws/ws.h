// The "ws" transport's registration: "ws" (falling back to "ws4" and "ws6"),
// "ws4" and "ws6", all served by websocket::WS. Registered by Init, which
// start-up reaches before anything looks a transport up.
#ifndef X_REF_RUNTIME_PROTOCOLS_WS_WS_H_
#define X_REF_RUNTIME_PROTOCOLS_WS_WS_H_

namespace x::ref::runtime::protocols::ws {

// Registers the three names (and the modules the transport uses); idempotent.
void Init();

}  // namespace x::ref::runtime::protocols::ws

#endif  // X_REF_RUNTIME_PROTOCOLS_WS_WS_H_
