// Interface entries: naming rules, record builders, sockets, the receive
// task, the sending path and the interface scan.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/fmt.h"
#include "base/select.h"
#include "mdnssd/log.h"
#include "mdnssd/mdns_internal.h"

// Keeps each socket to the groups it joined itself: otherwise every socket
// bound to the port gets the group's datagrams of every interface, and the
// per-interface caches and answers mix.
#ifndef IP_MULTICAST_ALL
#define IP_MULTICAST_ALL 49
#endif
#ifndef IPV6_MULTICAST_ALL
// Both fallbacks are Linux's own option numbers, for C library headers that do not define the
// names.
#define IPV6_MULTICAST_ALL 29
#endif

namespace mdnssd {

namespace {

// The size is checked first because the subtraction below is unsigned and would wrap for a string
// shorter than the suffix.
bool endsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Reads errno, so it has to run before any other call that may change it.
base::Error sysErr(const char* call) {
  return base::NewError(base::Sprintf("%s: %s", call, std::strerror(errno)));
}

base::Error setInt(int fd, int level, int opt, int v, const char* call) {
  if (setsockopt(fd, level, opt, &v, sizeof v) != 0) return sysErr(call);
  return base::Error();
}

}  // namespace

// A trailing dot marks a name as complete, here and in the next two functions: "alpha" becomes
// "alpha.local.", while "alpha.example." stays as it is.
std::string hostDomain(const std::string& host) {
  return endsWith(host, ".") ? host : host + ".local.";
}

std::string serviceDomain(const std::string& service) {
  return endsWith(service, ".") ? service : "_" + service + "._tcp.local.";
}

// "alpha" and "printer" give "alpha._printer._tcp.local.". When the instance is already complete,
// the service is ignored.
std::string instanceDomain(const std::string& instance, const std::string& service) {
  return endsWith(instance, ".") ? instance : instance + "." + serviceDomain(service);
}

// Cuts at the first dot, so the instance label must not contain one: "alpha._printer._tcp.local."
// gives "_printer._tcp.local.". A name without a dot gives an empty string.
std::string serviceFQDNFromInstanceFQDN(const std::string& instance) {
  size_t dot = instance.find('.');
  return dot == std::string::npos ? "" : instance.substr(dot + 1);
}

// Removes the service from the end, so dots inside the instance name survive. A name outside the
// service comes back whole.
std::string instanceNameOf(const std::string& fqdn, const std::string& serviceFQDN) {
  std::string suffix = "." + serviceFQDN;
  return endsWith(fqdn, suffix) ? fqdn.substr(0, fqdn.size() - suffix.size()) : fqdn;
}

std::string losecolons(std::string s) {
  std::erase(s, ':');
  return s;
}

// Order does not matter, and only the ip of each entry is compared. ScanInterfaces uses this to
// decide whether an entry may stay.
bool equalAddresses(const std::vector<IPNet>& a, const std::vector<IPNet>& b) {
  if (a.size() != b.size()) return false;
  for (const IPNet& x : a) {
    if (std::none_of(b.begin(), b.end(), [&](const IPNet& y) { return x.ip == y.ip; })) {
      return false;
    }
  }
  return true;
}

std::string hostport(const std::string& host, uint16_t port) {
  return host + ":" + std::to_string(port);
}

std::string UDPAddr::String() const {
  if (ip.Is4()) return ip.String() + ":" + std::to_string(port);
  return "[" + ip.String() + "]:" + std::to_string(port);
}

dns::Msg newMDNSMessage(uint16_t id, bool response, bool authoritative) {
  dns::Msg m;
  m.ID = id;
  m.Response = response;
  m.Authoritative = authoritative;
  return m;
}

// The record type follows the address family. To4 gives the address in host order, hence the htonl
// where open and writeTo put it into a socket address.
std::shared_ptr<dns::RR> NewAddressRR(const std::string& name, uint16_t cls, uint32_t ttl,
                                      const IP& ip) {
  if (ip.Is4()) {
    auto a = std::make_shared<dns::RR_A>();
    a->Hdr = dns::RR_Header(name, dns::kTypeA, cls, ttl);
    a->A = ip.To4();
    return a;
  }
  auto a = std::make_shared<dns::RR_AAAA>();
  a->Hdr = dns::RR_Header(name, dns::kTypeAAAA, cls, ttl);
  a->AAAA = ip.b;
  return a;
}

base::Error SetMulticastTTL(int fd, int ipver, int value) {
  if (ipver == 6) return setInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, value, "setsockopt");
  return setInt(fd, IPPROTO_IP, IP_MULTICAST_TTL, value, "setsockopt");
}

