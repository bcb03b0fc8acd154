/*
 * Runs the TCP transport against real sockets within one process, so both ends of a connection can
 * be inspected. Most cases bind a listener to a free loopback port, read the bound address back
 * and dial it; byte-stream cases wrap a Unix socket pair in Socket instead. Blocking peers run on
 * base::Go tasks that capture the test's locals by reference, so a test joins its task before it
 * looks at what the task wrote. Socket options are read from the kernel through descriptors found
 * by address, since the framed connection does not expose its own.
 */
#include "x/ref/runtime/protocols/lib/tcputil/tcputil.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "base/fmt.h"
#include "base/go.h"
#include "x/lib/netconfig/ip.h"
#include "y42/context/context.h"

namespace x::ref::runtime::protocols::lib::tcputil {
namespace {

namespace context = ::y42::context;

// A failed call records a test failure but still returns; the -1 set beforehand then matches none
// of the values the callers expect.
int IntOpt(int fd, int level, int opt) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(getsockopt(fd, level, opt, &v, &len), 0);
  return v;
}

// The descriptor of this process's socket from `local` to `remote`: framed
// connections do not expose theirs, so tests find it by its addresses.
int FindSocket(const std::string& local, const std::string& remote) {
  // Probes each descriptor number below 4096: one that is closed or no socket fails getsockname,
  // and a listening socket fails getpeername. Both ends of a loopback connection live here, so the
  // order of the two addresses tells them apart.
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_storage a{}, b{};
    socklen_t la = sizeof a, lb = sizeof b;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &la) != 0) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&b), &lb) != 0) continue;
    if (a.ss_family != AF_INET) continue;
    auto text = [](const sockaddr_storage& ss) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
      const auto* ip = reinterpret_cast<const uint8_t*>(&in->sin_addr);
      return base::Sprintf("%d.%d.%d.%d:%d", ip[0], ip[1], ip[2], ip[3], ntohs(in->sin_port));
    };
    if (text(a) == local && text(b) == remote) return fd;
  }
  return -1;
}

// A listener for one test, on a free loopback port by default. A fatal assertion cannot be used in
// a constructor, so a failed Listen leaves ln null and each test has to check it before use.
struct Listening {
  TCP tcp;
  std::shared_ptr<flow::Listener> ln;
  explicit Listening(const std::string& addr = "127.0.0.1:0") {
    base::Result<std::shared_ptr<flow::Listener>> l = tcp.Listen(nullptr, "tcp", addr);
    EXPECT_TRUE(l.ok()) << l.error().ToString();
    if (l.ok()) ln = *l;
  }
};

