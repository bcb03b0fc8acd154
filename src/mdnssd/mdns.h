// The multicast DNS responder and querier: announces a host name and DNS-SD
// service instances on every usable interface, answers questions about
// them, keeps a record cache per interface of what others announce, and
// serves lookups and watches from those caches.
//
//   auto m = mdnssd::NewMDNS("alpha", "", "", /*loopback=*/false, /*logLevel=*/0);
//   if (!m.ok()) return m.error();
//   (*m)->AddService("printer", "", 631, {"paper=A4"});
//   auto [updates, stop] = (*m)->ServiceMemberWatch("printer");
//   (*m)->SubscribeToService("printer");
//   ...
//   (*m)->Stop();
//
// One task, the main loop, owns everything that changes while the responder
// runs (announced services, TTL, timers, caches); callers reach it through
// hand-over queues. After Stop every operation returns at once: an error
// where it has one, an empty result otherwise.
//
// Lock order: mifcsLock before watchedLock.
#ifndef MDNSSD_MDNS_H_
#define MDNSSD_MDNS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/go.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/thread_annotations.h"
#include "base/waitgroup.h"
#include "mdnssd/dns/msg.h"
#include "mdnssd/interfaces.h"

namespace mdnssd {

class multicastIfc;
struct msgFromNet;
struct announceRequest;
struct lookupRequest;
struct updateRequest;
struct watchedService;

// A UDP address: an IP and a port.
struct UDPAddr {
  IP ip;
  uint16_t port = 0;
  std::string String() const;  // "1.2.3.4:5353", "[ff02::fb]:5353"
};

// One DNS-SD service instance as found on the network. Both lists empty,
// from a watch, reports that the instance went away.
struct ServiceInstance {
  std::string Name;  // without the service type
  std::vector<std::shared_ptr<dns::RR_SRV>> SrvRRs;
  std::vector<std::shared_ptr<dns::RR_TXT>> TxtRRs;
};

// Whether two instances carry the same records for a watch (names, TTLs and
// record order aside).
bool deepEqual(const ServiceInstance& a, const ServiceInstance& b);

class MDNS;

// The TXT data, in bytes as it travels (every string with its length
// byte), that one announcement of the instance of service for host (not
// empty, as AddService takes it) without a port carries beside its other
// records in one datagram; 0 when those alone fill it. AddService refuses
// TXT strings that their announcement cannot carry.
size_t AnnouncementTxtRoom(const std::string& service, const std::string& host);

// Creates a responder. Empty address texts take 224.0.0.251:5353 and
// [FF02::FB]:5353. In loopback mode only loopback addresses are used. A
// host name ending in "()" is completed with the host's greatest hardware
// address. `lister` (null: the host's) gives the interfaces.
base::Result<std::shared_ptr<MDNS>> NewMDNS(const std::string& host, const std::string& v4addr,
                                            const std::string& v6addr, bool loopback, int logLevel,
                                            std::shared_ptr<InterfaceLister> lister = nullptr);

class MDNS : public std::enable_shared_from_this<MDNS> {
 public:
  ~MDNS();
  MDNS(const MDNS&) = delete;
  MDNS& operator=(const MDNS&) = delete;

  // Announces the instance of service for host (the responder's own when
  // empty) now and at every refresh. Refuses TXT strings that the
  // announcement cannot carry in one datagram: with a port, beside the
  // address records of the interface that has most.
  base::Error AddService(const std::string& service, const std::string& host, uint16_t port,
                         std::vector<std::string> txt);
  // Forgets the instance and sends its goodbye records.
  base::Error RemoveService(const std::string& service, const std::string& host, uint16_t port,
                            std::vector<std::string> txt);
  // The TTL of every outgoing record from now on; 0 changes nothing.
  void SetOutgoingTTL(uint32_t ttl);
  std::string Hostname() const EXCLUDES(hostLock);
  // Stops the main loop, the timers, every interface entry and every watch.
  // A second call does nothing.
  void Stop();

  // Brings the interface table up to date; gives the greatest hardware
  // address text seen.
  base::Result<std::string> ScanInterfaces() EXCLUDES(mifcsLock, watchedLock);

  std::vector<std::shared_ptr<dns::RR>> ResolveRR(const std::string& name, uint16_t rrtype);
  // The distinct addresses of the host and their TTL (the least remaining).
  std::pair<std::vector<IP>, uint32_t> ResolveAddress(const std::string& host);
  void SubscribeToService(const std::string& service) EXCLUDES(mifcsLock, watchedLock);
  void UnsubscribeFromService(const std::string& service) EXCLUDES(watchedLock);
  ServiceInstance ResolveInstance(const std::string& instance, const std::string& service);
  std::vector<std::string> ServiceMemberDiscovery(const std::string& service);
  std::vector<ServiceInstance> ServiceDiscovery(const std::string& service);
  // Instances added, changed and removed, on a queue of capacity 20 that
  // closes once the stop function has been noticed (or the responder
  // stopped). The consumer reads it until it closes.
  std::pair<base::Chan<ServiceInstance>, std::function<void()>> ServiceMemberWatch(
      const std::string& service) EXCLUDES(watchedLock);

