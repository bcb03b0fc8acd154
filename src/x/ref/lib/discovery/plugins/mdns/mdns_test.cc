// The plugin over a stub responder (what it asks of the responder, and its
// failures), and over real responders in loopback mode on a port of the
// test's own.
#include "x/ref/lib/discovery/plugins/mdns/mdns.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/go.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "mdnssd/dns/msg.h"
#include "mdnssd/mdns_testutil.h"
#include "x/ref/lib/discovery/discovery.h"
#include "x/ref/lib/discovery/discovery_testutil.h"
#include "x/ref/lib/discovery/netns_testutil.h"
#include "x/ref/lib/discovery/plugins/mdns/encoding.h"
#include "y42/context/context.h"

namespace x::ref::lib::discovery::plugins::mdns {
namespace {

namespace context = ::y42::context;
using ::testing::ElementsAre;

// Records what the plugin asks; AddService number failAt (from 1) fails.
class stubResponder : public internal::Responder {
 public:
  explicit stubResponder(int failAt = 0) : failAt_(failAt) {}

  base::Error AddService(const std::string& service, const std::string& host, uint16_t,
                         std::vector<std::string>) override {
    base::MutexLock l(&mu_);
    note("add " + service + " " + host);
    if (++adds_ == failAt_) return base::NewError("announce failed");
    return {};
  }
  base::Error RemoveService(const std::string& service, const std::string& host, uint16_t,
                            std::vector<std::string>) override {
    base::MutexLock l(&mu_);
    note("remove " + service + " " + host);
    return {};
  }
  void SubscribeToService(const std::string& service) override {
    base::MutexLock l(&mu_);
    note("subscribe " + service);
  }
  void UnsubscribeFromService(const std::string& service) override {
    base::MutexLock l(&mu_);
    note("unsubscribe " + service);
  }
  std::pair<base::Chan<mdnssd::ServiceInstance>, std::function<void()>> ServiceMemberWatch(
      const std::string& service) override {
    {
      base::MutexLock l(&mu_);
      note("watch " + service);
    }
    base::Chan<mdnssd::ServiceInstance> ch(20);
    return {ch, [ch] { ch.Close(); }};
  }
  base::Result<std::string> ScanInterfaces() override { return std::string(); }
  void Stop() override {
    base::MutexLock l(&mu_);
    note("stop");
  }

  std::vector<std::string> Calls() {
    base::MutexLock l(&mu_);
    return calls_;
  }
  void WaitForCalls(size_t n) {
    base::MutexLock l(&mu_);
    while (calls_.size() < n) cv_.Wait(&mu_);
  }

 private:
  void note(std::string c) REQUIRES(mu_) {
    calls_.push_back(std::move(c));
    cv_.SignalAll();
  }
  const int failAt_;
  base::Mutex mu_;
  base::CondVar cv_;
  int adds_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> calls_ GUARDED_BY(mu_);
};

AdInfo makeAd(uint8_t n, const std::string& interfaceName) {
  AdInfo a;
  a.Ad.Id[0] = n;
  a.Ad.Id[15] = 7;
  a.Ad.InterfaceName = interfaceName;
  a.Ad.Addresses = {"/addr" + std::to_string(n)};
  a.Ad.Attributes["k"] = "v";
  a.Hash[0] = n;
  a.TimestampNs = n;
  return a;
}

class MdnsPluginTest : public ::testing::Test {
 protected:
  void SetUp() override { std::tie(root, rootCancel) = context::RootContext(); }
  void TearDown() override { rootCancel(); }

