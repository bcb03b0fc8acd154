// The responder: creation with the host-name check, the main loop, the
// announcing operations and Stop.
#include "mdnssd/mdns.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "base/fmt.h"
#include "base/select.h"
#include "base/timer.h"
#include "mdnssd/log.h"
#include "mdnssd/mdns_internal.h"

namespace mdnssd {

namespace {

// Numeric hosts only: resolving a name here could send a DNS query on the
// host's network before the responder even starts.
base::Result<UDPAddr> resolveUDPAddr(const std::string& text) {
  // The last colon separates the port, because an IPv6 host has colons of its own:
  // "[FF02::FB]:5353" splits into "[FF02::FB]" and "5353", and the brackets come off below.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    return base::NewError(base::Sprintf("address %s: missing port in address", text));
  }
  std::string host = text.substr(0, colon);
  std::string port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  struct addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return base::NewError(base::Sprintf("address %s: %s", text, gai_strerror(rc)));
  UDPAddr a;
  if (res->ai_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(res->ai_addr);
    a = {IP::V4(ntohl(in->sin_addr.s_addr)), ntohs(in->sin_port)};
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(res->ai_addr);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    a = {IP::V6(b), ntohs(in6->sin6_port)};
  }
  // The address has been copied into a by now; res must not be used after this.
  freeaddrinfo(res);
  return a;
}

// Reduces a host name to its bare form: "alpha.local." and "alpha." both become "alpha". The
// longer suffix is tried first, since cutting the dot first would hide it. "alpha.local" without
// the final dot stays as it is.
std::string trimHost(std::string host) {
  auto cut = [&](std::string_view suffix) {
    if (host.size() >= suffix.size() &&
        host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0) {
      host.resize(host.size() - suffix.size());
    }
  };
  cut(".local.");
  cut(".");
  return host;
}

// (ttl - 1) / 2 seconds, at least 1.
base::Duration refreshPeriod(uint32_t ttl) {
  // Records are renewed at about half their lifetime, before peers let them expire. A TTL of 120
  // gives 119 / 2 = 59 seconds; 0 to 4 all give 1, so the ticker never gets a zero period.
  int64_t s = ttl > 0 ? (static_cast<int64_t>(ttl) - 1) / 2 : 0;
  if (s < 1) s = 1;
  return base::Second * s;
}

}  // namespace

// Builds the responder in a fixed order: scan the interfaces, start the main loop, check that
// nobody else holds the name, then have the loop adopt it. Each failure after construction stops
// the object before the error is returned.
base::Result<std::shared_ptr<MDNS>> NewMDNS(const std::string& host, const std::string& v4addr,
                                            const std::string& v6addr, bool loopback, int logLevel,
                                            std::shared_ptr<InterfaceLister> lister) {
  base::Result<UDPAddr> a4 = resolveUDPAddr(v4addr.empty() ? "224.0.0.251:5353" : v4addr);
  if (!a4.ok()) return a4.error();
  base::Result<UDPAddr> a6 = resolveUDPAddr(v6addr.empty() ? "[FF02::FB]:5353" : v6addr);
  if (!a6.ok()) return a6.error();
  if (lister == nullptr) lister = SystemInterfaces();
  std::shared_ptr<MDNS> m(new MDNS(a4.value(), a6.value(), loopback, logLevel, lister));

  base::Result<std::string> hw = m->ScanInterfaces();
  if (!hw.ok()) {
    // A network hiccup must not end the process that hosts the responder.
    base::Error e = base::NewError(base::Sprintf("scanning interfaces: %v", hw.error()));
    logLine(e.ToString());
    m->Stop();
    return e;
  }
  // The task holds a raw pointer on purpose: a shared one would keep the object alive, and the
  // destructor that stops the loop would never run. Stop joins the task before the members go
  // away.
  m->loopTask = base::Go("mdns-main", [raw = m.get()] { raw->mainLoop(); });
  if (!m->loopTask.started()) {
    base::Error e = m->loopTask.err();
    m->Stop();
    return e;
  }
  // Without a host name the loop still runs and caches responses, but questions go unanswered
  // until a name is set.
  if (host.empty()) return m;

  std::string name = host;
  // A name ending in "()" gets the string from the interface scan put between the parentheses,
  // after losecolons has treated it.
  if (name.size() >= 2 && name.compare(name.size() - 2, 2, "()") == 0) {
    name = base::Sprintf("%s(%s)", name.substr(0, name.size() - 2), losecolons(hw.value()));
  }
  std::vector<IP> found = m->ResolveAddress(name).first;
  // No answer at all counts as "all mine", so an unclaimed name is accepted, as is one that
  // resolves only to this host's addresses.
  if (!m->ipsAreAllMine(found)) {
    m->Stop();
    return base::NewError("host name in use");
  }
  // The loop closes this signal once the name is in place, so Hostname() is right when the caller
  // gets the responder. Waiting on doneSig as well keeps a concurrent Stop from blocking this for
  // ever. The TTL of 0 leaves the current one unchanged.
  base::SignalPtr applied = base::NewSignal();
  base::Select().Send(m->update, updateRequest{applied, name, 0}).OnSignal(m->doneSig).Run();
  base::Select().OnSignal(applied).OnSignal(m->doneSig).Run();
  return m;
}

