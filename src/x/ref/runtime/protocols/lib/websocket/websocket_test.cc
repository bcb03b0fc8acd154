#include "x/ref/runtime/protocols/lib/websocket/websocket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/child_testutil.h"
#include "base/go.h"
#include "x/lib/netconfig/ip.h"
#include "x/ref/runtime/protocols/lib/framer/framer.h"
#include "x/ref/runtime/protocols/lib/tcputil/tcputil.h"
#include "y42/yerror/yerror.h"

namespace x::ref::runtime::protocols::lib::websocket {
namespace {

namespace yerror = ::y42::yerror;

struct Listening {
  std::shared_ptr<flow::Listener> ln;
  std::string port;
  Listening(const std::string& protocol, bool hybrid, const ListenOptions& opts = {}) {
    Init();
    base::Result<std::shared_ptr<flow::Listener>> l =
        listener(protocol, "127.0.0.1:0", hybrid, opts);
    EXPECT_TRUE(l.ok()) << l.error().ToString();
    if (!l.ok()) return;
    ln = *l;
    std::string host;
    EXPECT_TRUE(x::lib::netconfig::SplitHostPort(ln->Addr().Address, &host, &port));
  }
  std::shared_ptr<flow::Conn> Accept() {
    base::Result<std::shared_ptr<flow::Conn>> c = ln->Accept(nullptr);
    EXPECT_TRUE(c.ok()) << c.error().ToString();
    return c.ok() ? *c : nullptr;
  }
};

std::string Read(const std::shared_ptr<flow::Conn>& c) {
  base::Result<std::string> m = c->ReadMsg();
  EXPECT_TRUE(m.ok()) << m.error().ToString();
  return m.ok() ? *m : "<error>";
}

void Write(const std::shared_ptr<flow::Conn>& c, std::vector<std::string_view> parts) {
  size_t total = 0;
  for (std::string_view p : parts) total += p.size();
  flow::IOResult w = c->WriteMsg(parts);
  EXPECT_FALSE(w.err) << w.err.ToString();
  EXPECT_EQ(w.n, total);
}

// A connected loopback socket that the test drives by hand.
int RawConnect(const std::string& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  // A guard against a hang, never reached when the listener behaves.
  timeval tv{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Waits for the listener to end the connection: true on end of stream or
// reset, false when data arrives or the guard expires.
bool WaitHangUp(int fd) {
  char c;
  ssize_t n = recv(fd, &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// A client written in Python, independent of the library under test. Modes:
//   framed PORT  send the framed message "hello", print the framed reply
//   ws PORT      handshake, send binary "hello", print the reply, then send
//                a text frame and print the close code that comes back
//   big PORT     handshake, announce a 16 MiB binary frame, print the close
//                code that comes back
//   http METHOD PORT   one request; print status, Connection header, body
constexpr const char* kPyClient = R"PY(
import base64, http.client, os, socket, struct, sys

def recv_exact(s, n):
    b = b''
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            raise EOFError('short read')
        b += c
    return b

def ws_frame(opcode, payload, length=None):
    n = len(payload) if length is None else length
    head = bytes([0x80 | opcode])
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack('>H', n)
    else:
        head += bytes([0x80 | 127]) + struct.pack('>Q', n)
    mask = os.urandom(4)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))

def ws_read(s):
    b0, b1 = recv_exact(s, 2)
    n = b1 & 0x7f
    if n == 126:
        n = struct.unpack('>H', recv_exact(s, 2))[0]
    elif n == 127:
        n = struct.unpack('>Q', recv_exact(s, 8))[0]
    return b0 & 0x0f, recv_exact(s, n)

def ws_connect(port):
    s = socket.create_connection(('127.0.0.1', port))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(('GET /x HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n'
               'Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n'
               'Sec-WebSocket-Version: 13\r\n\r\n' % (port, key)).encode())
    resp = b''
    while b'\r\n\r\n' not in resp:
        resp += recv_exact(s, 1)
    print(resp.split(b'\r\n')[0].decode())
    return s

def close_code(s):
    while True:
        op, payload = ws_read(s)
        if op == 8:
            return struct.unpack('>H', payload[:2])[0]

mode = sys.argv[1]
if mode == 'framed':
    s = socket.create_connection(('127.0.0.1', int(sys.argv[2])))
    msg = b'hello'
    s.sendall(struct.pack('>I', 0xffffff - len(msg))[1:] + msg)
    n = 0xffffff - int.from_bytes(recv_exact(s, 3), 'big')
    print(recv_exact(s, n).decode())
elif mode == 'ws':
    s = ws_connect(int(sys.argv[2]))
    s.sendall(ws_frame(2, b'hello'))
    op, payload = ws_read(s)
    print(op, payload.decode())
    s.sendall(ws_frame(1, b'hi'))
    print(close_code(s))
elif mode == 'big':
    s = ws_connect(int(sys.argv[2]))
    s.sendall(ws_frame(2, b'', length=1 << 24))
    print(close_code(s))
elif mode == 'http':
    c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[3]))
    c.request(sys.argv[2], '/')
    r = c.getresponse()
    print(r.status, r.getheader('Connection'), r.read().decode())
)PY";

// A Python client run as a child process, reaped by Wait (or killed and
// reaped when the test ends first).
class PyClient {
 public:
  explicit PyClient(std::vector<std::string> args)
      : proc_("/usr/bin/python3", withScript(args), {.err = base::testing::ChildStream::kInherit}) {
    EXPECT_TRUE(proc_.started()) << "python3 did not start";
  }
  ~PyClient() { proc_.Kill(); }

