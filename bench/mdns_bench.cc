// The mDNS responder's costs against their floors, each pair measured in
// one run on lo (a UDP port of this program's own, never the host's other
// interfaces):
//  - a question answered: a PTR question sent to the group until the
//    responder's answer arrives, against a bare multicast round trip of
//    datagrams of the same sizes through an echo thread;
//  - the record cache's Add and Lookup of 10,000 records against
//    std::unordered_map insert and find of the same keys.
// Prints each subject's rate as a share of its floor's.
//
//   mdns_bench [round trips]
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "mdnssd/cache.h"
#include "mdnssd/mdns.h"
#include "mdnssd/mdns_testutil.h"
#include "paired_rate.h"

namespace {

namespace dns = ::mdnssd::dns;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "mdns_bench: %s failed\n", what);
    std::exit(1);
  }
}

void Print(const char* what, std::pair<double, double> r) {
  std::printf("  %-30s %10.0f/s vs %10.0f/s: %5.1f%%\n", what, r.first, r.second,
              100 * r.first / r.second);
}

// The size of the next datagram of another size than skip; 0 when none
// comes in time.
size_t RecvOtherThan(const mdnssd::GroupSocket& s, size_t skip) {
  for (;;) {
    std::vector<uint8_t> d = s.Recv(5000);
    if (d.empty()) return 0;
    if (d.size() != skip) return d.size();
  }
}

void QuestionAnswered(int n) {
  uint16_t port = mdnssd::FreeUDPPort();
  std::string p = std::to_string(port);
  auto m = mdnssd::NewMDNS("alpha", "224.0.0.251:" + p, "[FF02::FB]:" + p, true, 0,
                           std::make_shared<mdnssd::LoopbackOnly>());
  Check(m.ok(), "NewMDNS");
  Check((*m)->AddService("printer", "", 631, {"paper=A4"}).ok(), "AddService");

  dns::Msg q;
  q.Question.push_back({"_printer._tcp.local.", dns::kTypePTR, 1});
  std::vector<uint8_t> question = *q.Pack();
  mdnssd::GroupSocket client(port);
  Check(client.Send(question), "send");
  size_t answerSize = RecvOtherThan(client, question.size());
  Check(answerSize > 0, "first answer");

  // The floor: the same sizes through an echo thread on a port of its own.
  uint16_t echoPort = mdnssd::FreeUDPPort();
  mdnssd::GroupSocket echo(echoPort), floorClient(echoPort);
  Check(client.ok() && echo.ok() && floorClient.ok(), "group sockets");
  std::atomic<bool> stop{false};
  std::thread echoer([&] {
    std::vector<uint8_t> reply(answerSize, 0);
    while (!stop) {
      if (echo.Recv(100).size() == question.size()) echo.Send(reply);
    }
  });
  auto r = Compare(
      n,
      [&] {
        client.Send(question);
        Check(RecvOtherThan(client, question.size()) == answerSize, "answer");
      },
      [&] {
        floorClient.Send(question);
        Check(RecvOtherThan(floorClient, question.size()) == answerSize, "echo");
      });
  stop = true;
  echoer.join();
  (*m)->Stop();
  std::printf("question of %zu bytes, answer of %zu bytes\n", question.size(), answerSize);
  Print("question answered", r);
}

void CacheAddLookup() {
  constexpr int kRecords = 10000;
  std::vector<std::shared_ptr<dns::RR>> rrs;
  std::vector<std::string> names;
  for (int i = 0; i < kRecords; ++i) {
    auto a = std::make_shared<dns::RR_A>();
    names.push_back("host" + std::to_string(i) + ".local.");
    a->Hdr = dns::RR_Header(names.back(), dns::kTypeA, 1, 120);
    a->A = 0x0A000000u + static_cast<uint32_t>(i);
    rrs.push_back(a);
  }
  base::Chan<std::shared_ptr<dns::RR>> rc(4);
  auto r = Compare(
      50,
      [&] {
        mdnssd::rrCache cache(0);
        for (auto& rr : rrs) cache.Add(rr);
        for (auto& name : names) {
          cache.Lookup(name, dns::kTypeA, rc);
          Check(rc.TryRecv().has_value(), "lookup");
        }
      },
      [&] {
        std::unordered_map<std::string, std::shared_ptr<dns::RR>> map;
        for (size_t i = 0; i < rrs.size(); ++i) map.emplace(names[i], rrs[i]);
        for (auto& name : names) Check(map.find(name) != map.end(), "find");
      });
  Print("cache Add+Lookup of 10,000", r);
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  QuestionAnswered(n);
  CacheAddLookup();
  return 0;
}
