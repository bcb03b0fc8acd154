/*
 * Carries framed messages over TCP: it dials, listens and resolves addresses, and wraps connected
 * sockets as message connections. Dial and Accept follow the same path: the new descriptor goes
 * into a Socket, which owns it from then on, keepalive is turned on, and NewTCPConn puts a
 * framedConn around it, whose framer turns messages into reads and writes on the Socket. Closing a
 * socket or listener only marks it closed and shuts it down; the descriptor is released by the
 * destructor, so a thread still blocked in a call on it never finds its number reused for
 * something else.
 */
#include "x/ref/runtime/protocols/lib/tcputil/tcputil.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/fmt.h"
#include "base/signal.h"
#include "x/lib/netconfig/ip.h"
#include "x/ref/runtime/internal/flow/flow.h"
#include "y42/context/context.h"

namespace x::ref::runtime::protocols::lib::tcputil {

namespace context = ::y42::context;
using x::lib::netconfig::JoinHostPort;
using x::lib::netconfig::SplitHostPort;

namespace {

// The system's text for an errno, starting in lower case as the socket
// layer's errors read ("connection refused").
std::string SysErr(int e) {
  std::string s = std::strerror(e);
  // Only a lone capital is lowered: "Connection refused" becomes "connection refused", while a
  // text starting with two capitals is taken for an abbreviation and left as it is.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && (s.size() < 2 || s[1] < 'A' || s[1] > 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// "ip:port" of a socket address; the zone of a scoped IPv6 address by name.
std::string AddrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return JoinHostPort(buf, std::to_string(ntohs(a->sin_port)));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::string host;
    // An IPv4 peer of a dual-stack socket appears as ::ffff:1.2.3.4. Its last four bytes, from
    // offset 12, are the IPv4 address, so it prints as plain 1.2.3.4.
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      inet_ntop(AF_INET, a->sin6_addr.s6_addr + 12, buf, sizeof buf);
      host = buf;
    } else {
      host = x::lib::netconfig::IP::FromBytes(
                 std::string_view(reinterpret_cast<const char*>(a->sin6_addr.s6_addr), 16))
                 .String();
      char ifname[IF_NAMESIZE];
      // Without a scope, or when the interface has no name any more, the address is given without
      // a zone. With one it reads like fe80::1%eth0.
      if (a->sin6_scope_id != 0 && if_indextoname(a->sin6_scope_id, ifname) != nullptr) {
        host += std::string("%") + ifname;
      }
    }
    return JoinHostPort(host, std::to_string(ntohs(a->sin6_port)));
  }
  // Other families, such as the Unix sockets of a socketpair, have no ip:port and give an empty
  // string.
  return std::string();
}

// The peer's name can be had only while the socket is connected; a failed call gives an empty
// string, not an error, as the result is used for display and messages.
std::string SockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return rc == 0 ? AddrText(ss) : std::string();
}

// The address family of a protocol name; -1 for a name that is not TCP's.
int Family(const std::string& protocol) {
  // AF_UNSPEC lets the lookup return both families. The callers test for a negative result, which
  // no address family has.
  if (protocol == "tcp") return AF_UNSPEC;
  if (protocol == "tcp4") return AF_INET;
  if (protocol == "tcp6") return AF_INET6;
  return -1;
}

// Owns the list from getaddrinfo and frees it on every way out of a scope. Pass it by pointer: a
// copy would free the same list twice.
struct AddrInfo {
  addrinfo* list = nullptr;
  ~AddrInfo() {
    if (list) freeaddrinfo(list);
  }
};

// Looks the host up; an empty host is the local system (or, passive, the
// wildcard).
base::Error Lookup(const std::string& host, const std::string& port, int family, bool passive,
                   AddrInfo* out) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  // A literal address is marked as numeric, so getaddrinfo converts it without asking a name
  // server.
  if (x::lib::netconfig::IP::Parse(host)) hints.ai_flags |= AI_NUMERICHOST;
  // Host and service must not both be null, or getaddrinfo fails; an empty port therefore becomes
  // "0", which also lets the system choose one when listening.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(),
                       &hints, &out->list);
  if (rc != 0) {
    // For this code the real cause is in errno, so it has to be read before another call changes
    // it.
    if (rc == EAI_SYSTEM) return base::NewError(SysErr(errno));
    if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY) {
      return base::Errorf("lookup %s: no such host", host);
    }
    return base::Errorf("lookup %s: %s", host, gai_strerror(rc));
  }
  return base::Error();
}

