#include "x/ref/runtime/protocols/lib/websocket/websocket.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

// Asio orders its handlers with fences, which GCC warns ThreadSanitizer
// cannot see; every hand-over between threads here also goes through a
// mutex (the context's queue or a channel), which it does see.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/fmt.h"
#include "base/go.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/waitgroup.h"
#include "x/lib/netconfig/ip.h"
#include "x/lib/ylog/ylog.h"
#include "x/ref/runtime/internal/flow/flow.h"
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

std::string PeerText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::string();
  tcp::endpoint ep;
  ep.resize(len);
  std::memcpy(ep.data(), &ss, len);
  return EndpointText(ep);
}

std::string RemoteText(const tcp::socket& s) {
  error_code ec;
  tcp::endpoint ep = s.remote_endpoint(ec);
  return ec ? std::string() : EndpointText(ep);
}

// The one I/O context of every WebSocket socket of the process, run by a
// thread of its own for as long as the process lives: a connection costs
// neither a thread nor the descriptors of a context of its own. Its
// handlers are short and never block. An error when the thread cannot
// start (tried again at the next call).
struct ioLoop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
};

base::Result<asio::io_context*> SharedIO() {
  static base::Mutex mu;
  static ioLoop* loop = nullptr;  // never destroyed, as its thread never ends
  base::MutexLock l(&mu);
  if (loop != nullptr) return &loop->io;
  auto fresh = std::make_unique<ioLoop>();
  base::Task t = base::Go("ws-io", [io = &fresh->io] { io->run(); });
  if (!t.started()) return t.err();
  t.Detach();
  loop = fresh.release();
  return &loop->io;
}

// Runs one asynchronous operation on io's loop to its end and returns its
// error; the calling thread waits. start receives the completion handler,
// and runs on the loop, as everything that touches a stream does.
template <typename Start>
error_code RunOp(asio::io_context& io, Start start) {
  base::Chan<error_code> done(1);
  asio::post(io, [&start, done]() mutable {
    start([done](error_code ec, auto&&...) mutable { done.TrySend(ec); });
  });
  return *done.Recv();
}

