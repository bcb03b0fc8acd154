// The TCP transport: dials and accepts TCP connections, turns keep-alive on
// for each (30-second period), and frames each one (lib/framer), so that the
// connection layer sees whole messages. The WebSocket transports reuse its
// keep-alive routine, framed connection and address resolution.
//
//   tcputil::TCP tcp;
//   base::Result<std::shared_ptr<flow::Listener>> ln = tcp.Listen(ctx, "tcp", "127.0.0.1:0");
//   base::Result<std::shared_ptr<flow::Conn>> c =
//       tcp.Dial(ctx, "tcp", (*ln)->Addr().Address, base::Second);
//
// The protocol name is the socket network: "tcp" any family, "tcp4" IPv4
// only, "tcp6" IPv6 only. Errors are the socket layer's own ("dial tcp
// 127.0.0.1:1: connection refused"); nothing retries.
//
// Threads: the transport holds no state. A framed connection takes one
// reader and one writer at a time; Close may be called from any thread and
// wakes a blocked read. A listener's Close wakes a waiting Accept.
#ifndef X_REF_RUNTIME_PROTOCOLS_LIB_TCPUTIL_TCPUTIL_H_
#define X_REF_RUNTIME_PROTOCOLS_LIB_TCPUTIL_TCPUTIL_H_

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "x/ref/runtime/protocols/lib/framer/framer.h"
#include "y42/context/context_fwd.h"
#include "y42/flow/model.h"

namespace x::ref::runtime::protocols::lib::tcputil {

namespace flow = ::y42::flow;

inline constexpr base::Duration kKeepAlivePeriod = 30 * base::Second;

// A connected socket as a byte stream. Close shuts the socket down (waking a
// blocked read, which then sees the end of the stream); the descriptor is
// closed when the last reference goes, so no reader can meet a reused one.
class Socket final : public framer::ReadWriteCloser, public framer::GatherWriter {
 public:
  // Takes ownership of fd.
  explicit Socket(int fd);
  ~Socket() override;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  flow::IOResult Read(std::span<char> buf) override;
  flow::IOResult Write(std::string_view data) override;
  // One system call for all the parts (more when the socket takes part).
  flow::IOResult WriteV(std::span<const std::string_view> parts) override;
  base::Error Close() override;

  int fd() const { return fd_; }
  // The socket's own address as "ip:port" ("[ip]:port" for IPv6); empty
  // when the socket has none.
  std::string LocalAddress() const;
  std::string RemoteAddress() const;

 private:
  // The result of a write that failed with errno e after done bytes.
  flow::IOResult writeFailed(size_t done, int e) const;

  const int fd_;
  std::atomic<bool> closed_{false};
};

// Turns keep-alive on with a 30-second period; does nothing for a socket
// that is not TCP.
base::Error EnableTCPKeepAlive(const Socket& s);

// The socket framed, with its local address taken now and small messages
// sent without delay. Keep-alive is left as it is.
std::shared_ptr<flow::Conn> NewTCPConn(std::shared_ptr<Socket> s);
// A connection framing its messages over rw, with local as its local address
// and remote ("host:port", empty when unknown) as its peer's.
std::shared_ptr<flow::Conn> NewFramedConn(std::shared_ptr<framer::ReadWriteCloser> rw,
                                          flow::NetworkAddress local, std::string remote = "");

// host:port to one "ip:port" text per address of the host, in the
// resolver's order (a literal IP yields itself); fails on an address
// without port or a failed lookup.
base::Result<std::vector<std::string>> TCPResolveAddrs(const y42::context::Ptr& ctx,
                                                       const std::string& address);

class TCP final : public flow::Protocol {
 public:
  // A zero timeout means none; the context's end also cuts the dial short.
  base::Result<std::shared_ptr<flow::Conn>> Dial(const y42::context::Ptr& ctx,
                                                 const std::string& protocol,
                                                 const std::string& address,
                                                 base::Duration timeout) override;
  // Port 0 chooses a free port.
  base::Result<std::shared_ptr<flow::Listener>> Listen(const y42::context::Ptr& ctx,
                                                       const std::string& protocol,
                                                       const std::string& address) override;
  // The protocol unchanged, the addresses of TCPResolveAddrs.
  base::Result<flow::ResolveResult> Resolve(const y42::context::Ptr& ctx,
                                            const std::string& protocol,
                                            const std::string& address) override;
};

}  // namespace x::ref::runtime::protocols::lib::tcputil

#endif  // X_REF_RUNTIME_PROTOCOLS_LIB_TCPUTIL_TCPUTIL_H_
