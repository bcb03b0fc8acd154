// The plugin over the in-process test medium: an advertising plugin and a
// scanning plugin meet as they would over a radio.
#include "x/ref/lib/discovery/plugins/ble/ble.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/signal.h"
#include "x/ref/lib/discovery/plugins/ble/driver_testutil.h"
#include "x/ref/lib/discovery/plugins/ble/encoding.h"
#include "x/ref/lib/stats/func.h"
#include "x/ref/lib/stats/stats.h"
#include "y42/context/context.h"

namespace x::ref::lib::discovery::plugins::ble {
namespace {

namespace context = ::y42::context;
using ::testing::ElementsAre;

AdInfo makeAd(uint8_t n, const std::string& interfaceName, int64_t ts = 1) {
  AdInfo a;
  a.Ad.Id[0] = n;
  a.Ad.Id[15] = 1;
  a.Ad.InterfaceName = interfaceName;
  a.Ad.Addresses = {"/addr" + std::to_string(n)};
  a.Hash[0] = n;
  a.Hash[1] = static_cast<uint8_t>(ts);
  a.TimestampNs = ts;
  return a;
}

// One advertisement: its context and a signal closed by its done function.
struct running {
  context::Ptr ctx;
  context::CancelFunc cancel;
  base::SignalPtr done = base::NewSignal();
  DoneFunc doneFn() {
    return [d = done] { d->Close(); };
  }
};

class BlePluginTest : public ::testing::Test {
 protected:
  void SetUp() override { std::tie(root, rootCancel) = context::RootContext(); }
  void TearDown() override { rootCancel(); }

  std::shared_ptr<TestDriver> driver() { return air->NewDriver(); }
  std::shared_ptr<Plugin> plugin(std::shared_ptr<TestDriver> d, base::Clock* clock = nullptr) {
    return internal::newWithDriver(root, std::move(d), 90 * base::Second, clock);
  }
  running start() {
    running r;
    std::tie(r.ctx, r.cancel) = context::WithCancel(root);
    return r;
  }
  base::Error advertise(Plugin& p, running& r, const AdInfo& a) {
    return p.Advertise(r.ctx, std::make_shared<const AdInfo>(a), r.doneFn());
  }

