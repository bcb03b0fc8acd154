// Helpers of the responder's tests and benchmark: interfaces cut down to
// lo, a free UDP port, and a plain socket joined to the group on lo.
#ifndef MDNSSD_MDNS_TESTUTIL_H_
#define MDNSSD_MDNS_TESTUTIL_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "mdnssd/interfaces.h"

namespace mdnssd {

// The host's interfaces cut down to lo.
class LoopbackOnly : public InterfaceLister {
 public:
  base::Result<std::vector<Interface>> Interfaces() override;
  base::Result<std::vector<IPNet>> Addrs(const Interface& ifc) override;
};

// A UDP port free on 127.0.0.1 a moment ago.
uint16_t FreeUDPPort();
int LoIndex();

// A plain socket bound to port and joined to 224.0.0.251 on lo (and to no
// other group), sending to the group on lo.
class GroupSocket {
 public:
  explicit GroupSocket(uint16_t port);
  ~GroupSocket();
  GroupSocket(const GroupSocket&) = delete;
  GroupSocket& operator=(const GroupSocket&) = delete;

  bool ok() const { return ok_; }
  bool Send(std::span<const uint8_t> datagram) const;
  // The next datagram within timeoutMs; empty when none came.
  std::vector<uint8_t> Recv(int timeoutMs) const;
  int fd() const { return fd_; }

 private:
  uint16_t port_;
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace mdnssd

#endif  // MDNSSD_MDNS_TESTUTIL_H_