  // The interface entries' keys, for tests and logs.
  std::vector<std::string> InterfaceKeys() const EXCLUDES(mifcsLock);

 private:
  friend class multicastIfc;
  friend base::Result<std::shared_ptr<MDNS>> NewMDNS(const std::string&, const std::string&,
                                                     const std::string&, bool, int,
                                                     std::shared_ptr<InterfaceLister>);
  MDNS(UDPAddr v4, UDPAddr v6, bool loopback, int logLevel,
       std::shared_ptr<InterfaceLister> lister);

  bool run() const;
  void mainLoop();
  void refresh();
  void handleFromNet(msgFromNet& m);
  void changedRR(const std::shared_ptr<dns::RR>& rr) EXCLUDES(watchedLock);
  bool isDoppelGanger(const std::vector<std::shared_ptr<dns::RR>>& rrs);
  bool ipsAreAllMine(const std::vector<IP>& ips);
  void answerQuestionFromNet(const msgFromNet& m);
  std::vector<dns::Msg> answerA(const msgFromNet& m, const dns::Question& q, uint16_t type);
  std::vector<dns::Msg> answerPTR(const msgFromNet& m, const dns::Question& q);
  std::vector<dns::Msg> answerSRV(const msgFromNet& m, const dns::Question& q);
  std::vector<dns::Msg> answerTXT(const msgFromNet& m, const dns::Question& q);
  // One message per announced instance named by q, filled by fill.
  std::vector<dns::Msg> instanceAnswers(
      const dns::Question& q, const std::function<void(dns::Msg&, const announceRequest&)>& fill);
  // The host name of a request: the responder's own for an empty one.
  base::Result<std::string> requestHost(const std::string& op, const std::string& service,
                                        const std::string& host) const;
  base::Error checkAnnouncement(const std::string& service, const std::string& host, uint16_t port,
                                const std::vector<std::string>& txt) const EXCLUDES(mifcsLock);
  base::Error handOver(const base::Chan<announceRequest>& ch, announceRequest req);
  // The lookup exchange; false when the responder has stopped.
  bool lookup(const std::string& name, uint16_t rrtype,
              const std::function<void(const std::shared_ptr<dns::RR>&)>& each);
  void sendQuestions(const std::vector<dns::Question>& qs) EXCLUDES(mifcsLock);
  // Waits between attempts; false when the responder stopped meanwhile.
  bool pause();
  // Nullopt when the responder stopped before discovery ended.
  std::optional<std::vector<ServiceInstance>> discover(const std::string& service);
  uint32_t resolveAddressFromCache(const std::string& fqdn, std::map<std::string, IP>& found,
                                   uint32_t ttl);
  void serviceMemberWatcher(std::string fqdn, std::shared_ptr<watchedService> w,
                            base::Chan<ServiceInstance> out) EXCLUDES(watchedLock);
  std::vector<std::shared_ptr<multicastIfc>> entries() const EXCLUDES(mifcsLock);

  // Constant after construction.
  const UDPAddr v4addr, v6addr;
  const bool loopback;
  const int logLevel;
  const std::shared_ptr<InterfaceLister> lister;
  const base::SignalPtr doneSig = base::NewSignal();  // fired by Stop
  // Hand-over queues into the main loop.
  const base::Chan<msgFromNet> fromNet;
  const base::Chan<announceRequest> announce;
  const base::Chan<announceRequest> goodbye;
  const base::Chan<lookupRequest> lookupCh;
  const base::Chan<updateRequest> update;

  mutable base::SharedMutex mifcsLock;
  std::map<std::string, std::shared_ptr<multicastIfc>> mifcs GUARDED_BY(mifcsLock);

  mutable base::Mutex doneLock;
  bool done GUARDED_BY(doneLock) = false;
  bool stopped GUARDED_BY(doneLock) = false;  // Stop has run to its end

  mutable base::Mutex hostLock;
  std::string hostName GUARDED_BY(hostLock);
  std::string hostFQDN GUARDED_BY(hostLock);

  base::SharedMutex watchedLock;
  std::map<std::string, std::vector<std::shared_ptr<watchedService>>> watched
      GUARDED_BY(watchedLock);
  std::set<std::string> subscribed GUARDED_BY(watchedLock);

  // Owned by the main loop alone.
  std::map<std::string, std::map<std::string, std::shared_ptr<announceRequest>>> services;
  uint32_t ttl = 120;

  base::Task loopTask;
  base::WaitGroup watchTasks;
};

// "%s:%d" of host and port.
std::string hostport(const std::string& host, uint16_t port);

}  // namespace mdnssd

#endif  // MDNSSD_MDNS_H_