MDNS::MDNS(UDPAddr v4, UDPAddr v6, bool loopback, int logLevel,
           std::shared_ptr<InterfaceLister> lister)
    : v4addr(v4),
      v6addr(v6),
      loopback(loopback),
      logLevel(logLevel),
      lister(std::move(lister)),
      fromNet(10),
      announce(0),
      goodbye(0),
      lookupCh(0),
      update(0) {}

// Stop does nothing the second time, so an earlier explicit call does no harm.
MDNS::~MDNS() { Stop(); }

bool MDNS::run() const {
  base::MutexLock l(&doneLock);
  return !done;
}

std::string MDNS::Hostname() const {
  base::MutexLock l(&hostLock);
  return hostName;
}

// Copies the pointers under the lock so that callers can send or query without holding mifcsLock.
// The shared ownership keeps an entry alive even if it leaves the table meanwhile.
std::vector<std::shared_ptr<multicastIfc>> MDNS::entries() const {
  base::ReaderLock l(&mifcsLock);
  std::vector<std::shared_ptr<multicastIfc>> out;
  for (const auto& [key, e] : mifcs) out.push_back(e);
  return out;
}

std::vector<std::string> MDNS::InterfaceKeys() const {
  base::ReaderLock l(&mifcsLock);
  std::vector<std::string> out;
  for (const auto& [key, e] : mifcs) out.push_back(key);
  return out;
}

void MDNS::Stop() {
  {
    // Only the first caller does the teardown. A second one returns at once, possibly before the
    // first has finished.
    base::MutexLock l(&doneLock);
    if (done) return;
    done = true;
  }
  // Closing the signal must come before the join: it wakes the loop's Select, and also callers
  // waiting to hand over a request.
  doneSig->Close();
  // After a failed scan or a failed start there is no task to join.
  if (loopTask.joinable()) loopTask.Join();
  {
    base::WriterLock l(&watchedLock);
    for (auto& [name, list] : watched) {
      for (auto& w : list) {
        // The flag is set under the watcher's own mutex, the usual pairing with a condition
        // variable, so that a wake-up cannot fall between a watcher's check and its wait.
        base::MutexLock wl(&w->mu);
        w->done = true;
        w->c.SignalAll();
      }
    }
  }
  // Waits after watchedLock has been released, so that a watcher needing that lock can still
  // finish.
  watchTasks.Wait();
  std::map<std::string, std::shared_ptr<multicastIfc>> table;
  {
    base::WriterLock l(&mifcsLock);
    // Taking the table out first means mifcsLock is not held during the stops and joins below, and
    // entries() is empty from here on.
    table.swap(mifcs);
  }
  // All entries are told to stop before the first join, so their shutdowns overlap instead of
  // adding up.
  for (auto& [key, e] : table) e->stop();
  for (auto& [key, e] : table) e->join();
}

