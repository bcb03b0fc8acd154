// The responder in loopback mode: every entry is on lo and every group
// address carries a UDP port of the test's own, so nothing reaches the
// host's other interfaces or the real multicast DNS port.
#include "mdnssd/mdns.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/child_testutil.h"
#include "base/fmt.h"
#include "base/go.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "mdnssd/mdns_internal.h"
#include "mdnssd/mdns_testutil.h"

namespace mdnssd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class failingLister : public InterfaceLister {
 public:
  base::Result<std::vector<Interface>> Interfaces() override {
    return base::NewError("netlink: permission denied");
  }
  base::Result<std::vector<IPNet>> Addrs(const Interface&) override {
    return base::NewError("unreachable");
  }
};

// A plain socket joined to the test's group on lo: sees what the
// responders send and sends questions of its own.
class Sniffer {
 public:
  explicit Sniffer(uint16_t port) : sock_(port) { EXPECT_TRUE(sock_.ok()); }

  void Ask(const std::vector<dns::Question>& qs) {
    dns::Msg m;
    m.Question = qs;
    auto bytes = m.Pack();
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(sock_.Send(*bytes));
  }

  // The next response (questions, our own included, are passed over); an
  // empty message with ID 0xffff when none comes in time.
  dns::Msg NextResponse() {
    for (;;) {
      std::vector<uint8_t> d = sock_.Recv(10000);
      if (d.empty()) {
        dns::Msg none;
        none.ID = 0xffff;
        return none;
      }
      dns::Msg m;
      if (m.Unpack(d) && m.Response) return m;
    }
  }

  // Responses until one holds a record of `name`; gives that one.
  dns::Msg ResponseAbout(const std::string& name) {
    for (;;) {
      dns::Msg m = NextResponse();
      if (m.ID == 0xffff) return m;
      for (auto& rr : m.Answer) {
        if (rr->Header().Name == name) return m;
      }
    }
  }

 private:
  GroupSocket sock_;
};

class MDNSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = FreeUDPPort();
    v4 = "224.0.0.251:" + std::to_string(port);
    v6 = "[FF02::FB]:" + std::to_string(port);
  }

  std::shared_ptr<MDNS> New(const std::string& host) {
    auto m =
        NewMDNS(host, v4, v6, /*loopback=*/true, /*logLevel=*/0, std::make_shared<LoopbackOnly>());
    EXPECT_TRUE(m.ok()) << m.error().ToString();
    return m.ok() ? m.value() : nullptr;
  }

  uint16_t port = 0;
  std::string v4, v6;
};

std::vector<std::string> txtOf(const ServiceInstance& si) {
  std::vector<std::string> out;
  for (auto& t : si.TxtRRs) out.insert(out.end(), t->Txt.begin(), t->Txt.end());
  return out;
}

TEST_F(MDNSTest, TwoRespondersAnnounceAndAnswer) {
  auto a = New("alpha");
  auto b = New("beta");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Hostname(), "alpha");
  EXPECT_THAT(a->InterfaceKeys(), ::testing::Contains("4+lo+" + std::to_string(LoIndex()) + "+"));
  ASSERT_TRUE(a->AddService("printer", "", 631, {"a=1"}).ok());

  auto rrs = b->ResolveRR("alpha", dns::kTypeA);
  ASSERT_FALSE(rrs.empty());
  auto* rec = dynamic_cast<dns::RR_A*>(rrs[0].get());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(IP::V4(rec->A).String(), "127.0.0.1");

  auto [ips, ttl] = b->ResolveAddress("alpha.local.");
  std::vector<std::string> texts;
  for (auto& ip : ips) texts.push_back(ip.String());
  EXPECT_THAT(texts, ::testing::Contains("127.0.0.1"));
  EXPECT_LE(ttl, 120u);

  ServiceInstance si = b->ResolveInstance("alpha", "printer");
  EXPECT_EQ(si.Name, "alpha");
  ASSERT_EQ(si.SrvRRs.size(), 1u);
  EXPECT_EQ(si.SrvRRs[0]->Port, 631);
  EXPECT_EQ(si.SrvRRs[0]->Target, "alpha.local.");
  EXPECT_THAT(txtOf(si), ElementsAre("a=1"));

  EXPECT_THAT(b->ServiceMemberDiscovery("printer"), ElementsAre("alpha._printer._tcp.local."));
  auto found = b->ServiceDiscovery("printer");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Name, "alpha");
  EXPECT_THAT(txtOf(found[0]), ElementsAre("a=1"));

  // Nobody answers for a name nobody holds: empty after the three attempts.
  EXPECT_THAT(b->ResolveRR("nobody", dns::kTypeA), IsEmpty());
  EXPECT_THAT(b->ServiceDiscovery("fax"), IsEmpty());
}

