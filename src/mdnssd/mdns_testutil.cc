/*
 * Gives tests sockets on the loopback interface and child processes spoken to by lines, inside
 * network namespaces if wanted. The multicast socket ties its membership and its sending to the
 * index of lo. Reads from a child go through one timed read, which puts the words "timeout" and
 * "eof" in place of a line; event lines met while waiting for an answer are queued for later event
 * calls. A namespace pair has to be made before a child is started in it.
 */
#include "mdnssd/mdns_testutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>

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
    // A failed listing is passed on as its error, while a host without lo gives an empty list.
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
  // The port in sa is still 0, so the kernel picks an unused one, which getsockname then writes
  // back into sa.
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
  // Used when the listing fails or has no lo; Linux normally gives lo index 1.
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
  // A timeout and a poll error both come back as an empty vector.
  if (poll(&p, 1, timeoutMs) <= 0) return {};
  // A datagram longer than 4096 bytes is cut to that size.
  std::vector<uint8_t> buf(4096);
  ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

namespace {

constexpr auto kLineWait = std::chrono::seconds(20);

}  // namespace

namespace {

// The command line of argv inside the namespace ns, or argv when ns is empty.
std::vector<std::string> inNetns(const std::string& ns, const std::vector<std::string>& argv) {
  std::vector<std::string> all =
      ns.empty() ? std::vector<std::string>{} : base::testing::ExecIn(ns);
  all.insert(all.end(), argv.begin(), argv.end());
  return all;
}

}  // namespace

Child::Child(const std::string& ns, const std::vector<std::string>& argv)
    : Child(inNetns(ns, argv)) {}

// The first element is the program and the rest its arguments, so an empty list throws from at(0).
Child::Child(const std::vector<std::string>& all)
    : proc_(all.at(0), {all.begin() + 1, all.end()},
            {.err = base::testing::ChildStream::kInherit}) {}

void Child::Send(const std::string& line) { (void)proc_.WriteLine(line); }

// Sends the command, then reads until a line that is no event: with "event x" and "ok" arriving,
// the first is queued and "ok" returned. The wait applies to each line, so an event starts it
// anew.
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

// Takes queued events before reading new lines, which keeps them in order of arrival. Lines that
// don't match are lost, plain answers among them.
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
  std::optional<std::string> l = proc_.ReadLine(kLineWait);
  if (l) return *l;
  return proc_.OutputEnded() ? "eof" : "timeout";
}

std::string VethPair::Make() {
  if (base::Error err = a_.Make()) {
    return "cannot make a network namespace here (" + err.ToString() + "); skipped";
  }
  // The veth pair is added only when both namespaces exist, as each end is placed in one of them.
  base::Error err = b_.Make();
  if (!err) {
    err = base::testing::AddVeth({.ns = a,
                                  .name = "vA",
                                  .mac = "02:42:ac:11:00:02",
                                  .addrs = {"10.99.0.1/24", "fd00::1/64"}},
                                 {.ns = b,
                                  .name = "vB",
                                  .mac = "02:42:ac:11:00:03",
                                  .addrs = {"10.99.0.2/24", "fd00::2/64"}});
  }
  if (err)
    return "cannot make a veth pair between namespaces here (" + err.ToString() + "); skipped";
  return "";
}

}  // namespace mdnssd
