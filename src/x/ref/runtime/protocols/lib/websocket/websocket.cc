#include "x/ref/runtime/protocols/lib/websocket/websocket.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

// Asio orders its handlers with fences, which GCC warns ThreadSanitizer
// cannot see; every hand-over between threads here also goes through a
// mutex (the context's queue or a channel), which it does see.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "base/chan.h"
#include "base/fmt.h"
#include "base/go.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/waitgroup.h"
#include "x/lib/netconfig/ip.h"
#include "x/lib/ylog/ylog.h"
#include "x/ref/runtime/protocols/lib/framer/framer.h"
#include "x/ref/runtime/protocols/lib/tcputil/tcputil.h"
#include "y42/context/context.h"
#include "y42/flow/flow.h"

namespace x::ref::runtime::protocols::lib::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace bws = beast::websocket;
namespace context = ::y42::context;
namespace yerror = ::y42::yerror;
namespace ylog = ::x::lib::ylog;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using x::lib::netconfig::JoinHostPort;
using x::lib::netconfig::SplitHostPort;

constexpr yerror::Package kPkg{"yx/x/ref/runtime/protocols/lib/websocket"};
const yerror::ErrorDef<> ErrListenerClosed{kPkg, "ListenerClosed", yerror::NoRetry,
                                           "{1:}{2:} listener is already closed."};

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    yerror::Init();
    ::y42::flow::Init();
    framer::Init();
    yerror::RegisterAll({&ErrListenerClosed});
  });
}

std::string mapWebSocketToTCP(const std::string& protocol) {
  if (protocol == "ws" || protocol == "wsh" || protocol == "tcp") return "tcp";
  if (protocol == "ws4" || protocol == "wsh4" || protocol == "tcp4") return "tcp4";
  if (protocol == "ws6" || protocol == "wsh6" || protocol == "tcp6") return "tcp6";
  return std::string();
}

namespace {

// How long closing a connection waits for its close frame to go out and be
// answered before the socket is closed anyway.
constexpr base::Duration kCloseTimeout = base::Second;
// How long a rejected HTTP client has to hang up after its answer before
// its socket is closed (closing with its request unread would reset the
// connection under the answer).
constexpr base::Duration kLingerTimeout = base::Second;

using Stream = bws::stream<beast::tcp_stream>;

base::Error Err(const error_code& ec) { return base::NewError(ec.message()); }

std::chrono::nanoseconds Chrono(base::Duration d) {
  return std::chrono::nanoseconds(d.Nanoseconds());
}

std::string EndpointText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return JoinHostPort(a.to_string(), std::to_string(ep.port()));
}

std::string LocalText(const tcp::socket& s) {
  error_code ec;
  tcp::endpoint ep = s.local_endpoint(ec);
  return ec ? std::string() : EndpointText(ep);
}

std::string RemoteText(const tcp::socket& s) {
  error_code ec;
  tcp::endpoint ep = s.remote_endpoint(ec);
  return ec ? std::string() : EndpointText(ep);
}

// Runs one asynchronous operation on io, in the calling thread, to its end;
// its error. start receives the completion handler.
template <typename Start>
error_code RunOp(asio::io_context& io, Start start) {
  error_code result;
  start([&result](error_code ec, auto&&...) { result = ec; });
  io.restart();
  io.run();
  return result;
}

// The TCP transport's keep-alive routine, applied through a second
// descriptor of the same socket so that the socket stays with its owner;
// small messages go out at once, as on the TCP transport.
base::Error EnableKeepAlive(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  int dupfd = ::dup(fd);
  if (dupfd < 0) return base::Errorf("dup: %s", std::strerror(errno));
  tcputil::Socket s(dupfd);
  return tcputil::EnableTCPKeepAlive(s);
}

// A classified socket that gives back, first, the byte that classification
// read.
class hybridConn final : public framer::ReadWriteCloser {
 public:
  hybridConn(std::shared_ptr<tcputil::Socket> conn, std::string buffered)
      : conn_(std::move(conn)), buffered_(std::move(buffered)) {}