// Serves every request in turn on one thread. The services table and ttl are used here without a
// lock; other threads bring their changes in through the channels.
void MDNS::mainLoop() {
  std::optional<base::Ticker> refreshAlarm, cleanupAlarm;
  auto setAlarms = [&] {
    // A TTL of 120 refreshes every 59 seconds and cleans every 3; a TTL of 4 does both every
    // second. emplace replaces the running tickers, so both periods start over.
    base::Duration period = refreshPeriod(ttl);
    base::Duration clean = period < base::Second * 3 ? period : base::Second * 3;
    refreshAlarm.emplace(period);
    cleanupAlarm.emplace(clean);
  };
  setAlarms();
  while (run()) {
    // The Select is built anew each round, which is how it picks up the channels of tickers that
    // setAlarms has replaced.
    base::Select()
        .Recv(fromNet,
              [&](std::optional<msgFromNet> m) {
                if (m) handleFromNet(*m);
              })
        .Recv(announce,
              [&](std::optional<announceRequest> r) {
                if (!r) return;
                auto req = std::make_shared<announceRequest>(std::move(*r));
                // The key is service plus host and port, so adding the same instance again
                // replaces its TXT strings instead of making a second one.
                services[req->service][hostport(req->host, req->port)] = req;
                if (logLevel >= 1) {
                  logLine(
                      base::Sprintf("adding service %s %s %d", req->service, req->host, req->port));
                }
                for (auto& e : entries()) {
                  e->announceService(req->service, req->host, req->port, req->txt, ttl);
                }
              })
        .Recv(goodbye,
              [&](std::optional<announceRequest> r) {
                if (!r) return;
                auto s = services.find(r->service);
                // An instance that was never added is no error; its goodbye still goes out below.
                if (s != services.end()) {
                  s->second.erase(hostport(r->host, r->port));
                  // Dropping the empty inner map matters to refresh, which takes a non-empty
                  // services table to mean that there is something to announce.
                  if (s->second.empty()) services.erase(s);
                }
                if (logLevel >= 1) {
                  logLine(base::Sprintf("removing service %s %s %d", r->service, r->host, r->port));
                }
                // The host's addresses go only with its last live instance:
                // peers would otherwise drop addresses that are still good.
                bool hostLives = false;
                // The removed instance is already gone from the table. If alpha had ports 80 and
                // 22 and 22 was removed, port 80 keeps hostLives true and the address records are
                // left out. Instances with port 0 do not count.
                for (const auto& [svc, insts] : services) {
                  for (const auto& [key, req] : insts) {
                    hostLives = hostLives || (req->host == r->host && req->port != 0);
                  }
                }
                for (auto& e : entries()) {
                  dns::Msg m = newMDNSMessage(0, true, true);
                  // The final 0 is the TTL, which in mDNS tells peers to drop the record.
                  e->appendDiscoveryRecords(m, r->service, r->host, r->port, r->txt, 0);
                  if (hostLives) {
                    std::erase_if(m.Answer, [](const std::shared_ptr<dns::RR>& rr) {
                      uint16_t t = rr->Header().Rrtype;
                      return t == dns::kTypeA || t == dns::kTypeAAAA;
                    });
                  }
                  std::vector<dns::Msg> msgs;
                  msgs.push_back(std::move(m));
                  e->sendMessages(std::move(msgs));
                }
              })
        .Recv(lookupCh,
              [&](std::optional<lookupRequest> r) {
                if (!r) return;
                for (auto& e : entries()) e->cache.Lookup(r->name, r->rrtype, r->rc);
                // Closed only after every interface's cache has had its turn, since matches may
                // come from several of them.
                r->rc.Close();
              })
        .Recv(update,
              [&](std::optional<updateRequest> r) {
                if (!r) return;
                if (!r->host.empty()) {
                  {
                    // Both forms of the name change under one lock, so no reader sees them
                    // disagree. The lock must be released before refresh, which takes it again
                    // through Hostname.
                    base::MutexLock l(&hostLock);
                    hostName = r->host;
                    hostFQDN = hostDomain(r->host);
                  }
                  refresh();
                }
                // Zero means "no change". An equal TTL is skipped too, because setAlarms would
                // needlessly restart both periods.
                if (r->ttl > 0 && r->ttl != ttl) {
                  ttl = r->ttl;
                  setAlarms();
                }
                // SetOutgoingTTL passes no signal, so this may be null.
                if (r->done) r->done->Close();
              })
        .Recv(refreshAlarm->C(), [&](std::optional<base::Time>) { refresh(); })
        .Recv(cleanupAlarm->C(),
              [&](std::optional<base::Time>) {
                for (auto& e : entries()) {
                  for (auto& rr : e->cache.CleanExpired()) changedRR(rr);
                }
              })
        .OnSignal(doneSig)
        .Run();
  }
}

