// Lookups, subscriptions and watches: the querier side of the responder.
#include <algorithm>
#include <map>
#include <utility>

#include "base/fmt.h"
#include "base/select.h"
#include "mdnssd/log.h"
#include "mdnssd/mdns_internal.h"

namespace mdnssd {

namespace {

// A name that nobody answers costs ResolveRR three gaps, about 150 ms. discover pauses only
// between its passes, so it waits two gaps at most, about 100 ms.
constexpr int kAttempts = 3;
constexpr base::Duration kAttemptGap = base::Millisecond * 50;

}  // namespace

// Compares the records as unordered lists and ignores names and TTLs, so a mere refresh does not
// count as a change. Equal sizes plus a match for each record of a suffice when neither list holds
// duplicates; discover ensures that by keeping TXT records distinct by Txt and SRV records
// distinct by Target.
bool deepEqual(const ServiceInstance& a, const ServiceInstance& b) {
  if (a.TxtRRs.size() != b.TxtRRs.size()) return false;
  for (const auto& x : a.TxtRRs) {
    if (std::none_of(b.TxtRRs.begin(), b.TxtRRs.end(),
                     [&](const auto& y) { return x->Txt == y->Txt; })) {
      return false;
    }
  }
  if (a.SrvRRs.size() != b.SrvRRs.size()) return false;
  for (const auto& x : a.SrvRRs) {
    if (std::none_of(b.SrvRRs.begin(), b.SrvRRs.end(), [&](const auto& y) {
          return x->Target == y->Target && x->Port == y->Port && x->Priority == y->Priority &&
                 x->Weight == y->Weight;
        })) {
      return false;
    }
  }
  return true;
}

// Hands the request to the main loop and runs each on the calling thread for every record that
// comes back. False means the responder stopped before taking the request; true does not mean that
// anything was found.
bool MDNS::lookup(const std::string& name, uint16_t rrtype,
                  const std::function<void(const std::shared_ptr<dns::RR>&)>& each) {
  base::Chan<std::shared_ptr<dns::RR>> rc(10);
  bool sent = false;
  // Waiting on doneSig as well keeps a caller from blocking forever on a main loop that no longer
  // takes requests.
  base::Select()
      .Send(lookupCh, lookupRequest{name, rrtype, rc}, [&] { sent = true; })
      .OnSignal(doneSig)
      .Run();
  if (!sent) return false;
  // The main loop closes the queue once every cache has delivered.
  while (std::optional<std::shared_ptr<dns::RR>> rr = rc.Recv()) each(*rr);
  return true;
}

void MDNS::sendQuestions(const std::vector<dns::Question>& qs) {
  base::ReaderLock l(&mifcsLock);
  for (auto& [key, e] : mifcs) e->sendQuestion(qs);
}

// True when the full gap has passed, false as soon as doneSig ends the wait; callers give up on
// false.
bool MDNS::pause() { return !doneSig->WaitFor(kAttemptGap); }

// Asks the caches first and the network only when they hold nothing, then looks again after a gap.
// An empty result can mean either no answer or a stopped responder.
std::vector<std::shared_ptr<dns::RR>> MDNS::ResolveRR(const std::string& name, uint16_t rrtype) {
  std::string fqdn = hostDomain(name);
  std::vector<std::shared_ptr<dns::RR>> out;
  for (int i = 0; i < kAttempts; ++i) {
    if (!lookup(fqdn, rrtype, [&](const auto& rr) { out.push_back(rr); })) return {};
    if (!out.empty()) return out;
    sendQuestions({dns::Question{fqdn, rrtype, kClassIN}});
    if (!pause()) return {};
  }
  return out;
}

// Adds the addresses cached for fqdn to found and returns the smaller of ttl and their TTLs.
// Starting from 604800, an A record with 120 and an AAAA record with 60 give 60. With no address,
// ttl comes back unchanged.
uint32_t MDNS::resolveAddressFromCache(const std::string& fqdn, std::map<std::string, IP>& found,
                                       uint32_t ttl) {
  lookup(fqdn, dns::kTypeANY, [&](const std::shared_ptr<dns::RR>& rr) {
    IP ip;
    if (auto* a = dynamic_cast<dns::RR_A*>(rr.get())) {
      ip = IP::V4(a->A);
    } else if (auto* a6 = dynamic_cast<dns::RR_AAAA*>(rr.get())) {
      ip = IP::V6(a6->AAAA);
    } else {
      // Leaving here keeps records of other types from lowering the TTL.
      return;
    }
    // Keying by text collapses an address that several caches deliver into one entry.
    found[ip.String()] = ip;
    ttl = std::min(ttl, rr->Header().Ttl);
  });
  return ttl;
}

std::pair<std::vector<IP>, uint32_t> MDNS::ResolveAddress(const std::string& host) {
  std::string fqdn = hostDomain(host);
  std::map<std::string, IP> found;
  // The least remaining TTL of the addresses found; a week when none.
  uint32_t ttl = 604800;
  for (int i = 0; i < kAttempts && run(); ++i) {
    ttl = resolveAddressFromCache(fqdn, found, ttl);
    // One address of either family ends the search, so a host with only its A record cached is
    // returned without asking for AAAA.
    if (!found.empty()) break;
    sendQuestions({dns::Question{fqdn, dns::kTypeA, kClassIN},
                   dns::Question{fqdn, dns::kTypeAAAA, kClassIN}});
    if (!pause()) break;
  }
  std::vector<IP> ips;
  for (auto& [text, ip] : found) ips.push_back(ip);
  return {ips, ttl};
}

void MDNS::SubscribeToService(const std::string& service) {
  std::string fqdn = serviceDomain(service);
  {
    base::WriterLock l(&watchedLock);
    subscribed.insert(fqdn);
  }
  // watchedLock is already released here, so it is not held while sendQuestions takes mifcsLock
  // and sends.
  sendQuestions({dns::Question{fqdn, dns::kTypePTR, kClassIN}});
}

void MDNS::UnsubscribeFromService(const std::string& service) {
  base::WriterLock l(&watchedLock);
  subscribed.erase(serviceDomain(service));
}

// A record type that stays unanswered leaves its list empty rather than failing the call. The two
// lookups run one after the other, so their waits add up.
ServiceInstance MDNS::ResolveInstance(const std::string& instance, const std::string& service) {
  ServiceInstance si;
  si.Name = instanceNameOf(instance, serviceDomain(service));
  std::string fqdn = instanceDomain(instance, service);
  for (auto& rr : ResolveRR(fqdn, dns::kTypeSRV)) {
    if (auto srv = std::dynamic_pointer_cast<dns::RR_SRV>(rr)) si.SrvRRs.push_back(srv);
  }
  for (auto& rr : ResolveRR(fqdn, dns::kTypeTXT)) {
    if (auto txt = std::dynamic_pointer_cast<dns::RR_TXT>(rr)) si.TxtRRs.push_back(txt);
  }
  return si;
}

// Reads only the caches and sends no question. Several caches may deliver the same PTR target, so
// repeats are dropped and the first arrival sets the order.
std::vector<std::string> MDNS::ServiceMemberDiscovery(const std::string& service) {
  std::vector<std::string> out;
  lookup(serviceDomain(service), dns::kTypePTR, [&](const std::shared_ptr<dns::RR>& rr) {
    auto* ptr = dynamic_cast<dns::RR_PTR*>(rr.get());
    if (ptr != nullptr && std::find(out.begin(), out.end(), ptr->Ptr) == out.end()) {
      out.push_back(ptr->Ptr);
    }
  });
  return out;
}

// Turns a stop into an empty list. The watcher calls discover directly because it must tell a stop
// from a service without members.
std::vector<ServiceInstance> MDNS::ServiceDiscovery(const std::string& service) {
  return discover(service).value_or(std::vector<ServiceInstance>{});
}

// Resolves the cached members in up to three passes, each taking up only what the last left
// incomplete. Members still incomplete at the end are left out; nullopt means the responder
// stopped, and partial results are dropped.
std::optional<std::vector<ServiceInstance>> MDNS::discover(const std::string& service) {
  std::string serviceFQDN = serviceDomain(service);
  std::vector<std::string> members = ServiceMemberDiscovery(service);
  std::vector<ServiceInstance> resolved;
  for (int pass = 0; pass < kAttempts; ++pass) {
    if (pass > 0 && !pause()) return std::nullopt;
    std::vector<std::string> unresolved;
    std::vector<dns::Question> questions;
    for (const std::string& member : members) {
      std::vector<std::shared_ptr<dns::RR_TXT>> txts;
      std::vector<std::shared_ptr<dns::RR_SRV>> srvs;
      bool live = lookup(member, dns::kTypeANY, [&](const std::shared_ptr<dns::RR>& rr) {
        if (auto txt = std::dynamic_pointer_cast<dns::RR_TXT>(rr)) {
          if (std::none_of(txts.begin(), txts.end(),
                           [&](const auto& t) { return t->Txt == txt->Txt; })) {
            txts.push_back(txt);
          }
        } else if (auto srv = std::dynamic_pointer_cast<dns::RR_SRV>(rr)) {
          // For the same target the record delivered later replaces the earlier one, so a target
          // appears once even if its port differs.
          auto same = std::find_if(srvs.begin(), srvs.end(),
                                   [&](const auto& s) { return s->Target == srv->Target; });
          if (same != srvs.end()) {
            *same = srv;
          } else {
            srvs.push_back(srv);
          }
        }
      });
      if (!live) return std::nullopt;
      // A member counts as resolved only with at least one SRV and one TXT record; only the
      // missing type is asked for.
      if (srvs.empty() || txts.empty()) {
        unresolved.push_back(member);
        if (srvs.empty()) questions.push_back({member, dns::kTypeSRV, kClassIN});
        if (txts.empty()) questions.push_back({member, dns::kTypeTXT, kClassIN});
        continue;
      }
      resolved.push_back({instanceNameOf(member, serviceFQDN), std::move(srvs), std::move(txts)});
    }
    if (questions.empty()) return resolved;
    // If a is complete and b lacks its TXT record, pass 0 resolves a and asks one question, and
    // pass 1 looks up b alone. Keeping a in the list would add it to resolved twice.
    members = std::move(unresolved);
    sendQuestions(questions);
  }
  return resolved;
}

// Wakes the watches of the service a changed record belongs to. A PTR record carries the service
// name itself, while SRV and TXT records carry an instance name from which it is derived; other
// types wake nobody.
void MDNS::changedRR(const std::shared_ptr<dns::RR>& rr) {
  std::string fqdn;
  uint16_t t = rr->Header().Rrtype;
  if (t == dns::kTypePTR) {
    fqdn = rr->Header().Name;
  } else if (t == dns::kTypeSRV || t == dns::kTypeTXT) {
    fqdn = serviceFQDNFromInstanceFQDN(rr->Header().Name);
  }
  if (fqdn.empty()) return;
  if (logLevel >= 2) logLine(base::Sprintf("%s: changed %s", Hostname(), dns::String(*rr)));
  base::ReaderLock l(&watchedLock);
  auto it = watched.find(fqdn);
  if (it == watched.end()) return;
  for (auto& w : it->second) {
    base::MutexLock wl(&w->mu);
    // The counter, not the signal, records the change: a watcher busy in discover misses the
    // signal but sees that gen has moved.
    ++w->gen;
    w->c.SignalAll();
  }
}

std::pair<base::Chan<ServiceInstance>, std::function<void()>> MDNS::ServiceMemberWatch(
    const std::string& service) {
  std::string fqdn = serviceDomain(service);
  base::Chan<ServiceInstance> out(20);
  auto w = std::make_shared<watchedService>();
  {
    base::WriterLock l(&watchedLock);
    if (!run()) {
      out.Close();
      return {out, [] {}};
    }
    // Registered before the task starts, so a change during start-up already raises gen.
    watched[fqdn].push_back(w);
    watchTasks.Add(1);
  }
  // Holds w alone, so it can still be called after the watcher has finished, and calling it twice
  // is harmless.
  std::function<void()> stop = [w] {
    base::MutexLock l(&w->mu);
    w->done = true;
    w->c.SignalAll();
  };
  bool started = base::GoDetached("mdns-watch", [this, fqdn, w, out] {
    serviceMemberWatcher(fqdn, w, out);
    watchTasks.Done();
  });
  if (!started) {
    // No thread for the watch: it ends at once, as if stopped.
    {
      base::WriterLock l(&watchedLock);
      auto& list = watched[fqdn];
      std::erase(list, w);
    }
    out.Close();
    watchTasks.Done();
  }
  return {out, stop};
}

// Repeats discover, sends the differences from the previous result, then sleeps until gen moves or
// done is set. A vanished instance is sent as its name with empty record lists.
void MDNS::serviceMemberWatcher(std::string fqdn, std::shared_ptr<watchedService> w,
                                base::Chan<ServiceInstance> out) {
  std::string service = fqdn;  // a full name is used unchanged by the naming rules
  std::map<std::string, ServiceInstance> previous;
  int64_t seen = 0;
  bool finished = false;
  auto send = [&](ServiceInstance si) {
    bool sent = false;
    base::Select().Send(out, std::move(si), [&] { sent = true; }).OnSignal(doneSig).Run();
    return sent;
  };
  while (!finished) {
    std::optional<std::vector<ServiceInstance>> found = discover(service);
    // Leaving before the comparison keeps a stop from being reported as the removal of every
    // instance.
    if (!found) break;
    std::map<std::string, ServiceInstance> current;
    for (auto& si : *found) current[si.Name] = std::move(si);
    bool ok = true;
    for (auto& [name, prev] : previous) {
      auto cur = current.find(name);
      if (cur == current.end()) {
        ok = ok && send(ServiceInstance{name, {}, {}});
      } else if (!deepEqual(prev, cur->second)) {
        ok = ok && send(cur->second);
      }
    }
    for (auto& [name, cur] : current) {
      if (previous.count(name) == 0) ok = ok && send(cur);
    }
    if (!ok) break;
    previous = std::move(current);
    // Held only to the end of this iteration, so changedRR can raise gen while discover runs.
    // Several changes in that time lead to a single further pass.
    base::MutexLock l(&w->mu);
    while (w->gen == seen && !w->done) w->c.Wait(&w->mu);
    seen = w->gen;
    finished = w->done;
  }
  {
    base::WriterLock l(&watchedLock);
    auto& list = watched[fqdn];
    auto it = std::find(list.begin(), list.end(), w);
    if (it != list.end()) {
      *it = list.back();
      list.pop_back();
    }
  }
  // Closing the queue tells the reader that no more instances will come.
  out.Close();
}

}  // namespace mdnssd