TEST_F(MDNSTest, SameHostNameTwiceOnOneHostBothStart) {
  auto a = New("alpha");
  auto b = New("alpha");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->Hostname(), "alpha");
}

TEST_F(MDNSTest, ScanFailureIsAnErrorNotAnExit) {
  auto m = NewMDNS("alpha", v4, v6, true, 0, std::make_shared<failingLister>());
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().ToString(), "scanning interfaces: netlink: permission denied");

  auto bad = NewMDNS("alpha", "224.0.0.251", v6, true, 0, std::make_shared<LoopbackOnly>());
  EXPECT_FALSE(bad.ok());
}

TEST_F(MDNSTest, ArgumentErrors) {
  auto anon = New("");
  ASSERT_TRUE(anon);
  EXPECT_EQ(anon->Hostname(), "");
  struct {
    std::string service, host, want;
  } cases[] = {
      {"", "alpha", "service name cannot be null"},
      {"printer", "", "AddService requires a host name"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(anon->AddService(c.service, c.host, 1, {}).ToString(), c.want);
  }
  EXPECT_EQ(anon->RemoveService("printer", "", 1, {}).ToString(),
            "RemoveService requires a host name");
}

// TXT strings that take n bytes in a TXT record (each with its length byte).
std::vector<std::string> txtOfSize(size_t n) {
  std::vector<std::string> t;
  for (; n > 256; n -= 256) t.push_back(std::string(255, 't'));
  t.push_back(std::string(n - 1, 'u'));
  return t;
}

// What an announcement cannot carry in one datagram is refused, not
// dropped by the sending path; what fills it exactly goes out.
TEST_F(MDNSTest, AddServiceRefusesWhatItsAnnouncementCannotCarry) {
  auto a = New("alpha");
  ASSERT_TRUE(a);
  Sniffer sniff(port);
  // A 12-byte header, PTR (21-byte name, 10, 27-byte instance), TXT (27,
  // 10) and SRV (27, 10, 6, 13-byte target) records.
  const size_t room = 1460 - 12 - 58 - 37 - 56;
  EXPECT_EQ(AnnouncementTxtRoom("printer", "alpha"), room);
  EXPECT_EQ(AnnouncementTxtRoom("printer", "alpha.local."), room);

  const std::string instance = "alpha._printer._tcp.local.";
  struct Case {
    const char* name;
    uint16_t port;
    std::vector<std::string> txt;
    std::string err;  // a prefix; empty when accepted
  };
  const Case cases[] = {
      {"a byte too many", 0, txtOfSize(room + 1),
       base::Sprintf(
           "AddService: %d bytes of TXT exceed the %d that the announcement of %s carries",
           room + 1, room, instance)},
      // lo's addresses go with a port: less room.
      {"with addresses", 631, txtOfSize(room),
       base::Sprintf("AddService: %d bytes of TXT exceed the ", room)},
      {"a string too long",
       0,
       {std::string(256, 's')},
       "AddService: a TXT string of 256 bytes exceeds 255"},
      {"fills the datagram", 0, txtOfSize(room), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = a->AddService("printer", "", c.port, c.txt);
    if (!c.err.empty()) {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.ToString(), ::testing::StartsWith(c.err));
      continue;
    }
    ASSERT_FALSE(err) << err.ToString();
    dns::Msg m = sniff.ResponseAbout(instance);
    ASSERT_NE(m.ID, 0xffff);
    auto txt = std::find_if(m.Answer.begin(), m.Answer.end(),
                            [](auto& rr) { return rr->Header().Rrtype == dns::kTypeTXT; });
    ASSERT_NE(txt, m.Answer.end());
    EXPECT_EQ(dynamic_cast<dns::RR_TXT&>(**txt).Txt, c.txt);
  }
}

TEST_F(MDNSTest, WatchDeliversAdditionChangeAndRemoval) {
  auto a = New("alpha");
  auto b = New("beta");
  ASSERT_TRUE(a && b);
  auto [updates, stop] = b->ServiceMemberWatch("printer");
  b->SubscribeToService("printer");

  ASSERT_TRUE(a->AddService("printer", "", 631, {"a=1"}).ok());
  auto added = updates.Recv();
  ASSERT_TRUE(added);
  EXPECT_EQ(added->Name, "alpha");
  EXPECT_THAT(txtOf(*added), ElementsAre("a=1"));

  ASSERT_TRUE(a->AddService("printer", "", 631, {"a=2"}).ok());
  auto changed = updates.Recv();
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->Name, "alpha");
  EXPECT_THAT(txtOf(*changed), ElementsAre("a=2"));

  ASSERT_TRUE(a->RemoveService("printer", "", 631, {"a=2"}).ok());
  auto removed = updates.Recv();
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->Name, "alpha");
  EXPECT_TRUE(removed->SrvRRs.empty() && removed->TxtRRs.empty());

  stop();
  while (updates.Recv()) {
  }
  EXPECT_TRUE(updates.Closed());
}