void MDNS::handleFromNet(msgFromNet& m) {
  std::string host = Hostname();
  dns::Msg& msg = m.msg;
  if (msg.Response) {
    if (logLevel >= 2) logLine(base::Sprintf("%s: response %s", host, msg.String()));
    // A response that claims this host's name with a foreign address is dropped whole, before any
    // of its records reach the cache.
    if (isDoppelGanger(msg.Answer)) {
      if (logLevel >= 1) {
        logLine(base::Sprintf("%s: name collision, %s also claims to be %s", host,
                              m.sender.String(), hostDomain(host)));
      }
      return;
    }
    const std::string from = m.sender.ip.String();
    for (const auto& rr : msg.Answer) {
      // The sender is noted before Add, so the cached record carries it. changedRR runs only when
      // Add returns true.
      rr->Header().From = from;
      if (m.mifc->cache.Add(rr)) changedRR(rr);
    }
    return;
  }
  if (host.empty()) return;
  if (logLevel >= 2) logLine(base::Sprintf("%s: question %s", host, msg.String()));
  answerQuestionFromNet(m);
}

// Announces each registered instance on every interface. The bare host is announced only while no
// service is registered, and nothing goes out when there is no host name either.
void MDNS::refresh() {
  if (!services.empty()) {
    for (const auto& [svc, insts] : services) {
      for (const auto& [key, r] : insts) {
        for (auto& e : entries()) e->announceService(r->service, r->host, r->port, r->txt, ttl);
      }
    }
    return;
  }
  std::string host = Hostname();
  if (host.empty()) return;
  for (auto& e : entries()) e->announceHost(host, ttl);
}

// True when the records give this host's name an address that the host does not have. Records for
// other names are ignored, and without a name of its own the host cannot collide.
bool MDNS::isDoppelGanger(const std::vector<std::shared_ptr<dns::RR>>& rrs) {
  std::string fqdn;
  {
    base::MutexLock l(&hostLock);
    fqdn = hostFQDN;
  }
  if (fqdn.empty()) return false;
  std::vector<IP> ips;
  for (const auto& rr : rrs) {
    if (rr->Header().Name != fqdn) continue;
    if (auto* a = dynamic_cast<dns::RR_A*>(rr.get())) ips.push_back(IP::V4(a->A));
    if (auto* a = dynamic_cast<dns::RR_AAAA*>(rr.get())) ips.push_back(IP::V6(a->AAAA));
  }
  return !ips.empty() && !ipsAreAllMine(ips);
}

// Checks the known addresses first and lists the system's only if one is missing there, which
// catches an address gained since the entries were filled. An empty list gives true.
bool MDNS::ipsAreAllMine(const std::vector<IP>& ips) {
  if (ips.empty()) return true;
  // The entries' addresses first: the responder hears its own answers, and
  // listing the host's addresses for each would slow every answer down.
  std::vector<IP> mine;
  for (auto& e : entries()) {
    for (const IPNet& n : e->addresses) mine.push_back(n.ip);
  }
  if (std::all_of(ips.begin(), ips.end(), [&](const IP& ip) {
        return std::find(mine.begin(), mine.end(), ip) != mine.end();
      })) {
    return true;
  }
  mine.clear();
  // If the listing fails, mine stays empty and the result is false: unconfirmed addresses count as
  // foreign.
  base::Result<std::vector<Interface>> ifcs = lister->Interfaces();
  if (ifcs.ok()) {
    for (const Interface& ifc : ifcs.value()) {
      base::Result<std::vector<IPNet>> addrs = lister->Addrs(ifc);
      if (!addrs.ok()) continue;
      for (const IPNet& n : addrs.value()) mine.push_back(n.ip);
    }
  }
  for (const IP& ip : ips) {
    if (std::find(mine.begin(), mine.end(), ip) == mine.end()) return false;
  }
  return true;
}