// Runs fn on io's loop and waits for it: what touches a stream between its
// operations runs where their handlers do (a timer's late handler may still
// come after an operation has ended).
template <typename F>
void OnLoop(asio::io_context& io, F fn) {
  base::Chan<bool> done(1);
  asio::post(io, [&fn, done]() mutable {
    fn();
    done.TrySend(true);
  });
  done.Recv();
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
// The stream is driven only by the shared I/O loop, which runs the reads,
// writes and closing that callers post to it; callers wait for their own
// operation's end.
class wrappedConn final : public flow::Conn,
                          public ::x::ref::runtime::internal::flow::ReadLimiter,
                          public ::x::ref::runtime::internal::flow::RemoteAddrer {
 public:
  // ws has finished its handshake and runs on io, the shared loop; no
  // operation of it is pending.
  wrappedConn(asio::io_context& io, std::unique_ptr<Stream> ws, flow::NetworkAddress localAddr)
      : io_(io),
        ws_(std::move(ws)),
        localAddr_(std::move(localAddr)),
        remoteAddr_(RemoteText(beast::get_lowest_layer(*ws_).socket())) {
    OnLoop(io_, [this] {
      beast::get_lowest_layer(*ws_).expires_never();
      ws_->binary(true);
      ws_->read_message_max(framer::kMaxMessage);
      ws_->set_option(
          bws::stream_base::timeout{Chrono(kCloseTimeout), bws::stream_base::none(), false});
    });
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
      auto timer = std::make_shared<asio::steady_timer>(io_);
      // Set, on the loop, once the socket is closed: the connection may be
      // gone by the time a timer that fired meanwhile runs its handler.
      auto finished = std::make_shared<bool>(false);
      asio::post(io_, [this, done, timer, finished]() mutable {
        timer->expires_after(Chrono(kCloseTimeout));
        timer->async_wait([this, finished](error_code ec) {
          if (!ec && !*finished) beast::get_lowest_layer(*ws_).close();
        });
        ws_->async_close(bws::close_reason(bws::close_code::going_away, "EOF"),
                         [this, done, timer, finished](error_code) mutable {
                           timer->cancel();
                           *finished = true;
                           error_code ec;
                           beast::get_lowest_layer(*ws_).socket().close(ec);
                           done.TrySend(ec);
                         });
      });
    }
    // No operation can be posted any more, and the pending ones ended
    // with the socket; only the timer's handler, which then leaves the
    // stream alone, may still come.
    error_code ec = *done.Recv();
    return ec ? Err(ec) : base::Error();
  }

  flow::NetworkAddress LocalAddr() const override { return localAddr_; }
  std::string RemoteAddr() const override { return remoteAddr_; }

  // Between reads (readMu_ orders it after the last read's end on the I/O
  // thread).
  void SetReadLimit(size_t max) override {
    base::MutexLock l(&readMu_);
    OnLoop(io_, [&] { ws_->read_message_max(std::min(max, framer::kMaxMessage)); });
  }

 private:
  static base::Error ErrClosed() { return base::NewError("use of closed network connection"); }

  // Hands fn to the I/O thread; false once the connection is closed.
  template <typename F>
  bool post(F fn) EXCLUDES(stateMu_) {
    base::MutexLock s(&stateMu_);
    if (closed_) return false;
    asio::post(io_, std::move(fn));
    return true;
  }

  asio::io_context& io_;
  const std::unique_ptr<Stream> ws_;  // used only on the I/O loop
  const flow::NetworkAddress localAddr_;
  const std::string remoteAddr_;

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
  base::Task loop;     // joined by Close
  base::Task waiting;  // joined by Close
  // Wakes the waiting task; constant once listening.
  int wakeFd = -1;

  base::Mutex mu;
  bool closed GUARDED_BY(mu) = false;
  // Accepted sockets whose client has not sent a byte yet, each a bare
  // descriptor: the waiting task polls them and hands each one that speaks
  // to a task of its own, so that a silent client holds neither a thread
  // nor the descriptors of an I/O context. Closed by the waiting task.
  struct silent {
    int fd;
    std::string remote;
    std::chrono::steady_clock::time_point deadline;
  };
  std::vector<silent> silentFds GUARDED_BY(mu);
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
  void wake() {
    const uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
  }
  ~listenerState() {
    if (wakeFd >= 0) ::close(wakeFd);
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
    OnLoop(io, [&] {
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      stream.expires_after(Chrono(kLingerTimeout));
    });
    char sink[512];
    while (!RunOp(io, [&](auto handler) { stream.async_read_some(asio::buffer(sink), handler); })) {
    }
  }
  OnLoop(io, [&] { stream.close(); });
}

// The upgrade of one HTTP socket of io (the shared loop); buf holds what
// was read of it already.
void serveHTTP(listenerState& st, asio::io_context& io, beast::tcp_stream stream,
               beast::flat_buffer buf, const std::string& remote) {
  const int fd = stream.socket().native_handle();
  http::request_parser<http::empty_body> parser;
  error_code ec = RunOp(io, [&](auto handler) {
    stream.expires_after(Chrono(st.opts.upgradeTimeout));
    http::async_read_header(stream, buf, parser, handler);
  });
  if (ec) {
    ylog::VI(1)->Infof("Shutting down connection from %v since no HTTP request was read: %v",
                       remote, Err(ec));
    st.untrack(fd);
    OnLoop(io, [&] { stream.close(); });
    return;
  }
  const http::request<http::empty_body>& req = parser.get();
  if (req.method() != http::verb::get) {
    reject(io, stream, http::status::method_not_allowed, req.version(), "Method not allowed.");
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
  ec = RunOp(io, [&](auto handler) { ws->async_accept(req, handler); });
  if (ec) {
    ylog::Errorf("Rejected a non-websocket request: %v", Err(ec));
    st.untrack(fd);
    OnLoop(io, [&] { beast::get_lowest_layer(*ws).close(); });
    return;
  }
  st.untrack(fd);
  flow::NetworkAddress local{st.hybrid ? "wsh" : "tcp",
                             LocalText(beast::get_lowest_layer(*ws).socket())};
  handOver(st, std::make_shared<wrappedConn>(io, std::move(ws), std::move(local)));
}

// Classifies one accepted socket of io (the shared loop), whose client has
// spoken, and serves it.
void serveSocket(listenerState& st, asio::io_context& io, tcp::socket sock) {
  const int fd = sock.native_handle();
  std::string remote = RemoteText(sock);
  if (!st.track(fd)) return;  // the listener closed; sock closes with this frame
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buf;
  if (st.hybrid) {
    char first = 0;
    error_code ec = RunOp(io, [&](auto handler) {
      stream.expires_after(Chrono(st.opts.classifyTimeout));
      stream.async_read_some(asio::buffer(&first, 1), handler);
    });
    OnLoop(io, [&] { stream.expires_never(); });
    if (ec) {
      ylog::VI(1)->Infof(
          "Shutting down connection from %v since the magic bytes could not be read: %v", remote,
          Err(ec));
      st.untrack(fd);
      OnLoop(io, [&] { stream.close(); });
      return;
    }
    if (first != 'G') {
      st.untrack(fd);
      int raw = -1;
      OnLoop(io, [&] { raw = stream.release_socket().release(ec); });
      auto s = std::make_shared<tcputil::Socket>(raw);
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
                       std::move(local), remote));
      return;
    }
    buf.commit(asio::buffer_copy(buf.prepare(1), asio::buffer(&first, 1)));
  }
  serveHTTP(st, io, std::move(stream), std::move(buf), remote);
}

