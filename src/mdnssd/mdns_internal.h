// The pieces of the responder that its .cc files and tests share: the
// naming rules, the record builders, the per-interface entries with their
// sockets, and the requests handed to the main loop.
#ifndef MDNSSD_MDNS_INTERNAL_H_
#define MDNSSD_MDNS_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/go.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "base/thread_annotations.h"
#include "mdnssd/cache.h"
#include "mdnssd/dns/msg.h"
#include "mdnssd/interfaces.h"
#include "mdnssd/mdns.h"

namespace mdnssd {

// What operations that have an error give after Stop.
inline const base::SingletonError ErrStopped{"mdns: responder stopped"};

inline constexpr uint16_t kClassIN = 1;
inline constexpr uint16_t kClassFlushIN = 0x8001;

// Naming rules; a name ending in "." is already full and kept as it is.
std::string hostDomain(const std::string& host);
std::string serviceDomain(const std::string& service);
std::string instanceDomain(const std::string& instance, const std::string& service);
// The part of a full instance name after its first "."; empty without one.
std::string serviceFQDNFromInstanceFQDN(const std::string& instance);
// An instance's full name without "." and the service type's full name.
std::string instanceNameOf(const std::string& fqdn, const std::string& serviceFQDN);
std::string losecolons(std::string s);
// Same length, and every address of a equals the IP of some element of b.
bool equalAddresses(const std::vector<IPNet>& a, const std::vector<IPNet>& b);

dns::Msg newMDNSMessage(uint16_t id, bool response, bool authoritative);
// What AnnouncementTxtRoom gives, for a host name as the responder keeps it
// and, with a port, the address records of `addresses`.
size_t txtRoom(const std::string& service, const std::string& host, uint16_t port,
               const std::vector<IPNet>& addresses);
std::shared_ptr<dns::RR> NewAddressRR(const std::string& name, uint16_t cls, uint32_t ttl,
                                      const IP& ip);

// Socket options on a descriptor; errors name "setsockopt".
base::Error SetMulticastTTL(int fd, int ipver, int value);
base::Error SetMulticastLoopback(int fd, int ipver, bool on);

struct announceRequest {
  std::string service;
  std::string host;
  uint16_t port = 0;
  std::vector<std::string> txt;
};

struct lookupRequest {
  std::string name;
  uint16_t rrtype = 0;
  base::Chan<std::shared_ptr<dns::RR>> rc;
};

struct updateRequest {
  base::SignalPtr done;  // null: nobody waits
  std::string host;
  uint32_t ttl = 0;
};

struct msgFromNet {
  std::shared_ptr<multicastIfc> mifc;
  UDPAddr sender;
  dns::Msg msg;
};

struct watchedService {
  base::Mutex mu;
  base::CondVar c;
  int64_t gen GUARDED_BY(mu) = 0;
  bool done GUARDED_BY(mu) = false;
};

// One interface joined for one IP version: its socket, receive task and
// record cache. Constant after the scan that made it, except the socket's
// life (sockLock) and done (doneLock). The cache belongs to the main loop.
class multicastIfc : public std::enable_shared_from_this<multicastIfc> {
 public:
  multicastIfc(Interface ifc, UDPAddr addr, int ipver, std::vector<IPNet> addresses, MDNS* mdns);
  ~multicastIfc();

  const Interface ifc;
  const UDPAddr addr;
  const int ipver;
  const std::vector<IPNet> addresses;
  rrCache cache;
  MDNS* const mdns;

  // Opens and configures the socket; logs and gives the error on failure.
  base::Error open();
  void startListener();
  // Marks the entry done, fires its signal and shuts the socket down so
  // that the receive task ends at once.
  void stop() EXCLUDES(doneLock, sockLock);
  // After stop: waits for the receive task and frees the descriptor.
  void join() EXCLUDES(sockLock);
  bool run() const EXCLUDES(doneLock);
  std::string String() const;

  // The record builders; the host's address records are those of the
  // entry's addresses unless a list is given.
  static void appendHostAddresses(dns::Msg& m, const std::vector<IPNet>& addresses,
                                  const std::string& host, int rrtype, uint32_t ttl);
  void appendHostAddresses(dns::Msg& m, const std::string& host, int rrtype, uint32_t ttl) const {
    appendHostAddresses(m, addresses, host, rrtype, ttl);
  }
  static void appendSrvRR(dns::Msg& m, const std::string& service, const std::string& host,
                          uint16_t port, uint32_t ttl);
  static void appendTxtRR(dns::Msg& m, const std::string& service, const std::string& host,
                          const std::vector<std::string>& txt, uint32_t ttl);
  static void appendDiscoveryRecords(dns::Msg& m, const std::vector<IPNet>& addresses,
                                     const std::string& service, const std::string& host,
                                     uint16_t port, const std::vector<std::string>& txt,
                                     uint32_t ttl);
  void appendDiscoveryRecords(dns::Msg& m, const std::string& service, const std::string& host,
                              uint16_t port, const std::vector<std::string>& txt,
                              uint32_t ttl) const {
    appendDiscoveryRecords(m, addresses, service, host, port, txt, ttl);
  }
  void announceHost(const std::string& host, uint32_t ttl);
  void announceService(const std::string& service, const std::string& host, uint16_t port,
                       const std::vector<std::string>& txt, uint32_t ttl);
  void sendQuestion(const std::vector<dns::Question>& qs);
  // Packs the messages into as few datagrams as their order allows, caches
  // their answers (main loop only, for answers) and sends to the group.
  void sendMessages(std::vector<dns::Msg> msgs);

 private:
  void udpListener(const std::weak_ptr<multicastIfc>& self);
  void writeTo(const std::vector<uint8_t>& datagram) EXCLUDES(sockLock);

  mutable base::Mutex doneLock;
  bool done GUARDED_BY(doneLock) = false;
  const base::SignalPtr stopped = base::NewSignal();

  mutable base::Mutex sockLock;
  int fd GUARDED_BY(sockLock) = -1;
  int listenFd = -1;  // the receive task's copy, valid until join
  base::Task listener;
};

}  // namespace mdnssd

#endif  // MDNSSD_MDNS_INTERNAL_H_