  std::shared_ptr<TestAir> air = std::make_shared<TestAir>();
  context::Ptr root;
  context::CancelFunc rootCancel;
};

// Each change withdraws the service under one UUID and publishes it under
// the other; the record outlives its last advertisement, so the next one
// continues the alternation.
TEST_F(BlePluginTest, UuidToggledAtEachChange) {
  auto d = driver();
  auto p = plugin(d);
  const std::string u = newServiceUuid("iface").String();
  const std::string t = toggledUuid(newServiceUuid("iface")).String();
  running a = start(), b = start(), c = start();
  ASSERT_FALSE(advertise(*p, a, makeAd(1, "iface")));
  ASSERT_FALSE(advertise(*p, b, makeAd(2, "iface")));
  b.cancel();
  b.done->Wait();
  a.cancel();
  a.done->Wait();
  ASSERT_FALSE(advertise(*p, c, makeAd(3, "iface")));
  EXPECT_THAT(d->Calls(), ElementsAre("add " + u, "remove " + u, "add " + t, "remove " + t,
                                      "add " + u, "remove " + u, "remove " + u, "add " + t));
  // What is published holds exactly the live advertisement.
  auto services = d->Services();
  ASSERT_EQ(services.size(), 1u);
  auto encoded = unpackFromCharacteristics(services[t]);
  ASSERT_EQ(encoded.size(), 1u);
  EXPECT_EQ((*decodeAdInfo(encoded[0]))->Ad.Id, makeAd(3, "iface").Ad.Id);
  c.cancel();
  c.done->Wait();
  p->Close();
}

TEST_F(BlePluginTest, SeventeenthAdvertisementRefused) {
  auto d = driver();
  auto p = plugin(d);
  std::vector<running> rs(17);
  for (int i = 0; i < 17; ++i) rs[i] = start();
  for (int i = 0; i < 16; ++i) ASSERT_FALSE(advertise(*p, rs[i], makeAd(i + 1, "iface"))) << i;
  base::Error err = advertise(*p, rs[16], makeAd(17, "iface"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.ToString(), "too many advertisements per interface: 16 > 16");
  // Not advertised: no done call follows.
  EXPECT_FALSE(rs[16].done->Closed());
  // Another interface has a service of its own.
  running other = start();
  EXPECT_FALSE(advertise(*p, other, makeAd(18, "other")));
  for (auto& r : rs) r.cancel();
  other.cancel();
  for (int i = 0; i < 16; ++i) rs[i].done->Wait();
  other.done->Wait();
  p->Close();
}

// An advertisement whose publication failed is not advertised: the next
// change must not publish it.
TEST_F(BlePluginTest, FailedPublicationLeavesTheRecord) {
  auto d = driver();
  auto p = plugin(d);
  running a = start(), b = start();
  d->FailNextAddService(base::NewError("radio busy"));
  base::Error err = advertise(*p, a, makeAd(1, "iface"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.ToString(), "radio busy");
  EXPECT_FALSE(a.done->Closed());
  ASSERT_FALSE(advertise(*p, b, makeAd(2, "iface")));
  auto services = d->Services();
  ASSERT_EQ(services.size(), 1u);
  auto encoded = unpackFromCharacteristics(services.begin()->second);
  ASSERT_EQ(encoded.size(), 1u);
  EXPECT_EQ((*decodeAdInfo(encoded[0]))->Ad.Id, makeAd(2, "iface").Ad.Id);
  b.cancel();
  b.done->Wait();
  p->Close();
}

// Found, a repeated sighting with the same hash not forwarded again, and
// lost once the time-to-live has passed without a sighting.
TEST_F(BlePluginTest, FoundThenLostAfterTheTTL) {
  base::FakeClock clock;
  auto adv = plugin(driver());
  auto scanDriver = driver();
  auto sc = plugin(scanDriver, &clock);

  running scan = start();
  AdInfoQueue out(10);
  ASSERT_FALSE(sc->Scan(scan.ctx, "iface", out, scan.doneFn()));
  running a = start(), b = start();
  ASSERT_FALSE(advertise(*adv, a, makeAd(1, "iface")));
  auto found = out.Recv();
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->Ad.Id, makeAd(1, "iface").Ad.Id);
  EXPECT_EQ((*found)->Ad.Addresses, makeAd(1, "iface").Ad.Addresses);
  EXPECT_FALSE((*found)->Lost);

  // The service is republished with both: the first is not reported again.
  ASSERT_FALSE(advertise(*adv, b, makeAd(2, "iface")));
  auto second = out.Recv();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->Ad.Id, makeAd(2, "iface").Ad.Id);

  a.cancel();
  b.cancel();
  a.done->Wait();
  b.done->Wait();
  // The last republication is seen before the clock moves.
  scanDriver->WaitIdle();
  // Half the time-to-live: the scan restarts, nothing has expired yet.
  clock.WaitForTimers(1);
  clock.Advance(45 * base::Second);
  clock.WaitForTimers(1);  // restarted and armed again
  EXPECT_FALSE(out.TryRecv());
  clock.Advance(45 * base::Second);
  std::vector<::y42::discovery::AdId> lost;
  for (int i = 0; i < 2; ++i) {
    auto r = out.Recv();
    ASSERT_TRUE(r);
    EXPECT_TRUE((*r)->Lost);
    lost.push_back((*r)->Ad.Id);
  }
  std::sort(lost.begin(), lost.end());
  EXPECT_THAT(lost, ElementsAre(makeAd(1, "iface").Ad.Id, makeAd(2, "iface").Ad.Id));

  scan.cancel();
  scan.done->Wait();
  sc->Close();
  adv->Close();
}

// A scan of every interface asks the driver for everything; listeners added
// while the scan loop is busy cost one restart between them.
TEST_F(BlePluginTest, ScanFiltersAndCoalescedRescans) {
  base::FakeClock clock;
  auto d = driver();
  auto p = plugin(d, &clock);
  auto uuids = [](const std::string& name) {
    Uuid u = newServiceUuid(name);
    return u.String() + " " + toggledUuid(u).String();
  };
  d->HoldScans(true);
  running s1 = start();
  AdInfoQueue out(10);
  ASSERT_FALSE(p->Scan(s1.ctx, "a", out, s1.doneFn()));
  d->WaitForCalls(1);  // the loop now waits in the driver
  std::vector<running> more(3);
  const char* names[] = {"b", "c", "d"};
  for (int i = 0; i < 3; ++i) {
    more[i] = start();
    ASSERT_FALSE(p->Scan(more[i].ctx, names[i], out, more[i].doneFn()));
  }
  d->HoldScans(false);
  d->WaitForCalls(3);
  // Once the loop has armed its refresh it is idle: no notice is left.
  clock.WaitForTimers(1);
  d->Mark("mark");
  clock.Advance(45 * base::Second);
  d->WaitForCalls(6);
  std::string all = "scan";
  std::vector<std::string> sorted = {uuids("a"), uuids("b"), uuids("c"), uuids("d")};
  auto calls = d->Calls();
  EXPECT_EQ(calls[0], "scan " + uuids("a"));
  EXPECT_EQ(calls[1], "stop");
  EXPECT_EQ(calls[3], "mark");
  EXPECT_EQ(calls[4], "stop");
  EXPECT_EQ(calls[2], calls[5]);
  for (const auto& u : sorted) EXPECT_NE(calls[2].find(u), std::string::npos) << u;

  // A listener of every interface: the driver gets no UUID list.
  running all_ = start();
  ASSERT_FALSE(p->Scan(all_.ctx, "", out, all_.doneFn()));
  d->WaitForCalls(8);
  EXPECT_EQ(d->Calls()[7], "scan");

  for (auto* r : {&s1, &more[0], &more[1], &more[2], &all_}) {
    r->cancel();
    r->done->Wait();
  }
  p->Close();
}

// The built-in driver publishes and finds nothing, and says so.
TEST_F(BlePluginTest, BuiltInDriver) {
  auto p = New(root, "host");
  ASSERT_TRUE(p.ok()) << p.error().ToString();
  running a = start(), s = start();
  EXPECT_FALSE(advertise(**p, a, makeAd(1, "iface")));
  AdInfoQueue out(1);
  ASSERT_FALSE((*p)->Scan(s.ctx, "iface", out, s.doneFn()));
  s.cancel();
  s.done->Wait();
  EXPECT_FALSE(out.TryRecv());
  a.cancel();
  a.done->Wait();

  std::vector<std::string> values;
  for (auto it = stats::Glob("discovery/ble/driver", "*", base::Time(), false); it.Advance();) {
    auto v = stats::internal::ValueNowForTest("discovery/ble/driver/" + it.Value().Key);
    if (const std::string* s = v.ok() ? v->Get<std::string>() : nullptr) values.push_back(*s);
  }
  EXPECT_THAT(values, ::testing::Contains("BLE not available"));
  (*p)->Close();
}

}  // namespace
}  // namespace x::ref::lib::discovery::plugins::ble