  // Everything the client printed; expects it to exit with status 0.
  std::string Wait() {
    std::string out;
    for (const std::string& line : proc_.ReadAllLines()) out += line + "\n";
    int status = proc_.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    return out;
  }

 private:
  static std::vector<std::string> withScript(std::vector<std::string> args) {
    args.insert(args.begin(), {"-c", kPyClient});
    return args;
  }

  base::testing::Child proc_;
};

TEST(WebSocketTest, WSLoopbackEcho) {
  Listening l("ws", false);
  ASSERT_TRUE(l.ln);
  EXPECT_EQ(l.ln->Addr().Network, "ws");
  base::Result<std::shared_ptr<flow::Conn>> c =
      WS().Dial(nullptr, "ws", l.ln->Addr().Address, 5 * base::Second);
  ASSERT_TRUE(c.ok()) << c.error().ToString();
  std::shared_ptr<flow::Conn> s = l.Accept();
  ASSERT_TRUE(s);
  EXPECT_EQ((*c)->LocalAddr().Network, "tcp");
  EXPECT_EQ(s->LocalAddr(), (flow::NetworkAddress{"tcp", l.ln->Addr().Address}));

  // No parts send nothing; parts go out as one message; an empty part is
  // an empty message.
  flow::IOResult none = (*c)->WriteMsg({});
  EXPECT_EQ(none.n, 0u);
  EXPECT_FALSE(none.err);
  Write(*c, {"a", "b"});
  Write(*c, {""});
  std::string big(1 << 20, 'x');
  Write(*c, {big});
  EXPECT_EQ(Read(s), "ab");
  EXPECT_EQ(Read(s), "");
  EXPECT_EQ(Read(s), big);
  Write(s, {"pong"});
  EXPECT_EQ(Read(*c), "pong");

  // A message the framer could not carry is refused before it goes out;
  // the connection stays usable.
  std::string huge(framer::kMaxMessage + 1, 'y');
  flow::IOResult w = (*c)->WriteMsg(std::vector<std::string_view>{huge});
  EXPECT_EQ(yerror::IDOf(w.err), framer::ErrLargerThan3ByteUInt.ID) << w.err.ToString();
  EXPECT_EQ(w.n, 0u);
  Write(*c, {"after"});
  EXPECT_EQ(Read(s), "after");

  // Closing one end ends the other's reads; the closed end refuses more.
  base::Error readErr;
  base::Task reader = base::Go("reader", [&] {
    base::Result<std::string> m = s->ReadMsg();
    readErr = m.ok() ? base::Error() : m.error();
  });
  EXPECT_FALSE((*c)->Close());
  reader.Join();
  EXPECT_EQ(readErr, base::EndOfStream()) << readErr.ToString();
  EXPECT_TRUE((*c)->Close());
  EXPECT_TRUE((*c)->WriteMsg(std::vector<std::string_view>{"x"}).err);
  EXPECT_FALSE(s->Close());
}

// One reader and one writer at once on each end of a connection.
TEST(WebSocketTest, ConcurrentReadAndWrite) {
  Listening l("ws", false);
  ASSERT_TRUE(l.ln);
  base::Result<std::shared_ptr<flow::Conn>> c =
      WS().Dial(nullptr, "ws", l.ln->Addr().Address, 5 * base::Second);
  ASSERT_TRUE(c.ok()) << c.error().ToString();
  std::shared_ptr<flow::Conn> s = l.Accept();
  ASSERT_TRUE(s);
  constexpr int kN = 200;
  base::Task echo = base::Go("echo", [s] {
    for (int i = 0; i < kN; ++i) {
      base::Result<std::string> m = s->ReadMsg();
      if (!m.ok()) return;
      std::string_view part = *m;
      if (s->WriteMsg({&part, 1}).err) return;
    }
  });
  base::Task writer = base::Go("writer", [conn = *c] {
    for (int i = 0; i < kN; ++i) {
      std::string m = std::to_string(i);
      std::string_view part = m;
      if (conn->WriteMsg({&part, 1}).err) return;
    }
  });
  for (int i = 0; i < kN; ++i) {
    std::string got = Read(*c);
    EXPECT_EQ(got, std::to_string(i));
    if (got != std::to_string(i)) {
      (void)(*c)->Close();  // ends the other tasks
      break;
    }
  }
  writer.Join();
  echo.Join();
}

// Both kinds of client of one "wsh" port.
TEST(WebSocketTest, WSHLoopbackEcho) {
  Listening l("wsh", true);
  ASSERT_TRUE(l.ln);
  EXPECT_EQ(l.ln->Addr().Network, "wsh");
  const std::string addr = l.ln->Addr().Address;

  base::Result<std::shared_ptr<flow::Conn>> plain = WSH().Dial(nullptr, "wsh", addr, base::Second);
  ASSERT_TRUE(plain.ok()) << plain.error().ToString();
  Write(*plain, {"plain"});
  std::shared_ptr<flow::Conn> s = l.Accept();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->LocalAddr(), (flow::NetworkAddress{"wsh", addr}));
  EXPECT_EQ(Read(s), "plain");
  Write(s, {"back"});
  // The client answers only once it has the reply, so the server's next
  // read finds nothing yet and must wait (classification must not leave
  // the socket non-blocking).
  base::Task client = base::Go("wsh-client", [&plain] {
    EXPECT_EQ(Read(*plain), "back");
    Write(*plain, {"more"});
  });
  EXPECT_EQ(Read(s), "more");
  client.Join();