// Serves, on a task of its own, an accepted socket whose client has spoken
// (or hung up).
void serveSpoken(const std::shared_ptr<listenerState>& st, int fd) {
  base::Result<asio::io_context*> io = SharedIO();
  if (!io.ok()) {
    ylog::Errorf("Refused a connection: %v", io.error());
    ::close(fd);
    return;
  }
  tcp::socket sock(**io);
  error_code ec;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  sock.assign(ss.ss_family == AF_INET ? tcp::v4() : tcp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  st->tasks.Add(1);
  // std::function wants a copyable task: the socket rides in a shared
  // holder and moves out once.
  auto held = std::make_shared<tcp::socket>(std::move(sock));
  base::Task t = base::Go("ws-classify", [st, held, io = *io] {
    serveSocket(*st, *io, std::move(*held));
    st->tasks.Done();
  });
  // Refused without a thread: the socket closes with held.
  if (!t.started()) st->tasks.Done();
  t.Detach();
}

// The waiting task: polls the silent sockets until each speaks or outstays
// its limit (the classification's for "wsh", the upgrade's for "ws"); ends,
// closing what still waits, when the listener closes.
void waitForSilentClients(const std::shared_ptr<listenerState>& st) {
  using clock = std::chrono::steady_clock;
  std::vector<pollfd> pfds;
  for (;;) {
    std::vector<listenerState::silent> spoken, expired;
    clock::time_point next = clock::time_point::max();
    pfds.clear();
    {
      base::MutexLock l(&st->mu);
      if (st->closed) {
        for (const listenerState::silent& s : st->silentFds) ::close(s.fd);
        st->silentFds.clear();
        break;
      }
      pfds.push_back({st->wakeFd, POLLIN, 0});
      for (const listenerState::silent& s : st->silentFds) {
        pfds.push_back({s.fd, POLLIN, 0});
        next = std::min(next, s.deadline);
      }
    }
    int timeoutMs = -1;
    if (next != clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(next - clock::now()).count();
      timeoutMs = static_cast<int>(std::clamp<int64_t>(left, 0, 60 * 60 * 1000));
    }
    if (::poll(pfds.data(), pfds.size(), timeoutMs) < 0 && errno != EINTR) {
      for (pollfd& p : pfds) p.revents = 0;
    }
    if (pfds[0].revents != 0) {
      uint64_t drained;
      (void)!::read(pfds[0].fd, &drained, sizeof drained);
    }
    std::set<int> ready;
    for (size_t i = 1; i < pfds.size(); ++i) {
      if (pfds[i].revents != 0) ready.insert(pfds[i].fd);
    }
    const clock::time_point now = clock::now();
    {
      base::MutexLock l(&st->mu);
      std::vector<listenerState::silent> still;
      for (listenerState::silent& s : st->silentFds) {
        if (ready.count(s.fd) != 0) {
          spoken.push_back(std::move(s));
        } else if (s.deadline <= now) {
          expired.push_back(std::move(s));
        } else {
          still.push_back(std::move(s));
        }
      }
      st->silentFds = std::move(still);
    }
    for (const listenerState::silent& s : expired) {
      ylog::VI(1)->Infof(
          "Shutting down connection from %v since the magic bytes could not be read: %v", s.remote,
          base::NewError("i/o timeout"));
      ::close(s.fd);
    }
    for (const listenerState::silent& s : spoken) serveSpoken(st, s.fd);
  }
}

void acceptLoop(const std::shared_ptr<listenerState>& st) {
  const base::Duration limit = st->hybrid ? st->opts.classifyTimeout : st->opts.upgradeTimeout;
  for (;;) {
    // A bare descriptor until its client speaks: no I/O context yet.
    int fd = ::accept4(st->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      if (st->isClosed()) break;
      if (e == EINTR || e == ECONNABORTED) continue;
      base::Error err = base::Errorf("accept tcp %s: %s", st->addr.Address,
                                     std::error_code(e, std::system_category()).message());
      if (!st->acceptQ.Send(Accepted{nullptr, err})) break;
      continue;
    }
    std::string remote = PeerText(fd);
    ylog::VI(1)->Infof("New net.Conn accepted from %s", remote);
    if (base::Error err = EnableKeepAlive(fd)) {
      ylog::Errorf("Failed to enable TCP keep alive: %v", err);
    }
    {
      base::MutexLock l(&st->mu);
      if (st->closed) {
        ::close(fd);
        break;
      }
      st->silentFds.push_back(listenerState::silent{
          fd, std::move(remote),
          std::chrono::steady_clock::now() + std::chrono::nanoseconds(limit.Nanoseconds())});
    }
    st->wake();
  }
  st->tasks.Wait();
  st->acceptQ.Close();
}

class wsTCPListener final : public flow::Listener {
 public:
  explicit wsTCPListener(std::shared_ptr<listenerState> st) : st_(std::move(st)) {
    st_->waiting = base::Go("ws-waiting", [st = st_] { waitForSilentClients(st); });
    if (!st_->waiting.started()) {
      st_->acceptQ.Close();  // nothing will be accepted
      return;
    }
    st_->loop = base::Go("ws-accept", [st = st_] { acceptLoop(st); });
    if (!st_->loop.started()) st_->acceptQ.Close();
  }

  // Why the listener's tasks could not start; none when they run.
  base::Error startErr() const {
    return st_->waiting.started() ? st_->loop.err() : st_->waiting.err();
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
    // The waiting task closes the silent sockets and ends.
    st_->wake();
    // Wakes the accept loop; the socket is closed once the loop is gone.
    ::shutdown(st_->acceptor.native_handle(), SHUT_RDWR);
    while (std::optional<Accepted> a = st_->acceptQ.Recv()) {
      if (a->conn) (void)a->conn->Close();
    }
    st_->loop.Join();
    st_->waiting.Join();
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
  st->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (st->wakeFd < 0) return base::Errorf("listen %s: eventfd: %s", what, std::strerror(errno));
  auto ln = std::make_shared<wsTCPListener>(std::move(st));
  if (base::Error err = ln->startErr()) return err;
  return std::shared_ptr<flow::Listener>(std::move(ln));
}

base::Result<std::shared_ptr<flow::Conn>> WS::Dial(const context::Ptr&, const std::string& protocol,
                                                   const std::string& address,
                                                   base::Duration timeout) {
  base::Result<asio::io_context*> io = SharedIO();
  if (!io.ok()) return io.error();
  base::Result<std::unique_ptr<Stream>> ws =
      dialTCP(**io, mapWebSocketToTCP(protocol), address, timeout);
  if (!ws.ok()) return ws.error();
  // The handshake shares the dial's deadline.
  error_code ec = RunOp(**io, [&](auto handler) { (*ws)->async_handshake(address, "/", handler); });
  if (ec) return Err(ec);
  flow::NetworkAddress local{"tcp", LocalText(beast::get_lowest_layer(**ws).socket())};
  return std::shared_ptr<flow::Conn>(
      std::make_shared<wrappedConn>(**io, std::move(*ws), std::move(local)));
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