// A connection that frames each message over a byte stream.
class framedConn final : public flow::Conn,
                         public ::x::ref::runtime::internal::flow::ReadLimiter,
                         public ::x::ref::runtime::internal::flow::RemoteAddrer,
                         public ::x::ref::runtime::internal::flow::Pollable {
 public:
  framedConn(std::shared_ptr<framer::ReadWriteCloser> rw, flow::NetworkAddress local,
             std::string remote, int fd)
      : framer_(framer::New(std::move(rw))),
        localAddr_(std::move(local)),
        remoteAddr_(std::move(remote)),
        fd_(fd) {}

  // The message calls go straight to the framer, so its rule holds here too: one reader and one
  // writer at a time, which may overlap.
  base::Error Close() override { return framer_->Close(); }
  base::Result<std::string> ReadMsg() override { return framer_->ReadMsg(); }
  base::Result<std::string> ReadMsgInto(std::string* spare) override {
    return framer_->ReadMsgInto(spare);
  }
  flow::IOResult WriteMsg(std::span<const std::string_view> parts) override {
    return framer_->WriteMsg(parts);
  }
  flow::NetworkAddress LocalAddr() const override { return localAddr_; }
  void SetReadLimit(size_t max) override { framer_->SetReadLimit(max); }
  std::string RemoteAddr() const override { return remoteAddr_; }
  // Until the first read: the framer buffers what it reads.
  int PollFd() const override { return fd_; }

 private:
  const std::shared_ptr<framer::Framer> framer_;
  // The addresses are copies taken when the connection was made, so they can still be asked for
  // after the peer has gone.
  const flow::NetworkAddress localAddr_;
  const std::string remoteAddr_;
  const int fd_;  // of the socket, kept open by framer_; -1: unknown
};

class tcpListener final : public flow::Listener {
 public:
  // Takes over fd. The address is read back from the socket, so listening on port 0 reports the
  // port the system picked.
  tcpListener(int fd) : fd_(fd), addr_{"tcp", SockName(fd, false)} {}
  ~tcpListener() override { close(fd_); }

  base::Result<std::shared_ptr<flow::Conn>> Accept(const context::Ptr&) override {
    for (;;) {
      // Close-on-exec is set in the same call, leaving no moment in which a child process started
      // by another thread could inherit the connection.
      int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        int e = errno;
        // Looked at before the errno: Close makes the waiting accept fail with some error of its
        // own, and the caller should hear that the listener was closed.
        if (closed_.load()) {
          return base::Errorf("accept tcp %s: use of closed network connection", addr_.Address);
        }
        // A signal, or a client that gave up while queued, says nothing about the listener, so it
        // waits for the next one.
        if (e == EINTR || e == ECONNABORTED) continue;
        return base::Errorf("accept tcp %s: %s", addr_.Address, SysErr(e));
      }
      // The Socket owns fd before anything can fail, so the early return below closes it.
      auto s = std::make_shared<Socket>(fd);
      if (base::Error err = EnableTCPKeepAlive(*s)) return err;
      return NewTCPConn(std::move(s));
    }
  }

  flow::NetworkAddress Addr() const override { return addr_; }

  base::Error Close() override {
    // Set before the shutdown, so the accept it wakes already sees the flag. The exchange lets one
    // caller through; a second Close gets the error.
    if (closed_.exchange(true)) {
      return base::Errorf("close tcp %s: use of closed network connection", addr_.Address);
    }
    // Wakes a waiting accept; the descriptor is closed with the listener.
    shutdown(fd_, SHUT_RDWR);
    return base::Error();
  }

 private:
  const int fd_;
  const flow::NetworkAddress addr_;
  std::atomic<bool> closed_{false};
};