  context::Ptr root;
  context::CancelFunc rootCancel;
};

TEST_F(MdnsPluginTest, AdvertiseAnnouncesUnderBothNamesAndWithdrawsBoth) {
  auto stub = std::make_shared<stubResponder>();
  auto p = internal::newWithResponder(root, stub, true);
  auto [ctx, cancel] = context::WithCancel(root);
  base::SignalPtr done = base::NewSignal();
  AdInfo a = makeAd(1, "iface");
  ASSERT_FALSE(p->Advertise(ctx, std::make_shared<const AdInfo>(a), [done] { done->Close(); }));
  EXPECT_FALSE(done->Closed());
  cancel();
  done->Wait();
  const std::string svc = interfaceNameToServiceName("iface"), host = encodeAdId(a.Ad.Id);
  EXPECT_THAT(stub->Calls(), ElementsAre("add " + svc + " " + host, "add y42 " + host,
                                         "remove " + svc + " " + host, "remove y42 " + host));
  p->Close();
  EXPECT_EQ(stub->Calls().back(), "stop");
}

// Refused advertisements leave nothing announced, and are not advertised:
// no done call follows.
TEST_F(MdnsPluginTest, RefusedAdvertisements) {
  const AdInfo a = makeAd(1, "iface");
  const std::string svc = interfaceNameToServiceName("iface"), host = encodeAdId(a.Ad.Id);
  AdInfo huge = makeAd(2, "iface");
  huge.Ad.InterfaceName = std::string(1300, 'i');
  struct Case {
    const char* name;
    int failAt;
    AdInfo ad;
    std::string err;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"too large", 0, huge, "max txt record size exceeded", {}},
      {"interface announcement fails", 1, a, "announce failed", {"add " + svc + " " + host}},
      {"generic announcement fails",
       2,
       a,
       "announce failed",
       {"add " + svc + " " + host, "add y42 " + host, "remove " + svc + " " + host}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stub = std::make_shared<stubResponder>(c.failAt);
    auto p = internal::newWithResponder(root, stub, true);
    bool doneCalled = false;
    base::Error err =
        p->Advertise(root, std::make_shared<const AdInfo>(c.ad), [&] { doneCalled = true; });
    ASSERT_TRUE(err);
    EXPECT_EQ(err.ToString(), c.err);
    EXPECT_FALSE(doneCalled);
    EXPECT_EQ(stub->Calls(), c.calls);
    p->Close();
  }
}

// Scans of one service share one subscription, held while any runs.
TEST_F(MdnsPluginTest, ScansShareASubscription) {
  auto stub = std::make_shared<stubResponder>();
  auto p = internal::newWithResponder(root, stub, true);
  AdInfoQueue out(1);
  auto [c1, cancel1] = context::WithCancel(root);
  auto [c2, cancel2] = context::WithCancel(root);
  auto [c3, cancel3] = context::WithCancel(root);
  base::SignalPtr d1 = base::NewSignal(), d2 = base::NewSignal(), d3 = base::NewSignal();
  ASSERT_FALSE(p->Scan(c1, "iface", out, [d1] { d1->Close(); }));
  stub->WaitForCalls(2);
  ASSERT_FALSE(p->Scan(c2, "iface", out, [d2] { d2->Close(); }));
  stub->WaitForCalls(3);
  ASSERT_FALSE(p->Scan(c3, "", out, [d3] { d3->Close(); }));
  stub->WaitForCalls(5);
  cancel1();
  d1->Wait();
  cancel3();
  d3->Wait();
  cancel2();
  d2->Wait();
  const std::string svc = interfaceNameToServiceName("iface");
  EXPECT_THAT(stub->Calls(),
              ElementsAre("subscribe " + svc, "watch " + svc, "watch " + svc, "subscribe y42",
                          "watch y42", "unsubscribe y42", "unsubscribe " + svc));
  p->Close();
}

// Threads of this process named like the responder's and the plugin's
// joined tasks (a watch's detached task ends by itself once the responder
// has stopped).
int responderThreads() {
  return testing::ThreadsNamed({"mdns-main", "mdns-recv", "mdns-scan", "mdns-netconfig"});
}

// Two plugins on lo and a port of the test's own: one finds the other's
// advertisement, then loses it; closing leaves no socket and no responder
// thread.
TEST_F(MdnsPluginTest, LoopbackPluginsFindEachOther) {
  const uint16_t port = mdnssd::FreeUDPPort();
  ASSERT_EQ(responderThreads(), 0);
  {
    auto a = newWithLoopback(root, "alpha", port, true);
    ASSERT_TRUE(a.ok()) << a.error().ToString();
    auto b = newWithLoopback(root, "beta", port, true);
    ASSERT_TRUE(b.ok()) << b.error().ToString();
    EXPECT_GT(testing::UDPSocketsOnPort(port), 0);
    EXPECT_GT(responderThreads(), 0);

    auto [scanCtx, scanCancel] = context::WithCancel(root);
    AdInfoQueue out(10);
    base::SignalPtr scanDone = base::NewSignal();
    ASSERT_FALSE((*b)->Scan(scanCtx, "iface", out, [scanDone] { scanDone->Close(); }));

    auto [adCtx, adCancel] = context::WithCancel(root);
    base::SignalPtr adDone = base::NewSignal();
    AdInfo ad = makeAd(3, "iface");
    ad.Ad.Attachments["photo"] = std::string(700, 'p');
    ASSERT_FALSE(
        (*a)->Advertise(adCtx, std::make_shared<const AdInfo>(ad), [adDone] { adDone->Close(); }));
    auto found = out.Recv();
    ASSERT_TRUE(found);
    EXPECT_FALSE((*found)->Lost);
    EXPECT_EQ((*found)->Ad.Id, ad.Ad.Id);
    EXPECT_EQ((*found)->Ad.Addresses, ad.Ad.Addresses);
    EXPECT_EQ((*found)->Ad.Attachments, ad.Ad.Attachments);
    EXPECT_EQ((*found)->Status, AdStatusReady);
    // Where it was heard from, which the scanner takes turns by: an address
    // of this machine (the one the system sends from on lo).
    in6_addr any;
    EXPECT_TRUE(inet_pton(AF_INET, (*found)->HeardFrom.c_str(), &any) == 1 ||
                inet_pton(AF_INET6, (*found)->HeardFrom.c_str(), &any) == 1)
        << "heard from \"" << (*found)->HeardFrom << "\"";

    adCancel();
    adDone->Wait();
    for (;;) {
      auto r = out.Recv();
      ASSERT_TRUE(r);
      if ((*r)->Lost) {
        EXPECT_EQ((*r)->Ad.Id, ad.Ad.Id);
        break;
      }
    }
    scanCancel();
    scanDone->Wait();
    (*a)->Close();
    (*b)->Close();
  }
  EXPECT_EQ(testing::UDPSocketsOnPort(port), 0);
  EXPECT_EQ(responderThreads(), 0);
}

// A plugin whose host name another machine holds retries under the name
// completed with the hardware address, on the group addresses it was
// given. Run in a network namespace of the test's own: a retry on the
// standard port must reach no interface of the host.
TEST_F(MdnsPluginTest, RetryUnderAnotherNameKeepsThePort) {
  if (!base::testing::RunInNamespaces(testing::VethPairInside())) return;
  const uint16_t port = mdnssd::FreeUDPPort();
  auto claimer = std::make_unique<mdnssd::GroupSocket>(port);
  ASSERT_TRUE(claimer->ok());
  // Answers for alpha.local. with an address of no interface here, and
  // waits for the announcement of the name the plugin falls back to.
  base::SignalPtr stop = base::NewSignal(), retried = base::NewSignal();
  base::Task t = base::Go("claimer", [&] {
    while (!stop->Closed()) {
      std::vector<uint8_t> d = claimer->Recv(20);
      mdnssd::dns::Msg m;
      if (d.empty() || !m.Unpack(d)) continue;
      for (const auto& rr : m.Answer) {
        if (m.Response && rr->Header().Name.rfind("alpha(", 0) == 0) retried->Close();
      }
      for (const auto& q : m.Question) {
        if (m.Response || q.Name != "alpha.local.") continue;
        mdnssd::dns::Msg r;
        r.Response = r.Authoritative = true;
        auto a = std::make_shared<mdnssd::dns::RR_A>();
        a->Hdr = mdnssd::dns::RR_Header("alpha.local.", mdnssd::dns::kTypeA, 0x8001, 120);
        a->A = 0x0a090909;  // 10.9.9.9
        r.Answer.push_back(a);
        auto bytes = r.Pack();
        if (bytes) claimer->Send(*bytes);
      }
    }
  });
  auto p = newWithLoopback(root, "alpha", port, true);
  const bool sawRetry = p.ok() && retried->WaitFor(10 * base::Second);
  stop->Close();
  t.Join();
  claimer.reset();
  ASSERT_TRUE(p.ok()) << p.error().ToString();
  EXPECT_TRUE(sawRetry);
  EXPECT_GT(testing::UDPSocketsOnPort(port), 0);
  EXPECT_EQ(testing::UDPSocketsOnPort(5353), 0);
  (*p)->Close();
}

// The discovery instance's shutdown, with an advertisement and a scan
// running, closes the plugin, which stops its responder.
TEST_F(MdnsPluginTest, FactoryShutdownStopsTheResponder) {
  const uint16_t port = mdnssd::FreeUDPPort();
  ASSERT_EQ(responderThreads(), 0);
  {
    discovery::testing::LoopbackEnv env;
    auto p = newWithLoopback(env.ctx(), "gamma", port, true);
    ASSERT_TRUE(p.ok()) << p.error().ToString();
    auto f = NewFactory(env.ctx(), {*p});
    ASSERT_TRUE(f.ok()) << f.error().ToString();
    auto d = (*f)->New(env.ctx());
    ASSERT_TRUE(d.ok());
    ::y42::discovery::Advertisement ad;
    ad.InterfaceName = "iface";
    ad.Addresses = {"/127.0.0.1:9"};
    auto done = (*d)->Advertise(env.ctx(), &ad, {});
    ASSERT_TRUE(done.ok()) << done.error().ToString();
    auto updates = (*d)->Scan(env.ctx(), "");
    ASSERT_TRUE(updates.ok()) << updates.error().ToString();
    EXPECT_GT(testing::UDPSocketsOnPort(port), 0);

    (*f)->Shutdown();
    EXPECT_TRUE((*done)->Closed());
    while (updates->Recv()) {
    }
    EXPECT_EQ(testing::UDPSocketsOnPort(port), 0);
    EXPECT_EQ(responderThreads(), 0);
  }
}

}  // namespace
}  // namespace x::ref::lib::discovery::plugins::mdns
