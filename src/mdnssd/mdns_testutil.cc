#include "mdnssd/mdns_testutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace mdnssd {

namespace {

// Keeps the socket to the groups it joined itself.
constexpr int kIPMulticastAll = 49;

sockaddr_in groupAddr(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, "224.0.0.251", &sa.sin_addr);
  return sa;
}

}  // namespace

base::Result<std::vector<Interface>> LoopbackOnly::Interfaces() {
  auto all = SystemInterfaces()->Interfaces();
  if (!all.ok()) return all.error();
  std::vector<Interface> out;
  for (auto& i : all.value()) {
    if (i.name == "lo") out.push_back(i);
  }
  return out;
}

base::Result<std::vector<IPNet>> LoopbackOnly::Addrs(const Interface& ifc) {
  return SystemInterfaces()->Addrs(ifc);
}

uint16_t FreeUDPPort() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  close(s);
  return ntohs(sa.sin_port);
}

int LoIndex() {
  auto ifcs = SystemInterfaces()->Interfaces();
  if (ifcs.ok()) {
    for (auto& i : ifcs.value()) {
      if (i.name == "lo") return i.index;
    }
  }
  return 1;
}

GroupSocket::GroupSocket(uint16_t port) : port_(port) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1, zero = 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ip_mreqn mreq{};
  inet_pton(AF_INET, "224.0.0.251", &mreq.imr_multiaddr);
  mreq.imr_ifindex = LoIndex();
  ok_ = fd_ >= 0 && setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
        bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof mreq) == 0 &&
        setsockopt(fd_, IPPROTO_IP, kIPMulticastAll, &zero, sizeof zero) == 0 &&
        setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0;
}

GroupSocket::~GroupSocket() {
  if (fd_ >= 0) close(fd_);
}

bool GroupSocket::Send(std::span<const uint8_t> datagram) const {
  sockaddr_in sa = groupAddr(port_);
  return sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&sa),
                sizeof sa) == static_cast<ssize_t>(datagram.size());
}

std::vector<uint8_t> GroupSocket::Recv(int timeoutMs) const {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return {};
  std::vector<uint8_t> buf(4096);
  ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

bool Sh(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return rc == 0;
}

Child::Child(const std::string& ns, const std::vector<std::string>& argv) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  std::vector<std::string> full;
  if (!ns.empty()) full = {"/usr/sbin/ip", "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (auto& a : full) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  to_ = in[1];
  from_ = out[0];
}

Child::~Child() {
  if (to_ >= 0) close(to_);
  if (pid_ > 0) {
    int status;
    waitpid(pid_, &status, 0);
  }
  if (from_ >= 0) close(from_);
}

void Child::Send(const std::string& line) {
  std::string l = line + "\n";
  if (to_ >= 0) (void)!write(to_, l.data(), l.size());
}

std::string Child::Ask(const std::string& line) {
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

std::string Child::Event(const std::string& prefix) {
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

std::string Child::ReadLine() {
  for (;;) {
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string l = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return l;
    }
    if (from_ < 0) return "eof";
    pollfd p{from_, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) return "timeout";
    char b[4096];
    ssize_t n = read(from_, b, sizeof b);
    if (n <= 0) return "eof";
    buf_.append(b, static_cast<size_t>(n));
  }
}

std::string VethPair::Make() {
  std::string tag = std::to_string(getpid());
  a = tag_ + "A" + tag;
  b = tag_ + "B" + tag;
  if (!Sh("ip netns add " + a)) {
    return "cannot make a network namespace here (ip netns add failed); skipped";
  }
  made_ = true;
  bool ok = Sh("ip netns add " + b) &&
            Sh("ip -n " + a + " link add vA type veth peer name vB netns " + b) &&
            Sh("ip -n " + a + " link set vA address 02:42:ac:11:00:02 addrgenmode none") &&
            Sh("ip -n " + b + " link set vB address 02:42:ac:11:00:03 addrgenmode none") &&
            Sh("ip -n " + a + " addr add 10.99.0.1/24 dev vA") &&
            Sh("ip -n " + a + " addr add fd00::1/64 dev vA nodad") &&
            Sh("ip -n " + b + " addr add 10.99.0.2/24 dev vB") &&
            Sh("ip -n " + b + " addr add fd00::2/64 dev vB nodad") &&
            Sh("ip -n " + a + " link set vA up") && Sh("ip -n " + b + " link set vB up");
  if (!ok) return "cannot make a veth pair between namespaces here; skipped";
  return "";
}

VethPair::~VethPair() {
  if (!made_) return;
  Sh("ip netns del " + a);
  Sh("ip netns del " + b);
}

}  // namespace mdnssd