  base::Result<std::shared_ptr<flow::Conn>> ws = WS().Dial(nullptr, "ws", addr, base::Second);
  ASSERT_TRUE(ws.ok()) << ws.error().ToString();
  std::shared_ptr<flow::Conn> s2 = l.Accept();
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->LocalAddr().Network, "wsh");
  Write(*ws, {"web", "socket"});
  EXPECT_EQ(Read(s2), "websocket");
  Write(s2, {"back"});
  EXPECT_EQ(Read(*ws), "back");
}

// Raw clients from outside the library: plain framed bytes, and WebSocket
// frames that this side did not encode.
TEST(WebSocketTest, WSHWithForeignClients) {
  Listening l("wsh", true);
  ASSERT_TRUE(l.ln);

  PyClient framed({"framed", l.port});
  std::shared_ptr<flow::Conn> s = l.Accept();
  ASSERT_TRUE(s);
  EXPECT_EQ(Read(s), "hello");  // its first byte was the one classified
  Write(s, {"world"});
  EXPECT_EQ(framed.Wait(), "world\n");

  PyClient ws({"ws", l.port});
  std::shared_ptr<flow::Conn> s2 = l.Accept();
  ASSERT_TRUE(s2);
  EXPECT_EQ(Read(s2), "hello");
  Write(s2, {"world"});
  base::Result<std::string> text = s2->ReadMsg();
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().ToString(), "Unexpected message type 1");
  EXPECT_FALSE(s2->Close());
  EXPECT_EQ(ws.Wait(), "HTTP/1.1 101 Switching Protocols\n2 world\n1001\n");
}

