// The "wsh" transport's registration: "wsh" (falling back to "tcp4", "tcp6",
// "ws4" and "ws6"), "wsh4" and "wsh6", all served by websocket::WSH, whose
// listeners take WebSocket and plain framed TCP clients on one port.
// Registered by Init, which start-up reaches before anything looks a
// transport up.
#ifndef X_REF_RUNTIME_PROTOCOLS_WSH_WSH_H_
#define X_REF_RUNTIME_PROTOCOLS_WSH_WSH_H_

namespace x::ref::runtime::protocols::wsh {

// Registers the three names (and the modules the transport uses); idempotent.
void Init();

}  // namespace x::ref::runtime::protocols::wsh

#endif  // X_REF_RUNTIME_PROTOCOLS_WSH_WSH_H_