  flow::IOResult Read(std::span<char> buf) override {
    if (buffered_.empty() || buf.empty()) return conn_->Read(buf);
    size_t n = std::min(buf.size(), buffered_.size());
    std::memcpy(buf.data(), buffered_.data(), n);
    buffered_.erase(0, n);
    return {n, base::Error()};
  }
  flow::IOResult Write(std::string_view data) override { return conn_->Write(data); }
  base::Error Close() override { return conn_->Close(); }

 private:
  const std::shared_ptr<tcputil::Socket> conn_;
  std::string buffered_;  // used by the one reader at a time
};

// A WebSocket connection carrying one message per binary WebSocket message.
// The stream is driven only by the connection's I/O thread, which runs the
// reads, writes and closing that callers post to it; callers wait for their
// own operation's end.
class wrappedConn final : public flow::Conn {
 public:
  // ws has finished its handshake and runs on io.
  wrappedConn(std::shared_ptr<asio::io_context> io, std::unique_ptr<Stream> ws,
              flow::NetworkAddress localAddr)
      : io_(std::move(io)),
        ws_(std::move(ws)),
        localAddr_(std::move(localAddr)),
        work_(asio::make_work_guard(*io_)) {
    beast::get_lowest_layer(*ws_).expires_never();
    ws_->binary(true);
    ws_->read_message_max(framer::kMaxMessage);
    ws_->set_option(
        bws::stream_base::timeout{Chrono(kCloseTimeout), bws::stream_base::none(), false});
    // The handshake ran io to its end, which leaves it stopped.
    io_->restart();
    io_thread_ = base::Go("ws-conn", [io = io_.get()] { io->run(); });
  }

  ~wrappedConn() override { (void)Close(); }

  base::Result<std::string> ReadMsg() override {
    base::MutexLock l(&readMu_);
    struct Read {
      error_code ec;
      bool binary = false;
    };
    beast::flat_buffer buf;
    base::Chan<Read> done(1);
    bool posted = post([this, &buf, done] {
      ws_->async_read(buf, [this, done](error_code ec, size_t) mutable {
        done.TrySend(Read{ec, ws_->got_binary()});
      });
    });
    if (!posted) return ErrClosed();
    Read r = *done.Recv();
    if (r.ec == bws::error::closed || r.ec == asio::error::eof) return base::EndOfStream();
    if (r.ec) return Err(r.ec);
    if (!r.binary) return base::Errorf("Unexpected message type %d", 1);
    return beast::buffers_to_string(buf.data());
  }

  flow::IOResult WriteMsg(std::span<const std::string_view> parts) override {
    size_t total = 0;
    for (std::string_view p : parts) total += p.size();
    // Refused before anything goes out: the peer would refuse it too, and
    // the connection stays usable.
    if (total > framer::kMaxMessage) return {0, framer::ErrLargerThan3ByteUInt.New(nullptr)};
    if (parts.empty()) return {0, base::Error()};
    std::string msg;
    msg.reserve(total);
    for (std::string_view p : parts) msg.append(p);
    base::MutexLock l(&writeMu_);
    base::Chan<error_code> done(1);
    bool posted = post([this, &msg, done] {
      ws_->async_write(asio::buffer(msg),
                       [done](error_code ec, size_t) mutable { done.TrySend(ec); });
    });
    if (!posted) return {0, ErrClosed()};
    if (error_code ec = *done.Recv()) return {0, Err(ec)};
    return {total, base::Error()};
  }

  // Sends a close frame (going away, "EOF") and closes the socket, after at
  // most kCloseTimeout. A pending read or write then fails.
  base::Error Close() override {
    base::Chan<error_code> done(1);
    {
      base::MutexLock s(&stateMu_);
      if (closed_) return ErrClosed();
      closed_ = true;
      auto timer = std::make_shared<asio::steady_timer>(*io_);
      asio::post(*io_, [this, done, timer]() mutable {
        timer->expires_after(Chrono(kCloseTimeout));
        timer->async_wait([this](error_code ec) {
          if (!ec) beast::get_lowest_layer(*ws_).close();
        });
        ws_->async_close(bws::close_reason(bws::close_code::going_away, "EOF"),
                         [this, done, timer](error_code) mutable {
                           timer->cancel();
                           error_code ec;
                           beast::get_lowest_layer(*ws_).socket().close(ec);
                           done.TrySend(ec);
                         });
      });
    }
    // No operation can be posted any more: the I/O thread ends once the
    // pending ones have.
    work_.reset();
    error_code ec = *done.Recv();
    io_thread_.Join();
    return ec ? Err(ec) : base::Error();
  }