base::Error SetMulticastLoopback(int fd, int ipver, bool on) {
  if (ipver == 6) return setInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, on ? 1 : 0, "setsockopt");
  return setInt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, on ? 1 : 0, "setsockopt");
}

// Opens nothing: open, then startListener, have to follow. The MDNS pointer is kept without
// ownership, so the MDNS must outlive the entry and its receive task.
multicastIfc::multicastIfc(Interface ifc, UDPAddr addr, int ipver, std::vector<IPNet> addresses,
                           MDNS* mdns)
    : ifc(std::move(ifc)),
      addr(addr),
      ipver(ipver),
      addresses(std::move(addresses)),
      cache(mdns->logLevel),
      mdns(mdns) {}

// The order matters: stop wakes the receive task, and without it join could wait forever on a
// blocked read.
multicastIfc::~multicastIfc() {
  stop();
  join();
}

std::string multicastIfc::String() const {
  return base::Sprintf("%d v%d %s multicast addr %s", ifc.index, ipver, ifc.name, addr.String());
}

bool multicastIfc::run() const {
  base::MutexLock l(&doneLock);
  return !done;
}

// Works on a local descriptor and stores it only at the end, so a failure on the way closes the
// socket and leaves the entry without one.
base::Error multicastIfc::open() {
  int family = ipver == 6 ? AF_INET6 : AF_INET;
  int s = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return sysErr("socket");
  auto fail = [&](const char* call) {
    base::Error e = sysErr(call);
    ::close(s);
    return e;
  };
  int one = 1;
  // Must come before bind: the entries of all interfaces, and any other mDNS program on the host,
  // bind the same port.
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail("setsockopt");
  if (ipver == 6) {
    // Without this the IPv6 socket would also claim the port for IPv4, where the entries for
    // version 4 have sockets of their own.
    if (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) return fail("setsockopt");
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(addr.port);
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail("bind");
    unsigned idx = static_cast<unsigned>(ifc.index);
    if (setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_IF, &idx, sizeof idx) != 0) {
      return fail("setsockopt");
    }
    int zero = 0;
    if (setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &zero, sizeof zero) != 0) {
      return fail("setsockopt");
    }
    if (setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_ALL, &zero, sizeof zero) != 0) {
      return fail("setsockopt");
    }
    ipv6_mreq mreq{};
    std::memcpy(&mreq.ipv6mr_multiaddr, addr.ip.b.data(), 16);
    mreq.ipv6mr_interface = idx;
    if (setsockopt(s, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq, sizeof mreq) != 0) {
      return fail("setsockopt");
    }
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(addr.port);
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail("bind");
    // Names the interface by index rather than by address, and serves both for sending and for
    // joining the group.
    ip_mreqn mreq{};
    mreq.imr_multiaddr.s_addr = htonl(addr.ip.To4());
    mreq.imr_ifindex = ifc.index;
    if (setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof mreq) != 0) {
      return fail("setsockopt");
    }
    int zero = 0;
    if (setsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, &zero, sizeof zero) != 0) {
      return fail("setsockopt");
    }
    if (setsockopt(s, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero) != 0) {
      return fail("setsockopt");
    }
    if (setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
      return fail("setsockopt");
    }
  }
  // mDNS datagrams are sent with a TTL of 255. A failure here or in the next call is logged
  // without failing open, as the socket can still receive.
  if (base::Error e = SetMulticastTTL(s, ipver, 255); !e.ok() && mdns->logLevel >= 1) {
    logLine(base::Sprintf("SetMulticastTTL %s: %v", String(), e));
  }
  // Reverses the zero set above. With loopback on, members of the group on this same host, this
  // socket included, also get what is sent here.
  if (base::Error e = SetMulticastLoopback(s, ipver, true); !e.ok() && mdns->logLevel >= 1) {
    logLine(base::Sprintf("SetMulticastLoopback %s: %v", String(), e));
  }
  // The receive task reads listenFd without this lock, since holding it during a blocked read
  // would hold up writeTo. That works because the value is set before the task starts and reset
  // only after it has ended.
  base::MutexLock l(&sockLock);
  fd = s;
  listenFd = s;
  return base::Error();
}

void multicastIfc::startListener() {
  // The task gets a weak pointer, as a shared one would keep the entry alive and its destructor
  // from running. The entry must already be owned by a shared_ptr, or the weak pointer is empty
  // and the task ends at its first message. If the task does not start, the entry can still send.
  listener = base::Go("mdns-recv", [this, self = weak_from_this()] { udpListener(self); });
  if (!listener.started() && mdns->logLevel >= 1) {
    logLine(base::Sprintf("no receive task for %s: %v", String(), listener.err()));
  }
}