// Peers must not drop a host's addresses while another of its instances
// lives: only the last instance's goodbye carries them.
TEST_F(MDNSTest, GoodbyeKeepsAddressesOfALiveHost) {
  auto a = New("beta");
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->AddService("printer", "alpha", 631, {}).ok());
  ASSERT_TRUE(a->AddService("scanner", "alpha", 632, {}).ok());
  Sniffer sniff(port);
  auto hasAddressWithTTL0 = [](const dns::Msg& m) {
    return std::any_of(m.Answer.begin(), m.Answer.end(), [](auto& rr) {
      return rr->Header().Rrtype == dns::kTypeA && rr->Header().Ttl == 0;
    });
  };

  ASSERT_TRUE(a->RemoveService("printer", "alpha", 631, {}).ok());
  dns::Msg first = sniff.ResponseAbout("alpha._printer._tcp.local.");
  ASSERT_NE(first.ID, 0xffff);
  EXPECT_FALSE(hasAddressWithTTL0(first)) << first.String();
  // The peer still finds alpha right after the goodbye.
  auto b = New("gamma");
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->ResolveAddress("alpha").first.empty());

  ASSERT_TRUE(a->RemoveService("scanner", "alpha", 632, {}).ok());
  dns::Msg last = sniff.ResponseAbout("alpha._scanner._tcp.local.");
  EXPECT_TRUE(hasAddressWithTTL0(last)) << last.String();
}

