// Answers to other hosts' questions about this responder's host name and
// the instances it announces.
#include "mdnssd/mdns_internal.h"

namespace mdnssd {

// Gathers the answers to all questions of the message first and then hands them over in one call,
// on the interface the questions came in on. Question types without a rule add nothing, and when
// no rule matches nothing is sent.
void MDNS::answerQuestionFromNet(const msgFromNet& m) {
  std::vector<dns::Msg> answers;
  auto add = [&](std::vector<dns::Msg> more) {
    for (auto& a : more) answers.push_back(std::move(a));
  };
  for (const dns::Question& q : m.msg.Question) {
    switch (q.Qtype) {
      case dns::kTypeA:
      case dns::kTypeAAAA:
        add(answerA(m, q, q.Qtype));
        break;
      case dns::kTypePTR:
        add(answerPTR(m, q));
        break;
      case dns::kTypeSRV:
        add(answerSRV(m, q));
        break;
      case dns::kTypeTXT:
        add(answerTXT(m, q));
        break;
      // Runs every rule; each compares the question's name itself and returns nothing when it does
      // not match, so only the fitting ones contribute.
      case dns::kTypeANY:
        add(answerA(m, q, dns::kTypeA));
        add(answerA(m, q, dns::kTypeAAAA));
        add(answerPTR(m, q));
        add(answerSRV(m, q));
        add(answerTXT(m, q));
        break;
      default:
        break;
    }
  }
  if (!answers.empty()) m.mifc->sendMessages(std::move(answers));
}

// The A rule (type 1) and the AAAA rule (type 28).
std::vector<dns::Msg> MDNS::answerA(const msgFromNet& m, const dns::Question& q, uint16_t type) {
  // The responder's own name is tried first; only then are the hosts of the announced instances
  // searched.
  std::string host = Hostname();
  std::string match;
  if (q.Name == hostDomain(host)) {
    match = host;
  } else {
    for (const auto& [svc, insts] : services) {
      for (const auto& [key, r] : insts) {
        // The first instance that fits wins, as match is no longer empty after it. Instances with
        // port 0 do not make their host answerable.
        if (match.empty() && r->port != 0 && hostDomain(r->host) == q.Name) match = r->host;
      }
    }
  }
  if (match.empty()) return {};
  dns::Msg msg = newMDNSMessage(0, true, true);
  m.mifc->appendHostAddresses(msg, match, type, ttl);
  std::vector<dns::Msg> out;
  out.push_back(std::move(msg));
  return out;
}

// The question names a service, not an instance, so each instance under that service gets a
// message of its own with its discovery records.
std::vector<dns::Msg> MDNS::answerPTR(const msgFromNet& m, const dns::Question& q) {
  std::vector<dns::Msg> out;
  for (const auto& [svc, insts] : services) {
    if (serviceDomain(svc) != q.Name) continue;
    for (const auto& [key, r] : insts) {
      dns::Msg msg = newMDNSMessage(0, true, true);
      m.mifc->appendDiscoveryRecords(msg, r->service, r->host, r->port, r->txt, ttl);
      out.push_back(std::move(msg));
    }
  }
  return out;
}

std::vector<dns::Msg> MDNS::answerSRV(const msgFromNet& m, const dns::Question& q) {
  return instanceAnswers(q, [&](dns::Msg& msg, const announceRequest& r) {
    m.mifc->appendSrvRR(msg, r.service, r.host, r.port, ttl);
    // The host's addresses go along with the SRV record, so the asker need not send a second
    // question. Port 0 gets none, in line with answerA, which skips such instances.
    if (r.port != 0) m.mifc->appendHostAddresses(msg, r.host, dns::kTypeANY, ttl);
  });
}

std::vector<dns::Msg> MDNS::answerTXT(const msgFromNet& m, const dns::Question& q) {
  return instanceAnswers(q, [&](dns::Msg& msg, const announceRequest& r) {
    m.mifc->appendTxtRR(msg, r.service, r.host, r.txt, ttl);
  });
}

// The walk shared by the SRV and TXT rules: it finds the instances whose full domain is the name
// asked for and lets fill append the records to a fresh message for each. An empty result means no
// instance matched.
std::vector<dns::Msg> MDNS::instanceAnswers(
    const dns::Question& q, const std::function<void(dns::Msg&, const announceRequest&)>& fill) {
  std::vector<dns::Msg> out;
  for (const auto& [svc, insts] : services) {
    for (const auto& [key, r] : insts) {
      if (instanceDomain(r->host, r->service) != q.Name) continue;
      dns::Msg msg = newMDNSMessage(0, true, true);
      fill(msg, *r);
      out.push_back(std::move(msg));
    }
  }
  return out;
}

}  // namespace mdnssd
