#include "mdnssd/mdns_testutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

}  // namespace mdnssd