// May run twice, from a scan and then from the destructor. The flag is set before anything is
// woken, because the task checks run() as soon as its read returns.
void multicastIfc::stop() {
  {
    base::MutexLock l(&doneLock);
    done = true;
  }
  stopped->Close();
  base::MutexLock l(&sockLock);
  // Wakes a read in progress; the descriptor itself stays until join, so
  // that its number cannot be reused under the receive task.
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

void multicastIfc::join() {
  // Waits for the task before closing. The checks and the -1 below let the destructor call this
  // again after a scan has done so.
  if (listener.joinable()) listener.Join();
  base::MutexLock l(&sockLock);
  if (fd >= 0) ::close(fd);
  fd = -1;
  listenFd = -1;
}

void multicastIfc::udpListener(const std::weak_ptr<multicastIfc>& self) {
  if (mdns->logLevel >= 1) {
    std::vector<std::string> as;
    for (const IPNet& n : addresses) as.push_back(n.String());
    logLine(base::Sprintf("MDNS listening on %s with %v", String(), as));
  }
  std::vector<uint8_t> buf(2048);
  while (run() && mdns->run()) {
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    // MSG_TRUNC makes recvfrom return the datagram's real size, which can exceed the buffer: 3000
    // bytes give n = 3000, and the min below brings the length back to the 2048 that were stored.
    ssize_t n = recvfrom(listenFd, buf.data(), buf.size(), MSG_TRUNC,
                         reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (!run() || !mdns->run()) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (mdns->logLevel >= 1) {
        logLine(base::Sprintf("error reading from udp: %s", std::strerror(errno)));
      }
      continue;
    }
    size_t len = std::min(static_cast<size_t>(n), buf.size());
    UDPAddr sender;
    if (from.ss_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&from);
      sender = {IP::V4(ntohl(in->sin_addr.s_addr)), ntohs(in->sin_port)};
    } else if (from.ss_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&from);
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &in6->sin6_addr, 16);
      sender = {IP::V6(b), ntohs(in6->sin6_port)};
    }
    msgFromNet m;
    if (!m.msg.Unpack(std::span<const uint8_t>(buf.data(), len))) {
      if (mdns->logLevel >= 1) {
        logLine(base::Sprintf("couldn't unpack %d byte dns msg from %s", len, sender.String()));
      }
      continue;
    }
    m.sender = sender;
    // A queued message holds a shared pointer and so keeps its entry alive until it is handled. If
    // the owners have let go already, the task ends.
    m.mifc = self.lock();
    if (m.mifc == nullptr) break;
    // A full queue is waited on only while both the entry and the
    // responder run: after a stop the message is dropped.
    base::Select()
        .Send(mdns->fromNet, std::move(m))
        .OnSignal(stopped)
        .OnSignal(mdns->doneSig)
        .Run();
  }
}

void multicastIfc::appendHostAddresses(dns::Msg& m, const std::vector<IPNet>& addresses,
                                       const std::string& host, int rrtype, uint32_t ttl) {
  for (const IPNet& n : addresses) {
    bool four = n.ip.Is4();
    if (rrtype == dns::kTypeANY || (rrtype == dns::kTypeA && four) ||
        (rrtype == dns::kTypeAAAA && !four)) {
      m.Answer.push_back(NewAddressRR(hostDomain(host), kClassFlushIN, ttl, n.ip));
    }
  }
}

// The short host name serves twice: "alpha" offering "printer" gives the owner
// "alpha._printer._tcp.local." and the target "alpha.local.".
void multicastIfc::appendSrvRR(dns::Msg& m, const std::string& service, const std::string& host,
                               uint16_t port, uint32_t ttl) {
  auto srv = std::make_shared<dns::RR_SRV>();
  srv->Hdr = dns::RR_Header(instanceDomain(host, service), dns::kTypeSRV, kClassFlushIN, ttl);
  srv->Port = port;
  srv->Target = hostDomain(host);
  m.Answer.push_back(srv);
}

void multicastIfc::appendTxtRR(dns::Msg& m, const std::string& service, const std::string& host,
                               const std::vector<std::string>& txt, uint32_t ttl) {
  auto t = std::make_shared<dns::RR_TXT>();
  t->Hdr = dns::RR_Header(instanceDomain(host, service), dns::kTypeTXT, kClassFlushIN, ttl);
  // packRR refuses a TXT record without strings, which would make the whole message fail, so an
  // empty list becomes one empty string.
  t->Txt = txt.empty() ? std::vector<std::string>{""} : txt;
  m.Answer.push_back(t);
}