TEST_F(MDNSTest, AnswersFollowTheQuestion) {
  auto a = New("alpha");
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->AddService("printer", "", 631, {"x"}).ok());
  ASSERT_TRUE(a->AddService("zero", "", 0, {"y"}).ok());
  a->SetOutgoingTTL(0);  // taken once the announcements went out
  Sniffer sniff(port);

  // Each question is followed by a sentinel that is always answered: the
  // main loop answers in order, so a sentinel answer with nothing before it
  // shows the question got nothing.
  const dns::Question sentinel{"alpha.local.", dns::kTypeA, 1};
  // The question's name as a plain string: an optimizing GCC 12 takes a
  // std::string inside this table for uninitialized.
  struct Case {
    const char* what;
    const char* name;
    uint16_t qtype, qclass;
    std::vector<uint16_t> types;  // record types of the first answer, or empty
  };
  const std::vector<Case> cases = {
      {"HINFO", "alpha.local.", dns::kTypeHINFO, 1, {}},
      {"other letter case", "Alpha.local.", dns::kTypeA, 1, {}},
      {"SRV with port", "alpha._printer._tcp.local.", dns::kTypeSRV, 1, {33, 1}},
      {"SRV with port 0", "alpha._zero._tcp.local.", dns::kTypeSRV, 1, {33}},
      {"unicast-response bit", "alpha._printer._tcp.local.", dns::kTypeTXT, 0x8001, {16}},
      {"PTR", "_printer._tcp.local.", dns::kTypePTR, 1, {12, 16, 33, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sniff.Ask({dns::Question{c.name, c.qtype, c.qclass}, sentinel});
    dns::Msg m = sniff.NextResponse();
    ASSERT_NE(m.ID, 0xffff);
    std::vector<uint16_t> types;
    for (auto& rr : m.Answer) types.push_back(rr->Header().Rrtype);
    if (c.types.empty()) {
      EXPECT_THAT(types, ElementsAre(dns::kTypeA));  // the sentinel's answer alone
    } else {
      // Answers share the datagram with the sentinel's.
      ASSERT_GE(types.size(), c.types.size());
      types.resize(c.types.size());
      EXPECT_EQ(types, c.types);
    }
    EXPECT_TRUE(m.Authoritative);
    EXPECT_EQ(m.ID, 0);
  }
}

TEST_F(MDNSTest, ResponderWithoutHostNameAnswersNothing) {
  auto anon = New("");
  ASSERT_TRUE(anon);
  ASSERT_TRUE(anon->AddService("printer", "alpha", 631, {}).ok());
  auto named = New("beta");
  ASSERT_TRUE(named);
  Sniffer sniff(port);
  sniff.Ask({{"_printer._tcp.local.", dns::kTypePTR, 1}, {"beta.local.", dns::kTypeA, 1}});
  dns::Msg m = sniff.NextResponse();
  ASSERT_NE(m.ID, 0xffff);
  ASSERT_EQ(m.Answer.size(), 1u) << m.String();
  EXPECT_EQ(m.Answer[0]->Header().Name, "beta.local.");
}

// With TTL 4 the refresh period is one second: two announcements of the
// host come within a few seconds, both carrying the new TTL.
TEST_F(MDNSTest, ShortTTLRefreshesEverySecond) {
  auto a = New("alpha");
  ASSERT_TRUE(a);
  a->SetOutgoingTTL(0);  // changes nothing
  a->SetOutgoingTTL(4);
  Sniffer sniff(port);
  base::Time first;
  for (int i = 0; i < 2; ++i) {
    dns::Msg m = sniff.ResponseAbout("alpha.local.");
    ASSERT_NE(m.ID, 0xffff);
    EXPECT_EQ(m.Answer[0]->Header().Ttl, 4u);
    if (i == 0) first = base::Now();
  }
  EXPECT_LT(base::Now().Sub(first), base::Second * 3);
}

// A datagram longer than the receive buffer is decoded from its first 2048
// bytes: records past the cut are lost, the rest is read.
TEST_F(MDNSTest, LongDatagramIsReadFromItsStart) {
  auto b = New("beta");
  ASSERT_TRUE(b);
  dns::Msg m;
  m.Response = true;
  auto a = std::make_shared<dns::RR_A>();
  a->Hdr = dns::RR_Header("far.local.", dns::kTypeA, 1, 120);
  a->A = 0x0A000001;
  m.Answer.push_back(a);
  auto bytes = m.Pack();
  ASSERT_TRUE(bytes);
  std::vector<uint8_t> big = *bytes;
  big.resize(2100, 0xAB);  // trailing bytes past the cut
  GroupSocket sender(port);
  ASSERT_TRUE(sender.ok() && sender.Send(big));
  auto rrs = b->ResolveRR("far", dns::kTypeA);
  ASSERT_EQ(rrs.size(), 1u);
  EXPECT_EQ(dynamic_cast<dns::RR_A*>(rrs[0].get())->A, 0x0A000001u);
}

// Sends a response carrying rrs as its answers, as another machine would.
void SendResponse(GroupSocket& peer, std::vector<std::shared_ptr<dns::RR>> rrs) {
  dns::Msg m;
  m.Response = true;
  m.Answer = std::move(rrs);
  auto bytes = m.Pack();
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(peer.Send(*bytes));
}

// Another machine claiming our host name is ignored whole: none of the
// records of its response is cached.
TEST_F(MDNSTest, ResponseClaimingOurNameIsDropped) {
  auto a = New("alpha");
  ASSERT_TRUE(a);
  GroupSocket peer(port);
  ASSERT_TRUE(peer.ok());
  auto ptr = std::make_shared<dns::RR_PTR>();
  ptr->Hdr = dns::RR_Header("_fax._tcp.local.", dns::kTypePTR, 1, 120);
  ptr->Ptr = "intruder._fax._tcp.local.";
  IP far;
  IP::Parse("192.0.2.7", &far);
  SendResponse(peer, {NewAddressRR("alpha.local.", kClassFlushIN, 120, far), ptr});
  // Handled in order: once this one is cached, the first was handled too.
  IP other;
  IP::Parse("192.0.2.8", &other);
  SendResponse(peer, {NewAddressRR("other.local.", kClassFlushIN, 120, other)});
  ASSERT_EQ(a->ResolveRR("other", dns::kTypeA).size(), 1u);

  EXPECT_THAT(a->ServiceMemberDiscovery("fax"), IsEmpty());
  for (auto& rr : a->ResolveRR("alpha", dns::kTypeA)) {
    EXPECT_EQ(IP::V4(dynamic_cast<dns::RR_A*>(rr.get())->A).String(), "127.0.0.1");
  }
}

// A member with an SRV record but no TXT record is asked for its TXT record
// alone, and an answer that comes before the next pass completes it.
TEST_F(MDNSTest, DiscoveryAsksForWhatIsMissing) {
  auto b = New("beta");
  ASSERT_TRUE(b);
  GroupSocket peer(port);
  ASSERT_TRUE(peer.ok());
  auto ptr = std::make_shared<dns::RR_PTR>();
  ptr->Hdr = dns::RR_Header("_fax._tcp.local.", dns::kTypePTR, 1, 120);
  ptr->Ptr = "lone._fax._tcp.local.";
  auto srv = std::make_shared<dns::RR_SRV>();
  srv->Hdr = dns::RR_Header("lone._fax._tcp.local.", dns::kTypeSRV, kClassFlushIN, 120);
  srv->Port = 9;
  srv->Target = "lone.local.";
  SendResponse(peer, {ptr, srv});
  // Both records came in one datagram: once the SRV record is cached, so is
  // the PTR record.
  ASSERT_EQ(b->ResolveRR("lone._fax._tcp.local.", dns::kTypeSRV).size(), 1u);
  ASSERT_THAT(b->ServiceMemberDiscovery("fax"), ElementsAre("lone._fax._tcp.local."));

  auto txt = std::make_shared<dns::RR_TXT>();
  txt->Hdr = dns::RR_Header("lone._fax._tcp.local.", dns::kTypeTXT, kClassFlushIN, 120);
  txt->Txt = {"res=fine"};
  std::vector<ServiceInstance> found;
  base::Task t = base::Go("discover", [&] {
    found = b->ServiceDiscovery("fax");
    // Tells the answering loop below that discovery is over.
    GroupSocket done(port);
    dns::Msg m;
    m.Response = true;
    m.Answer.push_back(txt);
    m.ID = 0xd0;
    auto bytes = m.Pack();
    done.Send(*bytes);
  });
  // The peer answers every question for the TXT record (a slow machine may
  // ask again before the answer is in) until discovery is over.
  int questions = 0;
  for (;;) {
    std::vector<uint8_t> d = peer.Recv(10000);
    if (d.empty()) {
      ADD_FAILURE() << "discovery never ended";
      break;
    }
    dns::Msg m;
    if (!m.Unpack(d)) continue;
    if (m.Response && m.ID == 0xd0) break;
    // Passes over the SRV question the resolution above may have sent.
    if (m.Response || m.Question[0].Qtype == dns::kTypeSRV) continue;
    ++questions;
    EXPECT_EQ(m.Question.size(), 1u);
    EXPECT_EQ(m.Question[0].Name, "lone._fax._tcp.local.");
    EXPECT_EQ(m.Question[0].Qtype, dns::kTypeTXT);
    SendResponse(peer, {txt});
  }
  EXPECT_GE(questions, 1);
  t.Join();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Name, "lone");
  EXPECT_THAT(txtOf(found[0]), ElementsAre("res=fine"));
}

