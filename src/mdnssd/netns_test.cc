// Responders on the real multicast DNS port, each in a network namespace
// the test makes, joined by a veth pair: nothing reaches the host's own
// interfaces. Skipped where namespaces cannot be made.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace mdnssd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

bool sh(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return rc == 0;
}

// A child process inside a namespace, spoken to line by line.
class Child {
 public:
  Child(const std::string& ns, const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> full = {"/usr/sbin/ip", "netns", "exec", ns};
    full.insert(full.end(), argv.begin(), argv.end());
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<char*> args;
      for (auto& a : full) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Child() {
    if (to_ >= 0) close(to_);
    if (pid_ > 0) {
      int status;
      waitpid(pid_, &status, 0);
    }
    if (from_ >= 0) close(from_);
  }

  void Send(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(write(to_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // The next line, events apart; "timeout" when none comes in 20 s.
  std::string Ask(const std::string& line) {
    Send(line);
    for (;;) {
      std::string l = ReadLine();
      if (l.rfind("event ", 0) == 0) {
        events_.push_back(l);
        continue;
      }
      return l;
    }
  }
  // The next event line starting with prefix (others are dropped).
  std::string Event(const std::string& prefix) {
    for (;;) {
      std::string l;
      if (!events_.empty()) {
        l = events_.front();
        events_.pop_front();
      } else {
        l = ReadLine();
      }
      if (l == "timeout" || l == "eof" || l.rfind(prefix, 0) == 0) return l;
    }
  }
  std::string ReadLine() {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) return "timeout";
      char b[4096];
      ssize_t n = read(from_, b, sizeof b);
      if (n <= 0) return "eof";
      buf_.append(b, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
  std::deque<std::string> events_;
};

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root; skipped";
    std::string tag = std::to_string(getpid());
    a = "mdnsA" + tag;
    b = "mdnsB" + tag;
    if (!sh("ip netns add " + a)) {
      GTEST_SKIP() << "cannot make a network namespace here (ip netns add failed); skipped";
    }
    made = true;
    // No link-local addresses and no duplicate address detection: the
    // static addresses are usable at once.
    bool ok = sh("ip netns add " + b) &&
              sh("ip -n " + a + " link add vA type veth peer name vB netns " + b) &&
              sh("ip -n " + a + " link set vA address 02:42:ac:11:00:02 addrgenmode none") &&
              sh("ip -n " + b + " link set vB address 02:42:ac:11:00:03 addrgenmode none") &&
              sh("ip -n " + a + " addr add 10.99.0.1/24 dev vA") &&
              sh("ip -n " + a + " addr add fd00::1/64 dev vA nodad") &&
              sh("ip -n " + b + " addr add 10.99.0.2/24 dev vB") &&
              sh("ip -n " + b + " addr add fd00::2/64 dev vB nodad") &&
              sh("ip -n " + a + " link set vA up") && sh("ip -n " + b + " link set vB up");
    if (!ok) GTEST_SKIP() << "cannot make a veth pair between namespaces here; skipped";
  }
  void TearDown() override {
    if (!made) return;
    sh("ip netns del " + a);
    sh("ip netns del " + b);
  }

  Child Peer(const std::string& ns) { return Child(ns, {TS_PROGRAM_MDNS_NETNS_PEER}); }

  std::string a, b;
  bool made = false;
};

TEST_F(NetnsTest, SameHostNameInUseElsewhere) {
  Child pa = Peer(a);
  Child pb = Peer(b);
  EXPECT_EQ(pa.Ask("new alpha"), "ok alpha");
  EXPECT_EQ(pb.Ask("tasks"), "ok 0");
  EXPECT_EQ(pb.Ask("new alpha"), "err host name in use");
  EXPECT_EQ(pb.Ask("tasks"), "ok 0");
  ASSERT_EQ(pb.Ask("new beta"), "ok beta");
  // Both IP versions carry the address records.
  std::string addrs = pb.Ask("resolve alpha");
  EXPECT_THAT(addrs, HasSubstr("10.99.0.1"));
  EXPECT_THAT(addrs, HasSubstr("fd00::1"));
}

TEST_F(NetnsTest, ResolveOverIPv6Alone) {
  ASSERT_TRUE(sh("ip -n " + a + " addr del 10.99.0.1/24 dev vA"));
  ASSERT_TRUE(sh("ip -n " + b + " addr del 10.99.0.2/24 dev vB"));
  Child pa = Peer(a);
  Child pb = Peer(b);
  EXPECT_EQ(pa.Ask("new alpha"), "ok alpha");
  EXPECT_EQ(pb.Ask("new beta"), "ok beta");
  EXPECT_EQ(pb.Ask("resolve alpha"), "ok fd00::1");
}

TEST_F(NetnsTest, HostNameTakesTheHardwareAddress) {
  Child pa = Peer(a);
  EXPECT_EQ(pa.Ask("new alpha()"), "ok alpha(0242ac110002)");
}

TEST_F(NetnsTest, RescanReplacesAnEntryWhoseAddressesChanged) {
  Child pa = Peer(a);
  Child pb = Peer(b);
  ASSERT_EQ(pb.Ask("new -"), "ok ");
  pb.Send("sniff vB");
  ASSERT_EQ(pb.ReadLine(), "ok");
  ASSERT_EQ(pa.Ask("new alpha"), "ok alpha");
  EXPECT_EQ(pa.Ask("keys"), "ok 4+vA+2+02:42:ac:11:00:02 6+vA+2+02:42:ac:11:00:02");
  pa.Ask("subscribe printer");
  ASSERT_EQ(pb.Event("event question _printer"), "event question _printer._tcp.local. 12");
  std::string before = pa.Ask("fds");

  ASSERT_TRUE(sh("ip -n " + a + " addr add 10.99.0.3/24 dev vA"));
  EXPECT_EQ(pa.Ask("scan"), "ok");
  // The new entries ask for the subscribed type at once (one per version
  // reaches this IPv4 listener).
  EXPECT_EQ(pb.Event("event question _printer"), "event question _printer._tcp.local. 12");
  // The old entries' sockets and receive tasks are gone, the new ones took
  // their place.
  EXPECT_EQ(pa.Ask("fds"), before);

  ASSERT_TRUE(sh("ip -n " + a + " addr del 10.99.0.3/24 dev vA"));
  ASSERT_TRUE(sh("ip -n " + a + " addr del 10.99.0.1/24 dev vA"));
  EXPECT_EQ(pa.Ask("scan"), "ok");
  EXPECT_EQ(pa.Ask("keys"), "ok 6+vA+2+02:42:ac:11:00:02");
}

// An independent implementation of the protocols as the peer.
TEST_F(NetnsTest, IndependentPeerSeesUsAndWeSeeIt) {
  if (!sh("/usr/bin/python3 -c 'import zeroconf'")) {
    GTEST_SKIP() << "python3-zeroconf is not installed; skipped";
  }
  Child pa = Peer(a);
  ASSERT_EQ(pa.Ask("new alpha"), "ok alpha");
  ASSERT_EQ(pa.Ask("add printer - 631 paper=A4 duplex=1"), "ok");
  ASSERT_EQ(pa.Ask("watch printer"), "ok");
  ASSERT_EQ(pa.Ask("subscribe printer"), "ok");

  const char* script = R"PY(
import socket, sys
from zeroconf import Zeroconf, ServiceInfo, IPVersion
zc = Zeroconf(interfaces=['10.99.0.2'], ip_version=IPVersion.V4Only)
info = zc.get_service_info('_printer._tcp.local.', 'alpha._printer._tcp.local.', timeout=10000)
if info is None:
    print('found nothing', flush=True)
else:
    props = sorted('%s=%s' % (k.decode(), v.decode()) for k, v in info.properties.items())
    print('found %d %s %s' % (info.port, info.server, ','.join(props)), flush=True)
mine = ServiceInfo('_printer._tcp.local.', 'zc._printer._tcp.local.',
                   addresses=[socket.inet_aton('10.99.0.2')], port=9,
                   properties={'k': 'v'}, server='zc.local.')
zc.register_service(mine)
print('registered', flush=True)
sys.stdin.readline()
zc.unregister_service(mine)
print('unregistered', flush=True)
zc.close()
)PY";
  Child zc(b, {"/usr/bin/python3", "-c", script});
  EXPECT_EQ(zc.ReadLine(), "found 631 alpha.local. duplex=1,paper=A4");
  EXPECT_EQ(zc.ReadLine(), "registered");
  EXPECT_EQ(pa.Event("event watch zc"), "event watch zc 9 k=v");
  zc.Send("");
  EXPECT_EQ(zc.ReadLine(), "unregistered");
  EXPECT_EQ(pa.Event("event watch zc"), "event watch zc - -");
}

}  // namespace
}  // namespace mdnssd