  flow::NetworkAddress LocalAddr() const override { return localAddr_; }

 private:
  static base::Error ErrClosed() { return base::NewError("use of closed network connection"); }

  // Hands fn to the I/O thread; false once the connection is closed.
  template <typename F>
  bool post(F fn) EXCLUDES(stateMu_) {
    base::MutexLock s(&stateMu_);
    if (closed_) return false;
    asio::post(*io_, std::move(fn));
    return true;
  }

  const std::shared_ptr<asio::io_context> io_;
  const std::unique_ptr<Stream> ws_;  // used only on the I/O thread
  const flow::NetworkAddress localAddr_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;  // reset by Close only
  base::Task io_thread_;                                             // joined by Close only

  base::Mutex readMu_;   // one reader at a time
  base::Mutex writeMu_;  // one writer at a time
  base::Mutex stateMu_;
  bool closed_ GUARDED_BY(stateMu_) = false;
};

// The socket of a WebSocket dial: connected within the timeout (none when
// zero), keep-alive on.
base::Result<std::unique_ptr<Stream>> dialTCP(asio::io_context& io, const std::string& network,
                                              const std::string& address, base::Duration timeout) {
  std::string what = network + " " + address;
  if (network.empty()) return base::Errorf("dial %s: unknown network %s", what, network);
  std::string host, port;
  if (!SplitHostPort(address, &host, &port)) {
    return base::Errorf("dial %s: address %s: missing port in address", what, address);
  }
  tcp::resolver resolver(io);
  error_code ec;
  tcp::resolver::results_type found;
  if (network == "tcp4") {
    found = resolver.resolve(tcp::v4(), host, port, ec);
  } else if (network == "tcp6") {
    found = resolver.resolve(tcp::v6(), host, port, ec);
  } else {
    found = resolver.resolve(host, port, ec);
  }
  if (ec) return base::Errorf("dial %s: lookup %s: %s", what, host, ec.message());
  beast::tcp_stream stream(io);
  if (timeout > base::Duration()) stream.expires_after(Chrono(timeout));
  ec = RunOp(io, [&](auto handler) { stream.async_connect(found, handler); });
  if (ec) return base::Errorf("dial %s: %s", what, ec.message());
  if (base::Error err = EnableKeepAlive(stream.socket().native_handle())) return err;
  return std::make_unique<Stream>(std::move(stream));
}

// Where a listener binds: the wildcard of the network for an empty host.
base::Result<tcp::endpoint> listenEndpoint(asio::io_context& io, const std::string& network,
                                           const std::string& address) {
  std::string what = network + " " + address;
  if (network.empty()) return base::Errorf("listen %s: unknown network %s", what, network);
  std::string host, port;
  if (!SplitHostPort(address, &host, &port)) {
    return base::Errorf("listen %s: address %s: missing port in address", what, address);
  }
  if (host.empty()) {
    uint16_t p = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec != std::errc() || end != port.data() + port.size()) {
      return base::Errorf("listen %s: unknown port %s", what, port);
    }
    return tcp::endpoint(network == "tcp4" ? tcp::v4() : tcp::v6(), p);
  }
  tcp::resolver resolver(io);
  error_code ec;
  tcp::resolver::results_type found;
  auto flags = tcp::resolver::passive;
  if (network == "tcp4") {
    found = resolver.resolve(tcp::v4(), host, port, flags, ec);
  } else if (network == "tcp6") {
    found = resolver.resolve(tcp::v6(), host, port, flags, ec);
  } else {
    found = resolver.resolve(host, port, flags, ec);
  }
  if (ec) return base::Errorf("listen %s: lookup %s: %s", what, host, ec.message());
  if (found.empty()) return base::Errorf("listen %s: no suitable address found", what);
  return found.begin()->endpoint();
}

// What the accept queue carries: a connection or an accept failure.
struct Accepted {
  std::shared_ptr<flow::Conn> conn;
  base::Error err;
};