// Measured with port 0 and no addresses. checkAnnouncement may arrive at less for a real port,
// when each interface's addresses are taken into account.
size_t AnnouncementTxtRoom(const std::string& service, const std::string& host) {
  return txtRoom(service, trimHost(host), 0, {});
}

// Settles the name that both operations use: the caller's, trimmed, or the responder's own if none
// is given. A host of "." trims to nothing and is refused.
base::Result<std::string> MDNS::requestHost(const std::string& op, const std::string& service,
                                            const std::string& host) const {
  if (service.empty()) return base::NewError("service name cannot be null");
  std::string h = host.empty() ? Hostname() : trimHost(host);
  if (h.empty()) return base::NewError(op + " requires a host name");
  return h;
}

// The sending path drops a message that does not pack: what cannot be
// announced is refused here, where the caller hears of it.
base::Error MDNS::checkAnnouncement(const std::string& service, const std::string& host,
                                    uint16_t port, const std::vector<std::string>& txt) const {
  // Each string costs its length plus one length byte: "a=1" and "bc" need 4 + 3 = 7.
  size_t need = txt.empty() ? 1 : 0;  // no strings go out as one empty one
  for (const std::string& s : txt) {
    if (s.size() > dns::kMaxStringLen) {
      return base::Errorf("AddService: a TXT string of %d bytes exceeds %d", s.size(),
                          dns::kMaxStringLen);
    }
    need += 1 + s.size();
  }
  size_t room = txtRoom(service, host, 0, {});
  if (port != 0) {
    // Each interface announces its own addresses, so the one with the least room decides. A need
    // equal to the room still passes.
    for (const auto& e : entries()) {
      room = std::min(room, txtRoom(service, host, port, e->addresses));
    }
  }
  if (need > room) {
    return base::Errorf(
        "AddService: %d bytes of TXT exceed the %d that the announcement of %s carries", need, room,
        instanceDomain(host, service));
  }
  return base::Error();
}

// The callback runs only if the send wins over doneSig, which tells the two outcomes apart.
// Success means the request was handed over, not that anything has been sent on the network.
base::Error MDNS::handOver(const base::Chan<announceRequest>& ch, announceRequest req) {
  bool sent = false;
  base::Select().Send(ch, std::move(req), [&] { sent = true; }).OnSignal(doneSig).Run();
  return sent ? base::Error() : ErrStopped();
}

base::Error MDNS::AddService(const std::string& service, const std::string& host, uint16_t port,
                             std::vector<std::string> txt) {
  base::Result<std::string> h = requestHost("AddService", service, host);
  if (!h.ok()) return h.error();
  if (base::Error err = checkAnnouncement(service, *h, port, txt)) return err;
  return handOver(announce, announceRequest{service, *h, port, std::move(txt)});
}

// The instance is found by service, host and port; txt plays no part in the match and only goes
// into the goodbye message.
base::Error MDNS::RemoveService(const std::string& service, const std::string& host, uint16_t port,
                                std::vector<std::string> txt) {
  base::Result<std::string> h = requestHost("RemoveService", service, host);
  if (!h.ok()) return h.error();
  return handOver(goodbye, announceRequest{service, *h, port, std::move(txt)});
}

// Returns without waiting for the loop to apply the value. A TTL of 0 has no effect, and the empty
// host leaves the name alone.
void MDNS::SetOutgoingTTL(uint32_t t) {
  base::Select().Send(update, updateRequest{nullptr, "", t}).OnSignal(doneSig).Run();
}

}  // namespace mdnssd