// Waits for a non-blocking connect to finish; the connect's own error.
base::Error WaitConnect(int fd, const context::Ptr& ctx, base::Duration timeout,
                        const std::string& what) {
  base::SignalPtr done = context::Done(ctx);
  // A zero or negative timeout means no limit; the loop then ends by the connect's outcome, a
  // failing poll or the context.
  const bool timed = timeout > base::Duration();
  const auto deadline =
      timed ? base::SteadyDeadline(timeout) : std::chrono::steady_clock::time_point();
  for (;;) {
    // A context cannot wake poll: look at it between short waits.
    int wait_ms = 50;
    if (timed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return base::Errorf("dial %s: i/o timeout", what);
      // The cast above drops fractions, so one is added back: with 7.6 ms left, count() is 7 and
      // poll waits 8 ms, not 7 and then a further round. Longer remainders are capped at 50.
      wait_ms = static_cast<int>(std::min<int64_t>(wait_ms, left.count() + 1));
    }
    pollfd p{fd, POLLOUT, 0};
    int rc = poll(&p, 1, wait_ms);
    // An interrupted poll is no failure: it falls through to the context check and tries again.
    if (rc < 0 && errno != EINTR) return base::Errorf("dial %s: %s", what, SysErr(errno));
    if (rc > 0) break;
    // Reached only when poll found nothing, so a connect that has just finished wins over a
    // cancelled context. done may be null, for a context that offers no signal.
    if (done && done->Closed()) return base::Errorf("dial %s: %v", what, context::Err(ctx));
  }
  // A failed connect makes the socket writable too. SO_ERROR tells the two apart: 0 for connected,
  // otherwise the connect's errno.
  int soerr = 0;
  socklen_t len = sizeof soerr;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
  if (soerr != 0) return base::Errorf("dial %s: connect: %s", what, SysErr(soerr));
  return base::Error();
}

}  // namespace

Socket::Socket(int fd) : fd_(fd) {}

// The only place that closes the descriptor, once the last owner is gone.
Socket::~Socket() { close(fd_); }

flow::IOResult Socket::Read(std::span<char> buf) {
  for (;;) {
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return {static_cast<size_t>(n), base::Error()};
    // 0 means that the peer has finished sending or that Close has shut the socket down. Callers
    // must pass a non-empty buf, since a read of no bytes gives 0 as well.
    if (n == 0) return {0, base::EndOfStream()};
    if (errno == EINTR) continue;
    return {0, base::Errorf("read tcp %s->%s: %s", LocalAddress(), RemoteAddress(), SysErr(errno))};
  }
}

// Takes the errno as an argument because looking up the addresses for the message may overwrite
// it. A write that fails after Close is reported as such, not as a broken pipe; done still counts
// the bytes that went out before.
flow::IOResult Socket::writeFailed(size_t done, int e) const {
  if (closed_.load()) return {done, base::NewError("use of closed network connection")};
  return {done, base::Errorf("write tcp %s->%s: %s", LocalAddress(), RemoteAddress(), SysErr(e))};
}

flow::IOResult Socket::WriteV(std::span<const std::string_view> parts) {
  constexpr size_t kMaxIov = 16;
  // Joined into one string, a longer list still goes out as one write, at the price of a copy.
  // Empty parts count towards the 16 here.
  if (parts.size() > kMaxIov) {
    std::string all;
    for (std::string_view p : parts) all.append(p);
    return Write(all);
  }
  iovec iov[kMaxIov];
  size_t n = 0, total = 0;
  for (std::string_view p : parts) {
    // Skipped parts keep the array dense, so n never exceeds kMaxIov. If nothing is left, total is
    // 0 and no system call is made.
    if (p.empty()) continue;
    iov[n++] = iovec{const_cast<char*>(p.data()), p.size()};
    total += p.size();
  }
  size_t done = 0, first = 0;
  while (done < total) {
    msghdr m{};
    m.msg_iov = iov + first;
    m.msg_iovlen = n - first;
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; otherwise SIGPIPE would by
    // default end the process.
    ssize_t w = sendmsg(fd_, &m, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return writeFailed(done, errno);
    }
    done += static_cast<size_t>(w);
    // Skips what went out: whole parts, then the front of the next.
    for (size_t left = static_cast<size_t>(w); left > 0 && first < n;) {
      // For example, with parts of 3 and 10 bytes and 5 sent: the first part is passed and left
      // becomes 2, then the second starts 2 bytes further on with 8 to go.
      if (left >= iov[first].iov_len) {
        left -= iov[first].iov_len;
        ++first;
      } else {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
        left = 0;
      }
    }
  }
  return {done, base::Error()};
}