// The state a listener shares with its tasks.
struct listenerState {
  listenerState(bool h, const ListenOptions& o) : hybrid(h), opts(o) {}

  const bool hybrid;
  const ListenOptions opts;
  asio::io_context io;  // of the listening socket only
  tcp::acceptor acceptor{io};
  flow::NetworkAddress addr;  // constant once listening

  // Unbuffered: each classified connection waits for its Accept.
  base::Chan<Accepted> acceptQ{0};
  // Tasks serving accepted sockets; waited for by the accept loop's end.
  base::WaitGroup tasks;
  base::Task loop;  // joined by Close

  base::Mutex mu;
  bool closed GUARDED_BY(mu) = false;
  // Sockets still being classified or upgraded, which Close shuts down so
  // that it never waits on a client.
  std::set<int> reading GUARDED_BY(mu);

  // Registers a socket for Close to shut down; false once closed.
  bool track(int fd) EXCLUDES(mu) {
    base::MutexLock l(&mu);
    if (closed) return false;
    reading.insert(fd);
    return true;
  }
  // Before the socket is closed or handed on.
  void untrack(int fd) EXCLUDES(mu) {
    base::MutexLock l(&mu);
    reading.erase(fd);
  }
  bool isClosed() EXCLUDES(mu) {
    base::MutexLock l(&mu);
    return closed;
  }
};

void handOver(listenerState& st, std::shared_ptr<flow::Conn> conn) {
  if (!st.acceptQ.Send(Accepted{conn, base::Error()})) (void)conn->Close();
}

// Answers an HTTP request that is not upgraded, then hangs up.
void reject(asio::io_context& io, beast::tcp_stream& stream, http::status status, unsigned version,
            const std::string& body) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::connection, "close");
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = body;
  res.prepare_payload();
  error_code ec = RunOp(io, [&](auto handler) { http::async_write(stream, res, handler); });
  if (!ec) {
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(Chrono(kLingerTimeout));
    char sink[512];
    while (!RunOp(io, [&](auto handler) { stream.async_read_some(asio::buffer(sink), handler); })) {
    }
  }
  stream.close();
}

// The upgrade of one HTTP socket; buf holds what was read of it already.
// io outlives stream, whose timer it holds.
void serveHTTP(listenerState& st, const std::shared_ptr<asio::io_context>& io,
               beast::tcp_stream stream, beast::flat_buffer buf, const std::string& remote) {
  const int fd = stream.socket().native_handle();
  http::request_parser<http::empty_body> parser;
  stream.expires_after(Chrono(st.opts.upgradeTimeout));
  error_code ec =
      RunOp(*io, [&](auto handler) { http::async_read_header(stream, buf, parser, handler); });
  if (ec) {
    ylog::VI(1)->Infof("Shutting down connection from %v since no HTTP request was read: %v",
                       remote, Err(ec));
    st.untrack(fd);
    stream.close();
    return;
  }
  const http::request<http::empty_body>& req = parser.get();
  if (req.method() != http::verb::get) {
    reject(*io, stream, http::status::method_not_allowed, req.version(), "Method not allowed.");
    st.untrack(fd);
    return;
  }
  auto ws = std::make_unique<Stream>(std::move(stream));
  // Every refused handshake gets the same answer, whatever the library
  // found wrong with it.
  ws->set_option(bws::stream_base::decorator([](bws::response_type& res) {
    if (res.result() == http::status::switching_protocols) return;
    res.result(http::status::bad_request);
    res.set(http::field::connection, "close");
    res.body() = "Not a websocket handshake";
    res.prepare_payload();
  }));
  ec = RunOp(*io, [&](auto handler) { ws->async_accept(req, handler); });
  if (ec) {
    ylog::Errorf("Rejected a non-websocket request: %v", Err(ec));
    st.untrack(fd);
    beast::get_lowest_layer(*ws).close();
    return;
  }
  st.untrack(fd);
  flow::NetworkAddress local{st.hybrid ? "wsh" : "tcp",
                             LocalText(beast::get_lowest_layer(*ws).socket())};
  handOver(st, std::make_shared<wrappedConn>(io, std::move(ws), std::move(local)));
}