// A peer's message over the framer's limit fails the read; the peer is told
// why (1009: too big).
TEST(WebSocketTest, IncomingMessageLimit) {
  Listening l("ws", false);
  ASSERT_TRUE(l.ln);
  PyClient big({"big", l.port});
  std::shared_ptr<flow::Conn> s = l.Accept();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->ReadMsg().ok());
  EXPECT_EQ(big.Wait(), "HTTP/1.1 101 Switching Protocols\n1009\n");
}

// Requests that are not upgraded are answered and hung up on. (On a "wsh"
// port only a GET takes the HTTP road: any other first byte is a framed
// client's.)
TEST(WebSocketTest, HTTPRejections) {
  struct Case {
    const char* protocol;
    bool hybrid;
    const char* method;
    const char* want;
  };
  const Case cases[] = {
      {"ws", false, "POST", "405 close Method not allowed.\n"},
      {"ws", false, "GET", "400 close Not a websocket handshake\n"},
      {"wsh", true, "GET", "400 close Not a websocket handshake\n"},
      {"ws", false, "PUT", "405 close Method not allowed.\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.protocol) + " " + tc.method);
    Listening l(tc.protocol, tc.hybrid);
    ASSERT_TRUE(l.ln);
    PyClient c({"http", tc.method, l.port});
    EXPECT_EQ(c.Wait(), tc.want);
    // Nothing reached Accept.
    EXPECT_FALSE(l.ln->Close());
    base::Result<std::shared_ptr<flow::Conn>> a = l.ln->Accept(nullptr);
    EXPECT_TRUE(!a.ok() && yerror::IDOf(a.error()) == ErrListenerClosed.ID);
  }
}

// A client that stops talking before its connection is classified or
// upgraded is closed once its limit passes.
TEST(WebSocketTest, SilentClientsAreClosed) {
  const ListenOptions shortLimits{50 * base::Millisecond, 50 * base::Millisecond};
  struct Case {
    const char* name;
    const char* protocol;
    bool hybrid;
    std::string sent;
  };
  const Case cases[] = {
      {"wsh, nothing sent", "wsh", true, ""},
      {"wsh, part of a GET", "wsh", true, "GET / HT"},
      {"ws, nothing sent", "ws", false, ""},
      {"ws, part of the headers", "ws", false, "GET / HTTP/1.1\r\nHost: x\r\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Listening l(tc.protocol, tc.hybrid, shortLimits);
    ASSERT_TRUE(l.ln);
    int fd = RawConnect(l.port);
    if (!tc.sent.empty()) send(fd, tc.sent.data(), tc.sent.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(WaitHangUp(fd));
    close(fd);
  }
}

int Entries(const char* dir) {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator(dir),
                                        std::filesystem::directory_iterator()));
}

// A client that has not spoken costs the listener one descriptor and no
// thread, however many there are; one that speaks is served.
TEST(WebSocketTest, SilentClientsCostOneDescriptorAndNoThread) {
  for (bool hybrid : {true, false}) {
    SCOPED_TRACE(hybrid ? "wsh" : "ws");
    Listening l(hybrid ? "wsh" : "ws", hybrid);
    ASSERT_TRUE(l.ln);
    const int fds = Entries("/proc/self/fd"), threads = Entries("/proc/self/task");
    constexpr int kSilent = 20;
    std::vector<int> clients;
    for (int i = 0; i < kSilent; ++i) clients.push_back(RawConnect(l.port));
    // A client that speaks after them is served; once it is, the listener
    // has accepted every silent one before it.
    {
      base::Result<std::shared_ptr<flow::Conn>> c =
          hybrid ? WSH().Dial(nullptr, "wsh", l.ln->Addr().Address, base::Second)
                 : WS().Dial(nullptr, "ws", l.ln->Addr().Address, base::Second);
      ASSERT_TRUE(c.ok()) << c.error().ToString();
      Write(*c, {"spoken"});
      std::shared_ptr<flow::Conn> s = l.Accept();
      ASSERT_TRUE(s);
      EXPECT_EQ(Read(s), "spoken");
      EXPECT_FALSE((*c)->Close());
      EXPECT_FALSE(s->Close());
    }
    // Each client's own end, and the listener's one descriptor for it.
    EXPECT_LE(Entries("/proc/self/fd") - fds, 2 * kSilent + 1);
    EXPECT_LE(Entries("/proc/self/task") - threads, 1);
    for (int fd : clients) close(fd);
  }
}

// Established WebSocket connections share one I/O loop: each costs its
// socket, not a thread and an I/O context's descriptors of its own.
TEST(WebSocketTest, ConnectionsCostTheirSocketsOnly) {
  Listening l("ws", false);
  ASSERT_TRUE(l.ln);
  // The first connection may start the shared loop.
  std::vector<std::shared_ptr<flow::Conn>> conns;
  auto connect = [&] {
    base::Result<std::shared_ptr<flow::Conn>> c =
        WS().Dial(nullptr, "ws", l.ln->Addr().Address, 5 * base::Second);
    EXPECT_TRUE(c.ok()) << c.error().ToString();
    if (!c.ok()) return false;
    std::shared_ptr<flow::Conn> s = l.Accept();
    if (!s) return false;
    conns.push_back(*c);
    conns.push_back(s);
    return true;
  };
  ASSERT_TRUE(connect());
  const int fds = Entries("/proc/self/fd"), threads = Entries("/proc/self/task");
  constexpr int kConns = 10;
  for (int i = 0; i < kConns; ++i) ASSERT_TRUE(connect());
  // Each end is its socket (an end used to hold a thread and three more
  // descriptors). The task that upgraded each one ends once it is accepted.
  EXPECT_LE(Entries("/proc/self/fd") - fds, 2 * kConns);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Entries("/proc/self/task") > threads && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_LE(Entries("/proc/self/task"), threads);
  // They all still carry messages both ways, and close.
  for (size_t i = 0; i < conns.size(); i += 2) {
    Write(conns[i], {"ping"});
    EXPECT_EQ(Read(conns[i + 1]), "ping");
    Write(conns[i + 1], {"pong"});
    EXPECT_EQ(Read(conns[i]), "pong");
  }
  for (size_t i = 0; i < conns.size(); i += 2) {
    // Both ends at once, so that neither waits out the close frame's limit.
    base::Task other = base::Go("close", [c = conns[i + 1]] { EXPECT_FALSE(c->Close()); });
    EXPECT_FALSE(conns[i]->Close());
    other.Join();
  }
}

// Close ends what is still in the listener: a client the default limit
// would keep for 10 seconds, and a classified connection waiting for an
// Accept that never comes.
TEST(WebSocketTest, CloseReleasesPendingClients) {
  Listening l("wsh", true);
  ASSERT_TRUE(l.ln);
  int silent = RawConnect(l.port);
  base::Result<std::shared_ptr<flow::Conn>> waiting =
      WSH().Dial(nullptr, "wsh", l.ln->Addr().Address, base::Second);
  ASSERT_TRUE(waiting.ok()) << waiting.error().ToString();
  Write(*waiting, {"unread"});

  EXPECT_FALSE(l.ln->Close());
  EXPECT_TRUE(WaitHangUp(silent));
  close(silent);
  EXPECT_FALSE((*waiting)->ReadMsg().ok());

  base::Result<std::shared_ptr<flow::Conn>> a = l.ln->Accept(nullptr);
  ASSERT_FALSE(a.ok());
  EXPECT_TRUE(yerror::IDOf(a.error()) == ErrListenerClosed.ID) << a.error().ToString();
  base::Error again = l.ln->Close();
  EXPECT_TRUE(yerror::IDOf(again) == ErrListenerClosed.ID) << again.ToString();
}

// Close wakes an Accept that is waiting in another thread.
TEST(WebSocketTest, CloseWakesAccept) {
  Listening l("ws", false);
  ASSERT_TRUE(l.ln);
  base::Error got;
  base::Task t = base::Go("accept", [&] {
    base::Result<std::shared_ptr<flow::Conn>> a = l.ln->Accept(nullptr);
    got = a.ok() ? base::Error() : a.error();
  });
  EXPECT_FALSE(l.ln->Close());
  t.Join();
  EXPECT_TRUE(yerror::IDOf(got) == ErrListenerClosed.ID) << got.ToString();
}

TEST(WebSocketTest, DialFailures) {
  Init();
  // A port nothing listens on: take one and let it go.
  std::string port;
  {
    Listening l("ws", false);
    ASSERT_TRUE(l.ln);
    port = l.port;
  }
  base::Result<std::shared_ptr<flow::Conn>> refused =
      WS().Dial(nullptr, "ws", "127.0.0.1:" + port, base::Second);
  EXPECT_FALSE(refused.ok());
  // A plain TCP server never answers the handshake: the dial gives up at
  // its time-out.
  tcputil::TCP tcp;
  base::Result<std::shared_ptr<flow::Listener>> mute = tcp.Listen(nullptr, "tcp", "127.0.0.1:0");
  ASSERT_TRUE(mute.ok()) << mute.error().ToString();
  EXPECT_FALSE(WS().Dial(nullptr, "ws", (*mute)->Addr().Address, 100 * base::Millisecond).ok());
  EXPECT_FALSE((*mute)->Close());
  EXPECT_FALSE(WS().Dial(nullptr, "ws", "127.0.0.1", base::Second).ok());
  EXPECT_FALSE(WS().Dial(nullptr, "bogus", "127.0.0.1:80", base::Second).ok());
  EXPECT_FALSE(WSH().Dial(nullptr, "bogus", "127.0.0.1:80", base::Second).ok());
  EXPECT_FALSE(WS().Listen(nullptr, "bogus", "127.0.0.1:0").ok());
  EXPECT_FALSE(WS().Listen(nullptr, "ws", "127.0.0.1").ok());
}

TEST(WebSocketTest, Resolve) {
  Init();
  struct Case {
    bool hybrid;
    const char* protocol;
    const char* address;
    const char* wantProtocol;
    std::vector<std::string> wantAddrs;
  };
  const Case cases[] = {
      {false, "ws", "10.0.0.1:80", "ws", {"10.0.0.1:80"}},
      {false, "ws6", "[::1]:80", "ws", {"[::1]:80"}},
      {false, "ws4", "10.0.0.1:80", "ws", {"10.0.0.1:80"}},
      {true, "wsh", "10.0.0.1:80", "tcp", {"10.0.0.1:80"}},
      {true, "wsh4", "10.0.0.1:80", "tcp4", {"10.0.0.1:80"}},
      {true, "wsh6", "[::1]:80", "tcp6", {"[::1]:80"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.protocol);
    base::Result<flow::ResolveResult> r = tc.hybrid
                                              ? WSH().Resolve(nullptr, tc.protocol, tc.address)
                                              : WS().Resolve(nullptr, tc.protocol, tc.address);
    ASSERT_TRUE(r.ok()) << r.error().ToString();
    EXPECT_EQ(r->Protocol, tc.wantProtocol);
    EXPECT_EQ(r->Addresses, tc.wantAddrs);
  }
  EXPECT_FALSE(WS().Resolve(nullptr, "ws", "10.0.0.1").ok());
  EXPECT_EQ(mapWebSocketToTCP("bidi"), "");
}

}  // namespace
}  // namespace x::ref::runtime::protocols::lib::websocket