TEST(TCPTest, LoopbackEcho) {
  Listening l;
  ASSERT_TRUE(l.ln);
  flow::NetworkAddress addr = l.ln->Addr();
  EXPECT_EQ(addr.Network, "tcp");
  std::string host, port;
  ASSERT_TRUE(x::lib::netconfig::SplitHostPort(addr.Address, &host, &port));
  EXPECT_EQ(host, "127.0.0.1");
  EXPECT_NE(port, "0");  // the port actually bound

  // Serves a single connection and ends when ReadMsg fails, which the client's Close below brings
  // about; joining before that Close would wait forever.
  base::Task echo = base::Go("echo", [&] {
    base::Result<std::shared_ptr<flow::Conn>> c = l.ln->Accept(nullptr);
    ASSERT_TRUE(c.ok()) << c.error().ToString();
    for (;;) {
      base::Result<std::string> m = (*c)->ReadMsg();
      if (!m.ok()) break;
      // Two parts go out as one message, so the client gets the prefix and the text from a single
      // ReadMsg.
      std::string_view parts[] = {"echo:", *m};
      (*c)->WriteMsg(parts);
    }
    (*c)->Close().IgnoreError();
  });

  base::Result<std::shared_ptr<flow::Conn>> c =
      l.tcp.Dial(nullptr, "tcp", addr.Address, 5 * base::Second);
  ASSERT_TRUE(c.ok()) << c.error().ToString();
  // An empty message must arrive as a message and not as the end of the stream, and 200000 bytes
  // is a length that does not fit in 16 bits. The count returned by WriteMsg covers the message
  // alone, without framing.
  for (const std::string& msg : {std::string("hello"), std::string(), std::string(200000, 'x')}) {
    std::string_view parts[] = {msg};
    flow::IOResult w = (*c)->WriteMsg(parts);
    ASSERT_TRUE(w.err.ok()) << w.err.ToString();
    EXPECT_EQ(w.n, msg.size());
    base::Result<std::string> r = (*c)->ReadMsg();
    ASSERT_TRUE(r.ok()) << r.error().ToString();
    EXPECT_EQ(*r, "echo:" + msg);
  }
  flow::NetworkAddress local = (*c)->LocalAddr();
  EXPECT_EQ(local.Network, "tcp");
  EXPECT_TRUE(local.Address.starts_with("127.0.0.1:"));
  // Keep-alive with a 30-second period, and no delay of small messages, on
  // the dialed and the accepted side.
  for (int fd :
       {FindSocket(local.Address, addr.Address), FindSocket(addr.Address, local.Address)}) {
    // The echoes have already come back, so Accept has returned and the accepted side's options
    // are set by now.
    ASSERT_GE(fd, 0);
    EXPECT_EQ(IntOpt(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(IntOpt(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(IntOpt(fd, IPPROTO_TCP, TCP_KEEPINTVL), 30);
    EXPECT_EQ(IntOpt(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  }
  EXPECT_TRUE((*c)->Close().ok());
  // The peer sees the end; the local address stays as it was.
  echo.Join();
  EXPECT_EQ((*c)->LocalAddr(), local);
  EXPECT_FALSE((*c)->ReadMsg().ok());
  EXPECT_TRUE(l.ln->Close().ok());
}

TEST(TCPTest, AGatherWriteSendsEveryPartInOrder) {
  // Far more than the socket buffers hold, so sends go out in part: each
  // resumes inside a part or at a part's boundary.
  std::string big(8 << 20, 'b');
  // Puts a changing mark at every 4093rd byte, 0 to 2049 taken modulo 256. As 4093 shares no
  // factor with the power-of-two buffer sizes, a chunk that is lost, repeated or out of place
  // shows up in the comparison.
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>(i / 4093);
  // Slices of 3 MiB and 5 MiB with empty parts before each: a resumed send has to step over a part
  // of no length without stalling or ending early.
  std::vector<std::string_view> parts = {"hdr",
                                         "",
                                         std::string_view(big).substr(0, 3 << 20),
                                         "",
                                         std::string_view(big).substr(3 << 20),
                                         "end"};
  std::vector<std::string_view> many(40, "m");  // more than one send takes at once
  std::string want;
  for (std::string_view p : parts) want.append(p);
  for (std::string_view p : many) want.append(p);

  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  int small = 4096;
  ASSERT_EQ(setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  // From here the two Sockets own the descriptors and close them.
  Socket w(fds[0]), r(fds[1]);
  std::string got;
  // Has to run beside the writes: the data exceeds what the sockets buffer, so WriteV blocks until
  // someone drains the other end.
  base::Task reader = base::Go("reader", [&] {
    std::vector<char> buf(100000);
    // Stops by count, since the writing end stays open and no end of stream would come.
    while (got.size() < want.size()) {
      flow::IOResult n = r.Read(buf);
      if (n.err) return;
      got.append(buf.data(), n.n);
    }
  });
  flow::IOResult a = w.WriteV(parts);
  flow::IOResult b = w.WriteV(many);
  reader.Join();
  EXPECT_TRUE(a.err.ok() && b.err.ok());
  // 3 + 8388608 + 3 bytes from the first call and 40 from the second make 8388654.
  EXPECT_EQ(a.n + b.n, want.size());
  // Compared outside EXPECT_EQ, which would print both 8 MiB strings on a mismatch.
  EXPECT_TRUE(got == want) << got.size() << " of " << want.size();

  // Nothing to send is no call at all; a closed socket is an error.
  EXPECT_EQ(w.WriteV({}).n, 0u);
  ASSERT_TRUE(w.Close().ok());
  std::string_view one[] = {"x"};
  EXPECT_FALSE(w.WriteV(one).err.ok());
}

TEST(TCPTest, KeepAliveLeavesOtherSocketsAlone) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  Socket u(pair[0]), u2(pair[1]);
  EXPECT_TRUE(EnableTCPKeepAlive(u).ok());
  EXPECT_EQ(IntOpt(pair[0], SOL_SOCKET, SO_KEEPALIVE), 0);
}

TEST(TCPTest, CloseWakesAcceptAndReads) {
  Listening l;
  ASSERT_TRUE(l.ln);
  base::Result<std::shared_ptr<flow::Conn>> accepted = base::NewError("not yet");
  base::Task waiter = base::Go("accept", [&] { accepted = l.ln->Accept(nullptr); });
  // Nothing orders the waiter's Accept before this Close, so Accept has to fail whether it is
  // already blocked or only starts on a closed listener.
  ASSERT_TRUE(l.ln->Close().ok());
  waiter.Join();
  EXPECT_FALSE(accepted.ok());
  // A second Close reports an error.
  EXPECT_FALSE(l.ln->Close().ok());

  Listening l2;
  ASSERT_TRUE(l2.ln);
  base::Result<std::shared_ptr<flow::Conn>> c =
      l2.tcp.Dial(nullptr, "tcp4", l2.ln->Addr().Address, base::Duration());
  ASSERT_TRUE(c.ok());
  // Starts as a success, so the check after the join fails unless ReadMsg really stored an error.
  base::Result<std::string> read = std::string("unset");
  base::Task reader = base::Go("reader", [&] { read = (*c)->ReadMsg(); });
  ASSERT_TRUE((*c)->Close().ok());
  reader.Join();
  ASSERT_FALSE(read.ok());
  // A local Close reads as an orderly end of the stream, not as a bad-descriptor error.
  EXPECT_EQ(read.error(), base::EndOfStream());
}

TEST(TCPTest, DialFailures) {
  TCP tcp;
  struct Case {
    const char* protocol;
    const char* address;
  };
  const Case cases[] = {
      {"tcp4", "[::1]:80"},     // IPv4 only, IPv6 address
      {"tcp", "127.0.0.1"},     // no port
      {"udp", "127.0.0.1:80"},  // not TCP's
  };
  for (const Case& c : cases) {
    base::Result<std::shared_ptr<flow::Conn>> r =
        tcp.Dial(nullptr, c.protocol, c.address, base::Second);
    EXPECT_FALSE(r.ok()) << c.protocol << " " << c.address;
  }
  // A port nobody listens on: refused by the socket layer.
  Listening l;
  ASSERT_TRUE(l.ln);
  // Copied before the listener goes away; its port was free a moment ago, so a dial to it should
  // find nobody listening.
  std::string addr = l.ln->Addr().Address;
  ASSERT_TRUE(l.ln->Close().ok());
  l.ln.reset();
  base::Result<std::shared_ptr<flow::Conn>> r = tcp.Dial(nullptr, "tcp", addr, base::Second);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().ToString().find("connection refused"), std::string::npos)
      << r.error().ToString();
}

TEST(TCPTest, ListenFamilies) {
  TCP tcp;
  base::Result<std::shared_ptr<flow::Listener>> any = tcp.Listen(nullptr, "tcp", ":0");
  ASSERT_TRUE(any.ok()) << any.error().ToString();
  // The last colon is the one before the port, as an IPv6 wildcard has colons of its own:
  // "[::]:34567" gives "34567".
  std::string port = (*any)->Addr().Address.substr((*any)->Addr().Address.rfind(':') + 1);
  // An unspecified host listens on both families.
  base::Result<std::shared_ptr<flow::Conn>> c =
      tcp.Dial(nullptr, "tcp4", "127.0.0.1:" + port, base::Second);
  EXPECT_TRUE(c.ok()) << c.error().ToString();
  base::Result<std::shared_ptr<flow::Listener>> v4 = tcp.Listen(nullptr, "tcp4", ":0");
  ASSERT_TRUE(v4.ok());
  EXPECT_TRUE((*v4)->Addr().Address.starts_with("0.0.0.0:")) << (*v4)->Addr().Address;
  EXPECT_FALSE(tcp.Listen(nullptr, "tcp", "127.0.0.1").ok());
  EXPECT_FALSE(tcp.Listen(nullptr, "tcp4", "[::1]:0").ok());
}

TEST(TCPTest, Resolve) {
  TCP tcp;
  struct Case {
    const char* in;
    std::vector<std::string> want;  // empty: fails
  };
  const std::vector<Case> cases = {
      {"10.0.0.1:80", {"10.0.0.1:80"}},
      {"[::1]:80", {"[::1]:80"}},
      {"127.0.0.1", {}},
      {"[::1]", {}},
  };
  for (const Case& c : cases) {
    base::Result<flow::ResolveResult> r = tcp.Resolve(nullptr, "tcp6", c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(r.ok()) << c.in;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().ToString();
    EXPECT_EQ(r->Protocol, "tcp6");
    EXPECT_EQ(r->Addresses, c.want);
  }
  base::Result<flow::ResolveResult> local = tcp.Resolve(nullptr, "tcp", "localhost:8101");
  ASSERT_TRUE(local.ok()) << local.error().ToString();
  ASSERT_FALSE(local->Addresses.empty());
  for (const std::string& a : local->Addresses) {
    EXPECT_TRUE(a.ends_with(":8101")) << a;
    std::string host, port;
    ASSERT_TRUE(x::lib::netconfig::SplitHostPort(a, &host, &port));
    EXPECT_TRUE(x::lib::netconfig::IP::Parse(host).has_value()) << a;
  }
}

}  // namespace
}  // namespace x::ref::runtime::protocols::lib::tcputil