// Classifies one accepted socket and serves it.
// io outlives sock, which it serves.
void serveSocket(listenerState& st, const std::shared_ptr<asio::io_context>& io, tcp::socket sock) {
  const int fd = sock.native_handle();
  std::string remote = RemoteText(sock);
  if (!st.track(fd)) return;  // the listener closed; sock closes with this frame
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buf;
  if (st.hybrid) {
    char first = 0;
    stream.expires_after(Chrono(st.opts.classifyTimeout));
    error_code ec =
        RunOp(*io, [&](auto handler) { stream.async_read_some(asio::buffer(&first, 1), handler); });
    stream.expires_never();
    if (ec) {
      ylog::VI(1)->Infof(
          "Shutting down connection from %v since the magic bytes could not be read: %v", remote,
          Err(ec));
      st.untrack(fd);
      stream.close();
      return;
    }
    if (first != 'G') {
      st.untrack(fd);
      auto s = std::make_shared<tcputil::Socket>(stream.release_socket().release(ec));
      if (ec) return;
      // Asio left the descriptor non-blocking; the framed connection's
      // reads and writes block.
      if (int flags = fcntl(s->fd(), F_GETFL); flags >= 0 && (flags & O_NONBLOCK) != 0) {
        fcntl(s->fd(), F_SETFL, flags & ~O_NONBLOCK);
      }
      // A plain framed client: its local address carries the network "wsh".
      flow::NetworkAddress local{"wsh", s->LocalAddress()};
      handOver(st, tcputil::NewFramedConn(
                       std::make_shared<hybridConn>(std::move(s), std::string(1, first)),
                       std::move(local)));
      return;
    }
    buf.commit(asio::buffer_copy(buf.prepare(1), asio::buffer(&first, 1)));
  }
  serveHTTP(st, io, std::move(stream), std::move(buf), remote);
}

void acceptLoop(const std::shared_ptr<listenerState>& st) {
  for (;;) {
    auto io = std::make_shared<asio::io_context>();
    tcp::socket sock(*io);
    error_code ec;
    st->acceptor.accept(sock, ec);
    if (ec) {
      if (st->isClosed()) break;
      base::Error err = base::Errorf("accept tcp %s: %s", st->addr.Address, ec.message());
      if (!st->acceptQ.Send(Accepted{nullptr, err})) break;
      continue;
    }
    ylog::VI(1)->Infof("New net.Conn accepted from %s (local address: %s)", RemoteText(sock),
                       LocalText(sock));
    if (base::Error err = EnableKeepAlive(sock.native_handle())) {
      ylog::Errorf("Failed to enable TCP keep alive: %v", err);
    }
    st->tasks.Add(1);
    // std::function wants a copyable task: the socket and its context ride
    // in shared holders and move out once.
    auto held = std::make_shared<std::pair<std::shared_ptr<asio::io_context>, tcp::socket>>(
        std::move(io), std::move(sock));
    base::Task t = base::Go("ws-classify", [st, held] {
      serveSocket(*st, held->first, std::move(held->second));
      st->tasks.Done();
    });
    t.Detach();
  }
  st->tasks.Wait();
  st->acceptQ.Close();
}

class wsTCPListener final : public flow::Listener {
 public:
  explicit wsTCPListener(std::shared_ptr<listenerState> st) : st_(std::move(st)) {
    st_->loop = base::Go("ws-accept", [st = st_] { acceptLoop(st); });
  }
  ~wsTCPListener() override { (void)Close(); }

  base::Result<std::shared_ptr<flow::Conn>> Accept(const context::Ptr& ctx) override {
    std::optional<Accepted> a = st_->acceptQ.Recv();
    if (!a) return ErrListenerClosed.New(ctx);
    if (a->err) return a->err;
    return a->conn;
  }

  flow::NetworkAddress Addr() const override { return st_->addr; }