flow::IOResult Socket::Write(std::string_view data) {
  size_t done = 0;
  // send may take only part of the data, so it goes on from done. This needs a blocking socket: on
  // a non-blocking one a full send buffer would be reported as a failed write.
  while (done < data.size()) {
    ssize_t n = send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return writeFailed(done, errno);
    }
    done += static_cast<size_t>(n);
  }
  return {done, base::Error()};
}

base::Error Socket::Close() {
  if (closed_.exchange(true)) return base::NewError("use of closed network connection");
  // Wakes a thread blocked in recv or send; the descriptor itself stays valid until the
  // destructor.
  shutdown(fd_, SHUT_RDWR);
  return base::Error();
}

std::string Socket::LocalAddress() const { return SockName(fd_, false); }
std::string Socket::RemoteAddress() const { return SockName(fd_, true); }

base::Error EnableTCPKeepAlive(const Socket& s) {
  int proto = 0;
  socklen_t len = sizeof proto;
  // Keepalive tuning exists only for TCP. Another kind of socket is left alone and counts as
  // success, so callers need not tell them apart.
  if (getsockopt(s.fd(), SOL_SOCKET, SO_PROTOCOL, &proto, &len) != 0 || proto != IPPROTO_TCP) {
    return base::Error();
  }
  // The options take whole seconds, so a fraction is cut off and a period under one second would
  // come out as 0, which the system refuses.
  int secs = static_cast<int>(kKeepAlivePeriod.Milliseconds() / 1000);
  if (setsockopt(s.fd(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0 ||
      setsockopt(s.fd(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0) {
    return base::Errorf("setsockopt: %s", SysErr(errno));
  }
  // Switched on last, when the idle time and the interval are already in place, so probing never
  // starts with the system's defaults.
  int on = 1;
  if (setsockopt(s.fd(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
    return base::Errorf("setsockopt: %s", SysErr(errno));
  }
  return base::Error();
}

std::shared_ptr<flow::Conn> NewTCPConn(std::shared_ptr<Socket> s) {
  // Each message goes out whole in one write, so holding small ones back for
  // an acknowledgement only adds a round trip: a handshake's few small
  // messages took tens of milliseconds over loopback. Not a TCP socket (a
  // test's socketpair): nothing to turn off.
  int on = 1;
  setsockopt(s->fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  flow::NetworkAddress local{"tcp", s->LocalAddress()};
  std::string remote = s->RemoteAddress();
  // Read, like the addresses, before s is moved into the connection. framedConn keeps the bare
  // number for polling only; the Socket still owns it.
  const int fd = s->fd();
  return std::make_shared<framedConn>(std::move(s), std::move(local), std::move(remote), fd);
}

std::shared_ptr<flow::Conn> NewFramedConn(std::shared_ptr<framer::ReadWriteCloser> rw,
                                          flow::NetworkAddress local, std::string remote) {
  // A general stream has no descriptor known here, which PollFd reports as -1.
  return std::make_shared<framedConn>(std::move(rw), std::move(local), std::move(remote), -1);
}

base::Result<std::vector<std::string>> TCPResolveAddrs(const context::Ptr&,
                                                       const std::string& address) {
  std::string host, port;
  if (!SplitHostPort(address, &host, &port)) {
    return base::Errorf("address %s: missing port in address", address);
  }
  // Refused here because Lookup would take an empty host for the local system.
  if (host.empty()) return base::Errorf("lookup %s: no such host", host);
  AddrInfo ai;
  if (base::Error err = Lookup(host, port, AF_UNSPEC, false, &ai)) return err;
  std::vector<std::string> out;
  for (addrinfo* p = ai.list; p != nullptr; p = p->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, p->ai_addr, p->ai_addrlen);
    // The resolver's address with the port as given.
    std::string hp = AddrText(ss);
    std::string h, unused;
    SplitHostPort(hp, &h, &unused);
    std::string text = JoinHostPort(h, port);
    // Drops repeats but keeps the resolver's order, which is its order of preference.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  return out;
}

base::Result<std::shared_ptr<flow::Conn>> TCP::Dial(const context::Ptr& ctx,
                                                    const std::string& protocol,
                                                    const std::string& address,
                                                    base::Duration timeout) {
  std::string what = protocol + " " + address;
  int family = Family(protocol);
  if (family < 0) return base::Errorf("dial %s: unknown network %s", what, protocol);
  std::string host, port;
  if (!SplitHostPort(address, &host, &port)) {
    return base::Errorf("dial %s: address %s: missing port in address", what, address);
  }
  AddrInfo ai;
  if (base::Error err = Lookup(host, port, family, false, &ai)) {
    return base::Errorf("dial %s: %v", what, err);
  }
  base::Error first;
  for (addrinfo* p = ai.list; p != nullptr; p = p->ai_next) {
    // Non-blocking, so that connect returns at once and WaitConnect can watch the timeout and the
    // context.
    int fd = socket(p->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      if (!first) first = base::Errorf("dial %s: socket: %s", what, SysErr(errno));
      continue;
    }
    // Owns fd from here on: moving to the next address or returning an error closes it.
    auto s = std::make_shared<Socket>(fd);
    base::Error err;
    if (connect(fd, p->ai_addr, p->ai_addrlen) != 0) {
      if (errno == EINPROGRESS) {
        // The timeout starts afresh for each address, so two silent hosts with a timeout of 5 s
        // can take 10 s.
        err = WaitConnect(fd, ctx, timeout, what);
      } else {
        err = base::Errorf("dial %s: connect: %s", what, SysErr(errno));
      }
    }
    if (err) {
      // Later addresses are still tried; if none connects, the caller gets the error of the first,
      // the preferred one.
      if (!first) first = err;
      continue;
    }
    // Back to blocking, which Socket's loops rely on: they treat EAGAIN as a failure.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (base::Error ka = EnableTCPKeepAlive(*s)) return ka;
    return NewTCPConn(std::move(s));
  }
  if (!first) first = base::Errorf("dial %s: no suitable address found", what);
  return first;
}

base::Result<std::shared_ptr<flow::Listener>> TCP::Listen(const context::Ptr&,
                                                          const std::string& protocol,
                                                          const std::string& address) {
  std::string what = protocol + " " + address;
  int family = Family(protocol);
  if (family < 0) return base::Errorf("listen %s: unknown network %s", what, protocol);
  std::string host, port;
  if (!SplitHostPort(address, &host, &port)) {
    return base::Errorf("listen %s: address %s: missing port in address", what, address);
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (host.empty() && family != AF_INET) {
    // The wildcard: both families for "tcp", IPv6 only for "tcp6".
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = htons(static_cast<uint16_t>(std::atoi(port.c_str())));
    len = sizeof *a;
  } else {
    AddrInfo ai;
    if (base::Error err = Lookup(host, port, family, true, &ai)) {
      return base::Errorf("listen %s: %v", what, err);
    }
    // Only the first address found is listened on, even when the name has several.
    std::memcpy(&ss, ai.list->ai_addr, ai.list->ai_addrlen);
    len = ai.list->ai_addrlen;
  }
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Only "tcp" falls back; "tcp6" asked for IPv6 and must fail without it.
  if (fd < 0 && host.empty() && family == AF_UNSPEC) {
    // No IPv6 here: the IPv4 wildcard.
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    // Saved before the storage is cleared, since both views share it. The port is already in
    // network order and is stored below as it is.
    uint16_t p = reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port;
    ss = sockaddr_storage{};
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    a->sin_port = p;
    len = sizeof *a;
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return base::Errorf("listen %s: socket: %s", what, SysErr(errno));
  int on = 1, off = 0;
  // Lets a restarted server bind its port while connections of the previous run are still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (ss.ss_family == AF_INET6) {
    // Set explicitly because the default is a system setting, and before bind, after which it
    // cannot change. Off for "tcp", so one socket also takes IPv4 clients; on for "tcp6".
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, family == AF_INET6 ? &on : &off, sizeof on);
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, SOMAXCONN) != 0) {
    // Saved because close may change errno. No object owns fd yet, so it is closed by hand.
    int e = errno;
    close(fd);
    return base::Errorf("listen %s: bind: %s", what, SysErr(e));
  }
  return std::shared_ptr<flow::Listener>(std::make_shared<tcpListener>(fd));
}

base::Result<flow::ResolveResult> TCP::Resolve(const context::Ptr& ctx, const std::string& protocol,
                                               const std::string& address) {
  base::Result<std::vector<std::string>> addrs = TCPResolveAddrs(ctx, address);
  if (!addrs.ok()) return addrs.error();
  return flow::ResolveResult{protocol, std::move(*addrs)};
}

}  // namespace x::ref::runtime::protocols::lib::tcputil