TEST(DeepEqualTest, ComparesRecordsNotNamesOrOrder) {
  auto txt = [](std::vector<std::string> s) {
    auto t = std::make_shared<dns::RR_TXT>();
    t->Txt = std::move(s);
    return t;
  };
  auto srv = [](std::string target, uint16_t port, uint16_t weight = 0) {
    auto r = std::make_shared<dns::RR_SRV>();
    r->Target = std::move(target);
    r->Port = port;
    r->Weight = weight;
    r->Hdr.Ttl = port;  // TTLs are not compared
    return r;
  };
  ServiceInstance base{"a", {srv("h.local.", 1), srv("g.local.", 2)}, {txt({"x=1"})}};
  struct {
    const char* what;
    ServiceInstance other;
    bool equal;
  } cases[] = {
      {"other name and order",
       {"b", {srv("g.local.", 2), srv("h.local.", 1)}, {txt({"x=1"})}},
       true},
      {"other TXT", {"a", base.SrvRRs, {txt({"x=2"})}}, false},
      {"TXT strings split otherwise", {"a", base.SrvRRs, {txt({"x=", "1"})}}, false},
      {"one SRV fewer", {"a", {srv("h.local.", 1)}, base.TxtRRs}, false},
      {"other port", {"a", {srv("h.local.", 9), srv("g.local.", 2)}, base.TxtRRs}, false},
      {"other weight", {"a", {srv("h.local.", 1, 5), srv("g.local.", 2)}, base.TxtRRs}, false},
      {"removal", {"a", {}, {}}, false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(deepEqual(base, c.other), c.equal) << c.what;
  }
}

int countFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

TEST_F(MDNSTest, StopEndsEverythingAtOnce) {
  int fdsBefore = countFds();
  int64_t tasksBefore = base::LiveTasks();
  auto a = New("alpha");
  ASSERT_TRUE(a);
  auto [updates, stop] = a->ServiceMemberWatch("printer");
  ASSERT_TRUE(a->AddService("printer", "", 631, {}).ok());
  a->Stop();
  while (updates.Recv()) {
  }  // the watch closes without its stop function

  base::Time start = base::Now();
  EXPECT_EQ(a->AddService("printer", "", 631, {}).ToString(), "mdns: responder stopped");
  EXPECT_FALSE(a->RemoveService("printer", "", 631, {}).ok());
  a->SetOutgoingTTL(4);
  EXPECT_THAT(a->ResolveRR("alpha", dns::kTypeA), IsEmpty());
  EXPECT_TRUE(a->ResolveAddress("alpha").first.empty());
  EXPECT_THAT(a->ServiceDiscovery("printer"), IsEmpty());
  EXPECT_THAT(a->ServiceMemberDiscovery("printer"), IsEmpty());
  EXPECT_FALSE(a->ScanInterfaces().ok());
  auto [late, lateStop] = a->ServiceMemberWatch("printer");
  EXPECT_FALSE(late.Recv());
  lateStop();
  a->Stop();
  stop();
  EXPECT_LT(base::Now().Sub(start), base::Millisecond * 100);

  EXPECT_EQ(countFds(), fdsBefore);
  EXPECT_EQ(base::LiveTasks(), tasksBefore);
}

// Three 400-byte answer messages fill a datagram (1176 bytes; a fourth
// would pass 1460), so ten go out as four datagrams; a plain socket of
// another program counts them.
TEST_F(MDNSTest, TenAnswersShareFourDatagrams) {
  auto a = New("alpha");
  ASSERT_TRUE(a);
  // 12 header + 55 PTR + 35+248 TXT + 50 SRV = 400 bytes; port 0: no addresses.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(a->AddService("printer", "h" + std::to_string(i), 0, {std::string(248, 't')}).ok());
  }
  a->SetOutgoingTTL(0);  // taken once the last announcement went out

  std::string script = R"PY(
import socket, struct, sys
port, ifindex = int(sys.argv[1]), int(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('', port))
mreq = socket.inet_aton('224.0.0.251') + struct.pack('@ii', 0, ifindex)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, mreq)
s.setsockopt(socket.IPPROTO_IP, 49, 0)
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
s.settimeout(10)
q = struct.pack('>6H', 0, 0, 1, 0, 0, 0) + b'\x08_printer\x04_tcp\x05local\x00' + struct.pack('>2H', 12, 1)
s.sendto(q, ('224.0.0.251', port))
total, counts = 0, []
while total < 30:
    d = s.recv(4096)
    bits, an = struct.unpack('>H', d[2:4])[0], struct.unpack('>H', d[6:8])[0]
    if bits & 0x8000 == 0:
        continue
    counts.append((an, len(d)))
    total += an