  base::Error Close() override {
    {
      base::MutexLock l(&st_->mu);
      if (st_->closed) return ErrListenerClosed.New(nullptr);
      st_->closed = true;
      for (int fd : st_->reading) ::shutdown(fd, SHUT_RDWR);
    }
    // Wakes the accept loop; the socket is closed once the loop is gone.
    ::shutdown(st_->acceptor.native_handle(), SHUT_RDWR);
    while (std::optional<Accepted> a = st_->acceptQ.Recv()) {
      if (a->conn) (void)a->conn->Close();
    }
    st_->loop.Join();
    error_code ec;
    st_->acceptor.close(ec);
    ylog::VI(1)->Infof("Closed net.Listener on (%q, %q): %v", st_->addr.Network, st_->addr.Address,
                       ec ? Err(ec) : base::Error());
    return base::Error();
  }

 private:
  const std::shared_ptr<listenerState> st_;
};

}  // namespace

base::Result<std::shared_ptr<flow::Listener>> listener(const std::string& protocol,
                                                       const std::string& address, bool hybrid,
                                                       const ListenOptions& opts) {
  std::string network = mapWebSocketToTCP(protocol);
  auto st = std::make_shared<listenerState>(hybrid, opts);
  base::Result<tcp::endpoint> ep = listenEndpoint(st->io, network, address);
  if (!ep.ok()) return ep.error();
  std::string what = network + " " + address;
  error_code ec;
  st->acceptor.open(ep->protocol(), ec);
  if (!ec) st->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && ep->protocol() == tcp::v6()) {
    st->acceptor.set_option(asio::ip::v6_only(network == "tcp6"), ec);
  }
  if (!ec) st->acceptor.bind(*ep, ec);
  if (!ec) st->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Errorf("listen %s: %s", what, ec.message());
  tcp::endpoint bound = st->acceptor.local_endpoint(ec);
  st->addr = flow::NetworkAddress{hybrid ? "wsh" : "ws", ec ? address : EndpointText(bound)};
  return std::shared_ptr<flow::Listener>(std::make_shared<wsTCPListener>(std::move(st)));
}

base::Result<std::shared_ptr<flow::Conn>> WS::Dial(const context::Ptr&, const std::string& protocol,
                                                   const std::string& address,
                                                   base::Duration timeout) {
  auto io = std::make_shared<asio::io_context>();
  base::Result<std::unique_ptr<Stream>> ws =
      dialTCP(*io, mapWebSocketToTCP(protocol), address, timeout);
  if (!ws.ok()) return ws.error();
  // The handshake shares the dial's deadline.
  error_code ec = RunOp(*io, [&](auto handler) { (*ws)->async_handshake(address, "/", handler); });
  if (ec) return Err(ec);
  flow::NetworkAddress local{"tcp", LocalText(beast::get_lowest_layer(**ws).socket())};
  return std::shared_ptr<flow::Conn>(
      std::make_shared<wrappedConn>(std::move(io), std::move(*ws), std::move(local)));
}

base::Result<std::shared_ptr<flow::Listener>> WS::Listen(const context::Ptr&,
                                                         const std::string& protocol,
                                                         const std::string& address) {
  return listener(protocol, address, false);
}

base::Result<flow::ResolveResult> WS::Resolve(const context::Ptr& ctx, const std::string&,
                                              const std::string& address) {
  base::Result<std::vector<std::string>> addrs = tcputil::TCPResolveAddrs(ctx, address);
  if (!addrs.ok()) return addrs.error();
  return flow::ResolveResult{"ws", std::move(*addrs)};
}

base::Result<std::shared_ptr<flow::Conn>> WSH::Dial(const context::Ptr& ctx,
                                                    const std::string& protocol,
                                                    const std::string& address,
                                                    base::Duration timeout) {
  return tcputil::TCP().Dial(ctx, mapWebSocketToTCP(protocol), address, timeout);
}

base::Result<std::shared_ptr<flow::Listener>> WSH::Listen(const context::Ptr&,
                                                          const std::string& protocol,
                                                          const std::string& address) {
  return listener(protocol, address, true);
}

base::Result<flow::ResolveResult> WSH::Resolve(const context::Ptr& ctx, const std::string& protocol,
                                               const std::string& address) {
  base::Result<std::vector<std::string>> addrs = tcputil::TCPResolveAddrs(ctx, address);
  if (!addrs.ok()) return addrs.error();
  return flow::ResolveResult{mapWebSocketToTCP(protocol), std::move(*addrs)};
}

}  // namespace x::ref::runtime::protocols::lib::websocket
