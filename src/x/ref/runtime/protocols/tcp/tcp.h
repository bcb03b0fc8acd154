// The "tcp" transport's registration: "tcp" (falling back to "tcp4" and
// "tcp6"), "tcp4" and "tcp6", all served by tcputil::TCP. Registered by Init,
// which start-up reaches before anything looks a transport up.
#ifndef X_REF_RUNTIME_PROTOCOLS_TCP_TCP_H_
#define X_REF_RUNTIME_PROTOCOLS_TCP_TCP_H_

namespace x::ref::runtime::protocols::tcp {

// Registers the three names (and the modules the transport uses); idempotent.
void Init();

}  // namespace x::ref::runtime::protocols::tcp

#endif  // X_REF_RUNTIME_PROTOCOLS_TCP_TCP_H_