print(' '.join('%d/%d' % c for c in counts))
)PY";
  base::testing::ChildResult r = base::testing::RunChild(
      "/usr/bin/python3", {"-c", script, std::to_string(port), std::to_string(LoIndex())});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "9/1176 9/1176 9/1176 3/400\n");
}

TEST(NamingTest, Rules) {
  EXPECT_EQ(hostDomain("alpha"), "alpha.local.");
  EXPECT_EQ(hostDomain("alpha.local."), "alpha.local.");
  EXPECT_EQ(serviceDomain("printer"), "_printer._tcp.local.");
  EXPECT_EQ(instanceDomain("alpha", "printer"), "alpha._printer._tcp.local.");
  EXPECT_EQ(serviceFQDNFromInstanceFQDN("alpha._printer._tcp.local."), "_printer._tcp.local.");
  EXPECT_EQ(serviceFQDNFromInstanceFQDN("alpha"), "");
  EXPECT_EQ(losecolons("02:42:ac:11:00:02"), "0242ac110002");
  IP a, b;
  IP::Parse("10.0.0.1", &a);
  IP::Parse("10.0.0.2", &b);
  EXPECT_TRUE(equalAddresses({{a, 8}, {a, 8}}, {{a, 8}, {b, 8}}));
  EXPECT_FALSE(equalAddresses({{a, 8}}, {{a, 8}, {b, 8}}));
  EXPECT_FALSE(equalAddresses({{b, 8}}, {{a, 8}}));
}

}  // namespace
}  // namespace mdnssd