void multicastIfc::appendDiscoveryRecords(dns::Msg& m, const std::vector<IPNet>& addresses,
                                          const std::string& service, const std::string& host,
                                          uint16_t port, const std::vector<std::string>& txt,
                                          uint32_t ttl) {
  auto ptr = std::make_shared<dns::RR_PTR>();
  // Without the cache-flush bit, unlike the other records: hosts offering the same service share
  // this name, and flushing would drop their records from the listeners' caches.
  ptr->Hdr = dns::RR_Header(serviceDomain(service), dns::kTypePTR, kClassIN, ttl);
  ptr->Ptr = instanceDomain(host, service);
  m.Answer.push_back(ptr);
  appendTxtRR(m, service, host, txt, ttl);
  appendSrvRR(m, service, host, port, ttl);
  if (port != 0) appendHostAddresses(m, addresses, host, dns::kTypeANY, ttl);
}

size_t txtRoom(const std::string& service, const std::string& host, uint16_t port,
               const std::vector<IPNet>& addresses) {
  // The announcement with the least TXT record, one empty string: that
  // string's length byte is room too.
  dns::Msg m = newMDNSMessage(0, true, true);
  multicastIfc::appendDiscoveryRecords(m, addresses, service, host, port, {""}, 0);
  std::optional<std::vector<uint8_t>> packed = m.Pack();
  // The room counts length bytes, so a string of n bytes uses n + 1 of it. With a limit of 1460
  // and 200 bytes packed, 1261 are left. If even the least announcement does not pack, the room is
  // 0.
  return packed ? dns::kMaxMsgSize - packed->size() + 1 : 0;
}

// A ttl of 0 withdraws the records, by the rules of mDNS; the same goes for announceService.
void multicastIfc::announceHost(const std::string& host, uint32_t ttl) {
  dns::Msg m = newMDNSMessage(0, true, true);
  appendHostAddresses(m, host, dns::kTypeANY, ttl);
  std::vector<dns::Msg> msgs;
  msgs.push_back(std::move(m));
  sendMessages(std::move(msgs));
}

void multicastIfc::announceService(const std::string& service, const std::string& host,
                                   uint16_t port, const std::vector<std::string>& txt,
                                   uint32_t ttl) {
  dns::Msg m = newMDNSMessage(0, true, true);
  appendDiscoveryRecords(m, service, host, port, txt, ttl);
  std::vector<dns::Msg> msgs;
  msgs.push_back(std::move(m));
  sendMessages(std::move(msgs));
}

void multicastIfc::sendQuestion(const std::vector<dns::Question>& qs) {
  dns::Msg m = newMDNSMessage(0, false, false);
  m.Question = qs;
  std::vector<dns::Msg> msgs;
  msgs.push_back(std::move(m));
  sendMessages(std::move(msgs));
}

// Packs as many messages in a row into one datagram as PackTo allows. If the first two fit
// together and the third does not, two datagrams go out, in order. Sending waits until every
// message has been packed and its answers are in the cache.
void multicastIfc::sendMessages(std::vector<dns::Msg> msgs) {
  std::vector<std::vector<uint8_t>> finished;
  std::optional<std::vector<uint8_t>> open;
  for (dns::Msg& m : msgs) {
    if (mdns->logLevel >= 2) logLine("sending message " + m.String());
    if (open) {
      std::optional<std::vector<uint8_t>> grown = m.PackTo(*open);
      if (grown) {
        open = std::move(grown);
      } else {
        // The refused message is packed afresh below; the datagram so far is unchanged and ready
        // to go.
        finished.push_back(std::move(*open));
        open.reset();
      }
    }
    if (!open) {
      open = m.Pack();
      if (!open) {
        if (mdns->logLevel >= 1) logLine("can't pack message " + m.String());
        // Skips the cache too, so records that were not sent are not remembered.
        continue;
      }
    }
    for (const std::shared_ptr<dns::RR>& rr : m.Answer) {
      // The entry's own answers go into its cache like received ones, and changedRR is told of
      // those for which Add returns true.
      if (cache.Add(rr)) mdns->changedRR(rr);
    }
  }
  if (open) finished.push_back(std::move(*open));
  for (const std::vector<uint8_t>& d : finished) writeTo(d);
}

