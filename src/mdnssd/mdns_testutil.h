// Helpers of the responder's tests and benchmark: interfaces cut down to
// lo, a free UDP port, a plain socket joined to the group on lo, and child
// processes in network namespaces joined by a veth pair.
#ifndef MDNSSD_MDNS_TESTUTIL_H_
#define MDNSSD_MDNS_TESTUTIL_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/child_testutil.h"
#include "base/netns_testutil.h"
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

// A child process, inside the named network namespace ns when ns is not
// empty, spoken to line by line: a line ending in a newline per command, a
// line per answer, and lines beginning with "event " at any time. Reaped
// when the value goes, after its input is closed.
class Child {
 public:
  Child(const std::string& ns, const std::vector<std::string>& argv);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void Send(const std::string& line);
  // The next line, events apart; "timeout" when none comes in 20 s.
  std::string Ask(const std::string& line);
  // The next event line starting with prefix (others are dropped).
  std::string Event(const std::string& prefix);
  // The next line; "timeout" after 20 s, "eof" at the end.
  std::string ReadLine();

 private:
  explicit Child(const std::vector<std::string>& all);

  base::testing::Child proc_;
  std::deque<std::string> events_;
};

// Two network namespaces joined by a veth pair: vA (02:42:ac:11:00:02,
// 10.99.0.1/24, fd00::1/64) in a, vB (02:42:ac:11:00:03, 10.99.0.2/24,
// fd00::2/64) in b, both up, without link-local addresses or duplicate
// address detection so that the static addresses are usable at once.
// Making them needs root.
class VethPair {
 public:
  // The namespaces are named tag + "A" or "B" and this process's id.
  explicit VethPair(const std::string& tag)
      : a_(tag + "A"), b_(tag + "B"), a(a_.name), b(b_.name) {}

  // Empty when made; otherwise why not, for the caller to skip with.
  std::string Make();

 private:
  base::testing::NamedNetns a_, b_;

 public:
  const std::string a, b;  // the namespaces' names
};

}  // namespace mdnssd

#endif  // MDNSSD_MDNS_TESTUTIL_H_
