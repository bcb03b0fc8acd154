// The WebSocket transports. "ws" carries each message as one binary
// WebSocket message: the dialer runs the client handshake over TCP, the
// listener upgrades the HTTP requests that reach it. "wsh" (hybrid) serves
// both kinds of client on one port: the first byte a client sends decides,
// 'G' (an HTTP "GET") takes the WebSocket road, any other byte makes it a
// plain framed TCP connection exactly like the "tcp" transport's; a "wsh"
// dialer always speaks plain framed TCP.
//
//   websocket::WSH wsh;
//   base::Result<std::shared_ptr<flow::Listener>> ln = wsh.Listen(ctx, "wsh", "127.0.0.1:0");
//   // Browsers and WebSocket peers dial "ws" to it, plain peers "wsh".
//   base::Result<std::shared_ptr<flow::Conn>> c = websocket::WS().Dial(
//       ctx, "ws", (*ln)->Addr().Address, base::Second);
//
// A listener reads at most one HTTP request per socket, and a client has a
// limit (10 seconds unless ListenOptions say otherwise) to send its first
// byte and then its whole request; a silent client is closed, so Close never
// waits on one. Close closes every connection still waiting for Accept.
//
// Threads: per listener an accept loop, and a waiting task that holds every
// accepted socket whose client has not spoken yet (one bare descriptor
// each); then one task per socket until it is classified and upgraded; per
// WebSocket connection one I/O thread that runs its reads, writes and
// closing in turn. A connection takes
// one reader and one writer at a time and may be closed from any thread.
#ifndef X_REF_RUNTIME_PROTOCOLS_LIB_WEBSOCKET_WEBSOCKET_H_
#define X_REF_RUNTIME_PROTOCOLS_LIB_WEBSOCKET_WEBSOCKET_H_

#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "y42/context/context_fwd.h"
#include "y42/flow/model.h"
#include "y42/yerror/yerror.h"

namespace x::ref::runtime::protocols::lib::websocket {

namespace flow = ::y42::flow;

extern const ::y42::yerror::ErrorDef<> ErrListenerClosed;

// Registers the module's errors (and those of the modules it uses);
// idempotent.
void Init();

// The TCP network under a protocol name: "tcp", "tcp4" or "tcp6" for the
// WebSocket and TCP names, empty (refused by the socket layer) otherwise.
std::string mapWebSocketToTCP(const std::string& protocol);

// Limits of a listener on what a client sends before its connection is
// classified and upgraded.
struct ListenOptions {
  // For the first byte of a "wsh" client.
  base::Duration classifyTimeout = 10 * base::Second;
  // For the HTTP request and the upgrade's answer.
  base::Duration upgradeTimeout = 10 * base::Second;
};

// A listener on the mapped TCP network of protocol; hybrid for "wsh".
base::Result<std::shared_ptr<flow::Listener>> listener(const std::string& protocol,
                                                       const std::string& address, bool hybrid,
                                                       const ListenOptions& opts = {});

class WS final : public flow::Protocol {
 public:
  // The client handshake for "ws://address/"; a positive timeout bounds the
  // connect and the handshake together.
  base::Result<std::shared_ptr<flow::Conn>> Dial(const ::y42::context::Ptr& ctx,
                                                 const std::string& protocol,
                                                 const std::string& address,
                                                 base::Duration timeout) override;
  base::Result<std::shared_ptr<flow::Listener>> Listen(const ::y42::context::Ptr& ctx,
                                                       const std::string& protocol,
                                                       const std::string& address) override;
  // Always the protocol "ws", with the addresses of the TCP resolution.
  base::Result<flow::ResolveResult> Resolve(const ::y42::context::Ptr& ctx,
                                            const std::string& protocol,
                                            const std::string& address) override;
};

class WSH final : public flow::Protocol {
 public:
  // Plain framed TCP, with keep-alive on.
  base::Result<std::shared_ptr<flow::Conn>> Dial(const ::y42::context::Ptr& ctx,
                                                 const std::string& protocol,
                                                 const std::string& address,
                                                 base::Duration timeout) override;
  base::Result<std::shared_ptr<flow::Listener>> Listen(const ::y42::context::Ptr& ctx,
                                                       const std::string& protocol,
                                                       const std::string& address) override;
  // The mapped TCP network ("wsh6" gives "tcp6"), with its addresses.
  base::Result<flow::ResolveResult> Resolve(const ::y42::context::Ptr& ctx,
                                            const std::string& protocol,
                                            const std::string& address) override;
};

}  // namespace x::ref::runtime::protocols::lib::websocket

#endif  // X_REF_RUNTIME_PROTOCOLS_LIB_WEBSOCKET_WEBSOCKET_H_