void multicastIfc::writeTo(const std::vector<uint8_t>& datagram) {
  // Held through sendto, so that join cannot close the descriptor in between. Before open and
  // after join the datagram is dropped without a word.
  base::MutexLock l(&sockLock);
  if (fd < 0) return;
  ssize_t n;
  if (ipver == 6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(addr.port);
    std::memcpy(&sa.sin6_addr, addr.ip.b.data(), 16);
    sa.sin6_scope_id = static_cast<uint32_t>(ifc.index);
    n = sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&sa),
               sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(addr.port);
    sa.sin_addr.s_addr = htonl(addr.ip.To4());
    n = sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&sa),
               sizeof sa);
  }
  if (n < 0 && mdns->logLevel >= 1) {
    logLine(base::Sprintf("WriteTo failed %s %s", addr.String(), std::strerror(errno)));
  }
}

// Lists the interfaces without a lock, then matches the result against the table under mifcsLock,
// and returns the greatest hardware address as text. If the listing itself fails, the table stays
// as it was.
base::Result<std::string> MDNS::ScanInterfaces() {
  base::Result<std::vector<Interface>> ifcs = lister->Interfaces();
  if (!ifcs.ok()) return ifcs.error();
  std::string greatest;
  std::map<std::string, std::shared_ptr<multicastIfc>> candidates;
  for (const Interface& ifc : ifcs.value()) {
    base::Result<std::vector<IPNet>> addrs = lister->Addrs(ifc);
    if (!addrs.ok()) {
      if (logLevel >= 1) logLine(base::Sprintf("Addrs() failed: %v", addrs.error()));
      // With no candidate for this interface, an entry it already has is removed below.
      continue;
    }
    std::string hw = HardwareAddrString(ifc.hardwareAddr);
    if (hw > greatest) greatest = hw;
    std::vector<IPNet> kept;
    bool v4 = false, v6 = false;
    for (const IPNet& n : addrs.value()) {
      // The loopback setting picks one kind: either loopback addresses alone or all the others.
      if (n.ip.IsLoopback() != loopback) {
        if (logLevel >= 1) {
          logLine(base::Sprintf("skipping ifc %d %s %s", ifc.index, ifc.name, n.String()));
        }
        continue;
      }
      // The list is not split by family: an interface with both gets two entries, each holding all
      // the addresses.
      kept.push_back(n);
      (n.ip.Is4() ? v4 : v6) = true;
    }
    if (kept.empty()) continue;
    // A change of name, index or hardware address gives a new key, and so a new entry with an
    // empty cache.
    std::string key = base::Sprintf("%s+%d+%s", ifc.name, ifc.index, hw);
    if (v4) {
      candidates["4+" + key] = std::make_shared<multicastIfc>(ifc, v4addr, 4, kept, this);
    }
    if (v6) {
      candidates["6+" + key] = std::make_shared<multicastIfc>(ifc, v6addr, 6, kept, this);
    }
  }

  std::vector<std::shared_ptr<multicastIfc>> dropped;
  {
    base::WriterLock l(&mifcsLock);
    // Stop empties the table under this lock after it set done: a scan
    // that comes later must not open what nobody will close.
    if (!run()) return ErrStopped();
    for (auto it = mifcs.begin(); it != mifcs.end();) {
      auto c = candidates.find(it->first);
      // An unchanged interface keeps its entry, with its socket and cache, and the candidate,
      // which has opened nothing, is thrown away. When the addresses differ, the old entry goes
      // and the candidate stays to be opened below.
      if (c != candidates.end() && equalAddresses(c->second->addresses, it->second->addresses)) {
        candidates.erase(c);
        ++it;
        continue;
      }
      it->second->stop();
      if (logLevel >= 1) logLine("removing ifc " + it->second->String());
      dropped.push_back(it->second);
      it = mifcs.erase(it);
    }
    for (auto& [key, c] : candidates) {
      if (mifcs.count(key) != 0) continue;
      if (base::Error e = c->open(); !e.ok()) {
        if (logLevel >= 1) logLine(base::Sprintf("ListenMulticastUDP %s: %v", c->String(), e));
        // Left out of the table, so the next scan tries it again.
        continue;
      }
      mifcs[key] = c;
      c->startListener();
      // Taken while mifcsLock is held; code that needs both locks must take them in this order to
      // avoid a deadlock.
      base::ReaderLock w(&watchedLock);
      for (const std::string& s : subscribed) {
        // A new interface has not been asked about the subscribed services yet, so each one gets
        // its PTR question here.
        c->sendQuestion({dns::Question{s, dns::kTypePTR, kClassIN}});
      }
    }
  }
  // Outside the lock: a receive task may be handing a message over.
  for (auto& d : dropped) d->join();
  return greatest;
}

}  // namespace mdnssd
