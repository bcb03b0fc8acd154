// The discovery instance end to end, in one process: instances joined by
// the in-memory plugin, their directories served over RPC on 127.0.0.1.

#include "x/ref/lib/discovery/discovery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/fatal.h"
#include "base/fmt.h"
#include "base/go.h"
#include "mdnssd/mdns_testutil.h"
#include "x/ref/lib/discovery/directory.h"
#include "x/ref/lib/discovery/discovery_testutil.h"
#include "x/ref/lib/discovery/memory_plugin_testutil.h"
#include "x/ref/lib/discovery/plugins/ble/ble.h"
#include "x/ref/lib/discovery/plugins/ble/driver_testutil.h"
#include "x/ref/lib/discovery/plugins/mdns/mdns.h"
#include "x/ref/lib/discovery/scan.h"
#include "x/ref/lib/discovery/trigger.h"
#include "x/ref/lib/discovery/validate.h"
#include "x/ref/runtime/internal/rpc/server.h"
#include "y42/namespace/namespace.h"
#include "y42/naming/endpoint.h"
#include "y42/naming/errors.h"
#include "y42/naming/naming.h"
#include "y42/rpc/reflect.h"
#include "y42/runtime.h"
#include "y42/security/authorizer.h"
#include "y42/yerror/yerror.h"

namespace x::ref::lib::discovery {
namespace {

namespace context = ::y42::context;
namespace yerror = ::y42::yerror;
using internal::idiscovery;
using internal::sdFactory;
using internal::sdiscovery;
using testing::Bus;
using testing::FiresWithin;
using testing::LoopbackEnv;
using testing::MemoryPlugin;
using testing::RecvWithin;

ydisc::Advertisement makeAd(std::string iface, std::vector<std::string> addrs = {"/h:1"}) {
  ydisc::Advertisement ad;
  ad.InterfaceName = std::move(iface);
  ad.Addresses = std::move(addrs);
  return ad;
}

class DiscoveryTest : public ::testing::Test {
 protected:
  struct instance {
    std::shared_ptr<MemoryPlugin> plugin;
    std::shared_ptr<Factory> factory;
    std::shared_ptr<idiscovery> d() const {
      return std::static_pointer_cast<sdFactory>(factory)->instance();
    }
    std::shared_ptr<ydisc::T> session() const { return factory->New(nullptr).value(); }
  };

  ~DiscoveryTest() override {
    for (auto& i : instances_) i.factory->Shutdown();
  }

  instance newInstance() {
    auto p = std::make_shared<MemoryPlugin>(bus_);
    base::Result<std::shared_ptr<Factory>> f = NewFactory(env_.ctx(), {p});
    EXPECT_TRUE(f.ok()) << f.error().ToString();
    instances_.push_back({p, *f});
    return instances_.back();
  }

  // A context for one advertisement or scan, cancelled with the test.
  std::pair<context::Ptr, context::CancelFunc> child() {
    auto c = context::WithCancel(env_.ctx());
    return c;
  }

  base::Chan<ydisc::UpdatePtr> scan(const std::shared_ptr<ydisc::T>& d, const std::string& q = "") {
    auto s = d->Scan(child().first, q);
    EXPECT_TRUE(s.ok()) << s.error().ToString();
    return s.ok() ? *s : base::Chan<ydisc::UpdatePtr>::Nil();
  }

  // The next update, which must come.
  ydisc::UpdatePtr next(const base::Chan<ydisc::UpdatePtr>& ch) {
    bool late = false;
    std::optional<ydisc::UpdatePtr> u = RecvWithin(ch, &late);
    EXPECT_FALSE(late) << "no update came";
    EXPECT_TRUE(u.has_value()) << "the updates closed";
    return u ? *u : nullptr;
  }

  LoopbackEnv env_;
  std::shared_ptr<Bus> bus_ = std::make_shared<Bus>();
  std::vector<instance> instances_;
};

TEST_F(DiscoveryTest, SessionsAreNumberedFromOne) {
  instance i = newInstance();
  for (uint64_t want : {1u, 2u, 3u}) {
    auto s = std::dynamic_pointer_cast<sdiscovery>(i.session());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->session(), want);
  }
  base::Result<std::shared_ptr<Factory>> none = NewFactory(env_.ctx(), {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(yerror::IDOf(none.error()), ErrNoDiscoveryPlugin.ID);
}

// A session never sees its own advertisement; another session of the same
// instance, and another instance, do.
TEST_F(DiscoveryTest, SessionSeesOthersButNotItsOwn) {
  instance a = newInstance();
  instance b = newInstance();
  auto s1 = a.session();
  auto s2 = a.session();
  ydisc::Advertisement ad1 = makeAd("if/one");
  ASSERT_TRUE(s1->Advertise(child().first, &ad1, {}).ok());
  auto u1 = scan(s1);
  auto u2 = scan(s2);
  auto ub = scan(b.session());
  ydisc::UpdatePtr got = next(u2);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Id(), ad1.Id);
  EXPECT_FALSE(got->IsLost());
  got = next(ub);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Id(), ad1.Id);

  // s1's scan meets ad1 first on the medium and must skip it: the first
  // thing it reports is s2's advertisement.
  ydisc::Advertisement ad2 = makeAd("if/two");
  ASSERT_TRUE(s2->Advertise(child().first, &ad2, {}).ok());
  got = next(u1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Id(), ad2.Id);
  EXPECT_EQ(got->InterfaceName(), "if/two");
}

// A changed advertisement comes as the old version lost then the new one
// found; a late older version is ignored; a lost notice reports the last
// version seen, lost.
TEST_F(DiscoveryTest, FoundChangedOlderIgnoredLost) {
  instance a = newInstance();
  auto updates = scan(a.session());
  ASSERT_EQ(RecvWithin(a.plugin->scanned).value_or("?"), "");

  auto version = [](int64_t ts, std::string attr, bool lost = false) {
    AdInfo info;
    info.Ad = makeAd("if/x");
    info.Ad.Id[0] = 7;
    info.Ad.Attributes["v"] = attr;
    info.Hash[0] = static_cast<uint8_t>(attr[0]);
    info.TimestampNs = ts;
    info.Lost = lost;
    return info;
  };
  AdInfo sentinel = version(1, "s");
  sentinel.Ad.Id[0] = 9;

  a.plugin->Inject(version(10, "a"));
  ydisc::UpdatePtr u = next(updates);
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->IsLost());
  EXPECT_EQ(u->Attribute("v"), "a");

  a.plugin->Inject(version(10, "a"));  // a repeat: nothing
  a.plugin->Inject(version(20, "b"));
  u = next(updates);
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->IsLost());
  EXPECT_EQ(u->Attribute("v"), "a");
  u = next(updates);
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->IsLost());
  EXPECT_EQ(u->Attribute("v"), "b");

  a.plugin->Inject(version(15, "c"));  // older than what was seen: ignored
  a.plugin->Inject(sentinel);
  u = next(updates);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Id(), sentinel.Ad.Id);

  a.plugin->Inject(version(0, "", /*lost=*/true));
  u = next(updates);
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->IsLost());
  EXPECT_EQ(u->Attribute("v"), "b");
  EXPECT_EQ(u->Id(), version(0, "").Ad.Id);
}

// A burst queued while nobody reads: the scan takes it in runs, and each
// advertisement's updates still come in order, with the same filtering as
// one at a time (repeats, older versions, unknown losses and the session's
// own advertisement give nothing), and none is lost while the queues are
// full.
TEST_F(DiscoveryTest, BurstKeepsEachAdvertisementsOrder) {
  constexpr int kIds = 40;
  instance a = newInstance();
  auto s = a.session();
  ydisc::Advertisement own = makeAd("if/own");
  ASSERT_TRUE(s->Advertise(child().first, &own, {}).ok());
  auto updates = scan(s);
  ASSERT_EQ(RecvWithin(a.plugin->scanned).value_or("?"), "");

  auto info = [](int id, int64_t ts, char attr, bool lost = false) {
    AdInfo i;
    i.Ad = makeAd("if/x");
    i.Ad.Id[0] = static_cast<uint8_t>(id + 1);
    i.Ad.Attributes["v"] = std::string(1, attr);
    i.Hash[0] = static_cast<uint8_t>(attr);
    i.TimestampNs = ts;
    i.Lost = lost;
    return i;
  };
  struct step {
    int64_t ts;
    char attr;
    bool lost;
    std::vector<std::pair<bool, char>> want;  // {lost, attribute} per update
  };
  const std::vector<step> steps = {
      {10, 'a', false, {{false, 'a'}}},
      {10, 'a', false, {}},                           // a repeat
      {20, 'b', false, {{true, 'a'}, {false, 'b'}}},  // changed
      {15, 'c', false, {}},                           // older than seen
      {0, 'b', true, {{true, 'b'}}},
      {0, 'b', true, {}},  // lost again: not seen any more
  };
  AdInfo mine = info(0, 1, 'o');
  mine.Ad.Id = own.Id;
  std::vector<std::tuple<int, bool, char>> want;
  for (const step& st : steps) {
    for (int id = 0; id < kIds; ++id) {
      a.plugin->Inject(info(id, st.ts, st.attr, st.lost));
      for (auto [lost, attr] : st.want) want.emplace_back(id, lost, attr);
    }
    a.plugin->Inject(mine);
  }
  for (const auto& [id, lost, attr] : want) {
    ydisc::UpdatePtr u = next(updates);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->Id(), info(id, 0, 'x').Ad.Id);
    EXPECT_EQ(u->IsLost(), lost) << "id " << id << " " << attr;
    EXPECT_EQ(u->Attribute("v"), std::string(1, attr)) << "id " << id;
  }
  // Nothing follows: a sentinel is the next update.
  AdInfo sentinel = info(kIds, 1, 's');
  a.plugin->Inject(sentinel);
  ydisc::UpdatePtr u = next(updates);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Id(), sentinel.Ad.Id);
}

// An advertisement whose context ends is reported lost to scanners.
TEST_F(DiscoveryTest, StoppedAdvertisementIsLost) {
  instance a = newInstance();
  instance b = newInstance();
  auto updates = scan(b.session());
  auto [actx, cancel] = child();
  ydisc::Advertisement ad = makeAd("if/x");
  base::Result<base::SignalPtr> done = a.session()->Advertise(actx, &ad, {});
  ASSERT_TRUE(done.ok());
  ydisc::UpdatePtr u = next(updates);
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->IsLost());
  cancel();
  u = next(updates);
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->IsLost());
  EXPECT_EQ(u->Id(), ad.Id);
  EXPECT_TRUE(FiresWithin(*done));
}

// What the transport did not carry comes from the advertiser's directory,
// over RPC: a not-ready advertisement whole (Lookup), a partial one's
// attachments one by one (GetAttachment).
TEST_F(DiscoveryTest, IncompleteAdvertisementsCompletedFromDirectory) {
  instance a = newInstance();
  instance b = newInstance();
  instance c = newInstance();
  b.plugin->SetDeliver(MemoryPlugin::Deliver::NotReady);
  c.plugin->SetDeliver(MemoryPlugin::Deliver::Partial);
  ydisc::Advertisement ad = makeAd("if/dir", {"/h:2", "/h:1"});
  ad.Attributes["k"] = "v";
  ad.Attachments["a"] = std::string(3000, 'a');
  ad.Attachments["b"] = std::string(2000, 'b');
  ASSERT_TRUE(a.session()->Advertise(child().first, &ad, {}).ok());

  ydisc::UpdatePtr u = next(scan(b.session()));
  ASSERT_TRUE(u);
  ydisc::Advertisement got = u->Advertisement();
  EXPECT_EQ(got.InterfaceName, "if/dir");
  EXPECT_EQ(got.Addresses, ad.Addresses);
  EXPECT_EQ(got.Attributes, ad.Attributes);
  // Lookup carries what fits in its budget: one of the two.
  EXPECT_EQ(got.Attachments.size(), 1u);

  u = next(scan(c.session()));
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->Advertisement().Attachments.empty());
  struct {
    std::string name;
    size_t size;
  } cases[] = {{"a", 3000}, {"b", 2000}, {"missing", 0}};
  for (const auto& tc : cases) {
    base::Chan<ydisc::DataOrError> ch = u->Attachment(env_.ctx(), tc.name);
    std::optional<ydisc::DataOrError> d = RecvWithin(ch);
    ASSERT_TRUE(d.has_value()) << tc.name;
    EXPECT_FALSE(d->Error) << tc.name << ": " << d->Error.ToString();
    EXPECT_EQ(d->Data.size(), tc.size) << tc.name;
    EXPECT_FALSE(RecvWithin(ch).has_value()) << tc.name;
  }
}

TEST_F(DiscoveryTest, InterfaceNameConditionPinsThePluginScan) {
  instance a = newInstance();
  scan(a.session(), "v.InterfaceName = \"x\"");
  EXPECT_EQ(RecvWithin(a.plugin->scanned).value_or("?"), "x");
  scan(a.session(), "");
  EXPECT_EQ(RecvWithin(a.plugin->scanned).value_or("?"), "");
  // A query the matcher refuses starts nothing.
  base::Result<base::Chan<ydisc::UpdatePtr>> bad =
      a.session()->Scan(child().first, "v.Attachments[\"x\"] = \"data\"");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(yerror::IDOf(bad.error()), ErrBadQuery.ID);
  EXPECT_EQ(a.plugin->scanned.Len(), 0u);
}

// A change of the directory's addresses restarts each running
// advertisement once, with the same id, hash and timestamp.
TEST_F(DiscoveryTest, DirectoryAddressChangeRestartsEachAdvertisementOnce) {
  instance a = newInstance();
  auto s = a.session();
  ydisc::Advertisement ad1 = makeAd("if/1"), ad2 = makeAd("if/2");
  ASSERT_TRUE(s->Advertise(child().first, &ad1, {}).ok());
  ASSERT_TRUE(s->Advertise(child().first, &ad2, {}).ok());
  std::map<ydisc::AdId, std::shared_ptr<const AdInfo>> first;
  for (int i = 0; i < 2; ++i) {
    auto info = RecvWithin(a.plugin->advertised);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ((*info)->DirAddrs, a.d()->directory()->dirAddrs());
    EXPECT_FALSE((*info)->DirAddrs.empty());
    first[(*info)->Ad.Id] = *info;
  }
  a.d()->directory()->updateDirAddrs({"/127.0.0.1:1", "/127.0.0.1:2"});
  // The restarts are done when the call returns.
  ASSERT_EQ(a.plugin->advertised.Len(), 2u);
  ASSERT_EQ(a.plugin->stopped.Len(), 2u);
  for (int i = 0; i < 2; ++i) {
    std::shared_ptr<const AdInfo> info = *RecvWithin(a.plugin->advertised);
    ASSERT_EQ(first.count(info->Ad.Id), 1u);
    const AdInfo& old = *first[info->Ad.Id];
    EXPECT_EQ(info->Hash, old.Hash);
    EXPECT_EQ(info->TimestampNs, old.TimestampNs);
    EXPECT_EQ(info->DirAddrs, (std::vector<std::string>{"/127.0.0.1:1", "/127.0.0.1:2"}));
    first.erase(info->Ad.Id);
  }
  EXPECT_TRUE(first.empty());
}

TEST_F(DiscoveryTest, AdvertiseAssignsIdOnceAtATime) {
  instance a = newInstance();
  ydisc::Advertisement ad = makeAd("if/x");
  auto [ctx1, cancel1] = child();
  base::Result<base::SignalPtr> done = a.session()->Advertise(ctx1, &ad, {});
  ASSERT_TRUE(done.ok());
  ASSERT_TRUE(ad.Id.IsValid());
  const ydisc::AdId id = ad.Id;
  base::Result<base::SignalPtr> again = a.session()->Advertise(child().first, &ad, {});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(yerror::IDOf(again.error()), ErrAlreadyBeingAdvertised.ID);
  cancel1();
  ASSERT_TRUE(FiresWithin(*done));
  again = a.session()->Advertise(child().first, &ad, {});
  ASSERT_TRUE(again.ok()) << again.error().ToString();
  EXPECT_EQ(ad.Id, id);

  // An advertisement a plugin refuses releases its id.
  ydisc::Advertisement other = makeAd("if/y");
  a.plugin->FailNextAdvertise(base::NewError("no room"));
  base::Result<base::SignalPtr> refused = a.session()->Advertise(child().first, &other, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().ToString(), "no room");
  EXPECT_EQ(a.d()->getAdSession(other.Id), 0u);
  EXPECT_TRUE(a.session()->Advertise(child().first, &other, {}).ok());

  ydisc::Advertisement bad = makeAd("");
  base::Result<base::SignalPtr> invalid = a.session()->Advertise(child().first, &bad, {});
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(yerror::IDOf(invalid.error()), ErrBadAdvertisement.ID);
}

TEST_F(DiscoveryTest, TimestampsStrictlyIncrease) {
  instance a = newInstance();
  int64_t last = 0;
  for (int i = 0; i < 1000; ++i) {
    int64_t ts = a.d()->newAdTimestampNs();
    ASSERT_GT(ts, last);
    last = ts;
  }
}

// Shutdown ends every advertisement and scan: each done signal and update
// queue closes, the plugins are closed, and nothing starts afterwards.
TEST_F(DiscoveryTest, ShutdownClosesEverything) {
  instance a = newInstance();
  auto s = a.session();
  std::vector<base::SignalPtr> dones;
  for (const char* iface : {"if/1", "if/2"}) {
    ydisc::Advertisement ad = makeAd(iface);
    dones.push_back(s->Advertise(child().first, &ad, {}).value());
  }
  std::vector<base::Chan<ydisc::UpdatePtr>> queues{scan(s), scan(a.session())};
  a.factory->Shutdown();
  for (auto& d : dones) EXPECT_TRUE(d->Closed());
  for (auto& q : queues) {
    // Drain what was reported before the end.
    for (;;) {
      bool late = false;
      std::optional<ydisc::UpdatePtr> u = RecvWithin(q, &late);
      ASSERT_FALSE(late);
      if (!u) break;
    }
  }
  EXPECT_TRUE(a.plugin->closed());
  ydisc::Advertisement ad = makeAd("if/3");
  base::Result<base::SignalPtr> r = s->Advertise(child().first, &ad, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(yerror::IDOf(r.error()), ErrDiscoveryClosed.ID);
  base::Result<base::Chan<ydisc::UpdatePtr>> sc = s->Scan(child().first, "");
  ASSERT_FALSE(sc.ok());
  EXPECT_EQ(yerror::IDOf(sc.error()), ErrDiscoveryClosed.ID);
  a.factory->Shutdown();  // a second one does nothing
}

// Nothing of the instance's own holds it: when its last holder lets it go
// without a Shutdown, it goes, shutting itself down on the way, so that
// its advertisements end and its scans' queues close.
TEST_F(DiscoveryTest, AnInstanceLetGoShutsItselfDown) {
  auto p = std::make_shared<MemoryPlugin>(bus_);
  std::shared_ptr<Factory> f = NewFactory(env_.ctx(), {p}).value();
  std::weak_ptr<idiscovery> weak = std::static_pointer_cast<sdFactory>(f)->instance();
  std::shared_ptr<ydisc::T> s = f->New(nullptr).value();
  ydisc::Advertisement ad = makeAd("if/1");
  base::SignalPtr done = s->Advertise(child().first, &ad, {}).value();
  base::Chan<ydisc::UpdatePtr> q = scan(s);
  s.reset();
  f.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(done->Closed());
  EXPECT_TRUE(p->closed());
  for (;;) {
    bool late = false;
    std::optional<ydisc::UpdatePtr> u = RecvWithin(q, &late);
    ASSERT_FALSE(late) << "the scan's queue stayed open";
    if (!u) break;
  }
}

// A plugin whose Scan fails: the scan returns its error, and the plugins
// started before it stop, so that shutdown still returns.
TEST_F(DiscoveryTest, FailingPluginScanEndsTheScan) {
  auto good = std::make_shared<MemoryPlugin>(bus_);
  auto bad = std::make_shared<MemoryPlugin>(bus_);
  bad->FailNextScan(base::NewError("radio off"));
  std::shared_ptr<Factory> f = NewFactory(env_.ctx(), {good, bad}).value();
  auto s = f->New(nullptr).value();
  base::Result<base::Chan<ydisc::UpdatePtr>> r = s->Scan(child().first, "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().ToString(), "radio off");
  base::SignalPtr shut = base::NewSignal();
  base::Task t = base::Go("shutdown", [f, shut] {
    f->Shutdown();
    shut->Close();
  });
  EXPECT_TRUE(FiresWithin(shut));
  t.Join();
}

// AdvertiseServer advertises the server's endpoint names with the suffix;
// a stopped server's advertisement is withdrawn and then done closes.
TEST_F(DiscoveryTest, AdvertiseServerFollowsTheServer) {
  namespace rpcimpl = ::x::ref::runtime::internal::rpc;
  instance a = newInstance();
  instance b = newInstance();
  auto updates = scan(b.session());
  auto [sctx, stopServer] = child();
  // Any object will do: the advertisement only names the server.
  rpcimpl::NewServerResult srv = rpcimpl::WithNewServer(
      sctx, "", ::y42::rpc::ObjectOf(DirectoryServer(nullptr)),
      std::const_pointer_cast<::y42::security::Authorizer>(::y42::security::AllowEveryone()),
      nullptr, {});
  ASSERT_FALSE(srv.err) << srv.err.ToString();
  ydisc::Advertisement ad = makeAd("if/server", {});
  base::Result<base::SignalPtr> done =
      AdvertiseServer(env_.ctx(), a.session(), srv.server, "suffix", &ad, {});
  ASSERT_TRUE(done.ok()) << done.error().ToString();
  ydisc::UpdatePtr u = next(updates);
  ASSERT_TRUE(u);
  std::vector<std::string> want;
  for (const std::string& n : sortedNames(srv.server->Status().Endpoints)) {
    want.push_back(::y42::naming::JoinAddressName(n, "suffix"));
  }
  EXPECT_EQ(u->Addresses(), want);
  stopServer();
  u = next(updates);
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->IsLost());
  EXPECT_TRUE(FiresWithin(*done));
  srv.server->Closed()->Wait();
}

// A change of the server's endpoints that lands between the first read of
// its status and the watcher's first wait is advertised too.
TEST_F(DiscoveryTest, AdvertiseServerSeesAChangeBeforeItsWatcherWaits) {
  instance a = newInstance();
  instance b = newInstance();
  auto updates = scan(b.session());
  const std::string ep1 = "@6@tcp@127.0.0.1:1@@00000000000000000000000000000001@s@@@";
  const std::string ep2 = "@6@tcp@127.0.0.2:1@@00000000000000000000000000000001@s@@@";
  auto name = [](const std::string& ep) { return ::y42::naming::ParseEndpoint(ep).value().Name(); };
  auto srv = std::make_shared<testing::ChangingServer>(std::vector<std::string>{ep1});
  srv->ChangeAfterNextStatus({ep1, ep2});
  ydisc::Advertisement ad = makeAd("if/server", {});
  auto [actx, stopAd] = child();
  base::Result<base::SignalPtr> done = AdvertiseServer(actx, a.session(), srv, "", &ad, {});
  ASSERT_TRUE(done.ok()) << done.error().ToString();
  ydisc::UpdatePtr u = next(updates);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Addresses(), std::vector<std::string>{name(ep1)});
  u = next(updates);
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->IsLost());
  u = next(updates);
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->IsLost());
  EXPECT_EQ(u->Addresses(), (std::vector<std::string>{name(ep1), name(ep2)}));
  stopAd();
  EXPECT_TRUE(FiresWithin(*done));
}

// A partially ready advertisement seen again with the same hash is new only
// when its directory addresses differ, whatever their order.
TEST_F(DiscoveryTest, PartialAdvertisementComparesDirectorySets) {
  instance a = newInstance();
  auto updates = scan(a.session());
  ASSERT_TRUE(RecvWithin(a.plugin->scanned).has_value());
  auto partial = [](std::vector<std::string> dirs) {
    AdInfo info;
    info.Ad = makeAd("if/p");
    info.Ad.Id[0] = 3;
    info.Hash[0] = 1;
    info.TimestampNs = 5;
    info.Status = AdStatusPartial;
    info.DirAddrs = std::move(dirs);
    return info;
  };
  AdInfo sentinel;
  sentinel.Ad = makeAd("if/s");
  sentinel.Ad.Id[0] = 4;

  a.plugin->Inject(partial({"/b:1", "/a:1"}));
  ydisc::UpdatePtr u = next(updates);
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->IsLost());
  a.plugin->Inject(partial({"/a:1", "/b:1"}));  // the same set: nothing
  a.plugin->Inject(sentinel);
  u = next(updates);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Id(), sentinel.Ad.Id);
  a.plugin->Inject(partial({"/c:1"}));
  u = next(updates);
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->IsLost());
  u = next(updates);
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->IsLost());
  EXPECT_EQ(u->Id(), partial({}).Ad.Id);

  // Incomplete without a directory: dropped.
  AdInfo nodir = partial({});
  nodir.Ad.Id[0] = 5;
  a.plugin->Inject(nodir);
  sentinel.Ad.Id[0] = 6;
  a.plugin->Inject(sentinel);
  u = next(updates);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Id(), sentinel.Ad.Id);
}

// Lookup answers carry at most 4096 bytes of attachments; what is left out
// makes the answer partially ready, and GetAttachment serves it whole.
TEST_F(DiscoveryTest, LookupKeepsToItsAttachmentBudget) {
  instance a = newInstance();
  struct {
    std::vector<size_t> sizes;
    size_t carried;
    AdStatus status;
  } cases[] = {
      {{3000, 2000}, 1, AdStatusPartial},
      {{2048, 2048}, 2, AdStatusReady},
      {{5000}, 0, AdStatusPartial},
      {{}, 0, AdStatusReady},
  };
  std::vector<std::string> dirs = a.d()->directory()->dirAddrs();
  internal::dirClient client(dirs);
  uint8_t n = 1;
  for (const auto& tc : cases) {
    AdInfo info;
    info.Ad = makeAd("if/l");
    info.Ad.Id[0] = n++;
    for (size_t i = 0; i < tc.sizes.size(); ++i) {
      info.Ad.Attachments["a" + std::to_string(i)] = std::string(tc.sizes[i], 'x');
    }
    a.d()->directory()->publish(info);
    base::Result<AdInfo> got = client.Lookup(env_.ctx(), info.Ad.Id);
    ASSERT_TRUE(got.ok()) << got.error().ToString();
    EXPECT_EQ(got->Ad.Attachments.size(), tc.carried);
    EXPECT_EQ(got->Status, tc.status);
    EXPECT_EQ(got->DirAddrs, dirs);
    size_t total = 0;
    for (const auto& [k, v] : got->Ad.Attachments) total += v.size();
    EXPECT_LE(total, internal::kMaxLookupAttachmentBytes);
    for (size_t i = 0; i < tc.sizes.size(); ++i) {
      base::Result<::y42::ydl::Bytes> whole =
          client.GetAttachment(env_.ctx(), info.Ad.Id, "a" + std::to_string(i));
      ASSERT_TRUE(whole.ok()) << whole.error().ToString();
      EXPECT_EQ(whole->size(), tc.sizes[i]);
    }
  }

  ydisc::AdId unknown;
  unknown[0] = 0xee;
  base::Result<AdInfo> missing = client.Lookup(env_.ctx(), unknown);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(yerror::IDOf(missing.error()), ErrAdvertisementNotFound.ID);
  base::Result<::y42::ydl::Bytes> att = client.GetAttachment(env_.ctx(), unknown, "a0");
  ASSERT_FALSE(att.ok());
  EXPECT_EQ(yerror::IDOf(att.error()), ErrAdvertisementNotFound.ID);

  // An address that does not resolve is passed over: the directory's own
  // answers.
  std::vector<std::string> withBad{"not/rooted"};
  withBad.insert(withBad.end(), dirs.begin(), dirs.end());
  base::Result<AdInfo> passed = internal::dirClient(withBad).Lookup(env_.ctx(), unknown);
  ASSERT_FALSE(passed.ok());
  EXPECT_EQ(yerror::IDOf(passed.error()), ErrAdvertisementNotFound.ID) << passed.error().ToString();
}

// A plugin that refuses an advertisement owes no done call; one that makes
// it anyway, against its contract, costs nothing either: Advertise returns
// the error, the id is free again, and the process goes on.
TEST_F(DiscoveryTest, RefusedAdvertisementWithOrWithoutADoneCall) {
  instance a = newInstance();
  for (bool callDone : {false, true}) {
    SCOPED_TRACE(callDone ? "done called" : "no done call");
    ydisc::Advertisement ad = makeAd("if/r");
    a.plugin->FailNextAdvertise(base::NewError("no room"), callDone);
    base::Result<base::SignalPtr> refused = a.session()->Advertise(child().first, &ad, {});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().ToString(), "no room");
    EXPECT_EQ(a.d()->getAdSession(ad.Id), 0u);
    auto [ctx, cancel] = child();
    base::Result<base::SignalPtr> done = a.session()->Advertise(ctx, &ad, {});
    ASSERT_TRUE(done.ok()) << done.error().ToString();
    cancel();
    EXPECT_TRUE(FiresWithin(*done));
  }
}

// Advertisements the real plugins refuse: their directory's addresses take
// more than the plugin can carry beside an attachment it leaves to the
// directory (mDNS: in one announcement; Bluetooth LE: in 16 characteristics
// of 512 bytes). Advertise returns the plugin's error; an advertisement
// running when the directory's addresses grow so is stopped, its done
// signal closed; the process goes on.
TEST_F(DiscoveryTest, PluginsRefuseAnAdvertisementAndTheProcessGoesOn) {
  const uint16_t port = mdnssd::FreeUDPPort();
  auto air = std::make_shared<plugins::ble::TestAir>();
  struct Case {
    const char* name;
    std::function<std::shared_ptr<Plugin>()> plugin;
    std::string err;
  } cases[] = {
      {"mdns",
       [&] { return plugins::mdns::newWithLoopback(env_.ctx(), "refuser", port, true).value(); },
       "max txt record size exceeded"},
      {"ble",
       [&] {
         return plugins::ble::internal::newWithDriver(env_.ctx(), air->NewDriver(),
                                                      90 * base::Second, nullptr);
       },
       "max advertisement size exceeded"},
  };
  // A host with many endpoints: names that do not pack small.
  std::vector<std::string> many;
  uint64_t x = 0x9e3779b97f4a7c15;
  for (int i = 0; i < 500; ++i) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    many.push_back(base::Sprintf("/@6@tcp@10.%d.%d.1:%d@@%016x%016x@s@@@", i / 200, i % 200,
                                 1000 + i, x, x * 31));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Factory> f = NewFactory(env_.ctx(), {c.plugin()}).value();
    std::shared_ptr<idiscovery> d = std::static_pointer_cast<sdFactory>(f)->instance();
    const std::vector<std::string> own = d->directory()->dirAddrs();
    ydisc::Advertisement ad = makeAd("if/big");
    ad.Attachments["a"] = std::string(2000, 'a');

    d->directory()->updateDirAddrs(many);
    base::Result<base::SignalPtr> refused = f->New(nullptr).value()->Advertise(env_.ctx(), &ad, {});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().ToString(), c.err);
    EXPECT_EQ(d->getAdSession(ad.Id), 0u);

    d->directory()->updateDirAddrs(own);
    base::Result<base::SignalPtr> done = f->New(nullptr).value()->Advertise(env_.ctx(), &ad, {});
    ASSERT_TRUE(done.ok()) << done.error().ToString();
    d->directory()->updateDirAddrs(many);  // the restart is refused
    EXPECT_TRUE(FiresWithin(*done));
    f->Shutdown();
  }
}

// A plugin whose Scan runs a function of the test, and that notes a call
// made after its Close.
class hookPlugin final : public Plugin {
 public:
  base::Error Advertise(const context::Ptr&, std::shared_ptr<const AdInfo>, DoneFunc) override {
    note();
    return base::NewError("not advertising");
  }
  void Close() override { closed = true; }
  base::Error Scan(const context::Ptr& ctx, const std::string&, AdInfoQueue,
                   DoneFunc done) override {
    note();
    onScan(ctx, std::move(done));
    return base::Error();
  }

  std::function<void(const context::Ptr&, DoneFunc)> onScan;
  std::atomic<bool> closed{false};
  std::atomic<bool> calledAfterClose{false};

 private:
  void note() {
    if (closed) calledAfterClose = true;
  }
};

// A shutdown that comes while a scan starts its plugins waits until they
// are all started. Here the first plugin's scan ends at once on the
// cancelled context, as the Bluetooth LE plugin's does, before the second
// plugin is called: had the scan's task ended with it, the shutdown would
// have closed and freed the plugins, and the test lets it finish before
// the scan goes on. No plugin is called after its Close, nor freed before.
TEST_F(DiscoveryTest, ShutdownWaitsForAScanStartingItsPlugins) {
  auto first = std::make_shared<hookPlugin>();
  auto second = std::make_shared<hookPlugin>();
  std::shared_ptr<Factory> f = NewFactory(env_.ctx(), {first, second}).value();
  std::shared_ptr<idiscovery> d = std::static_pointer_cast<sdFactory>(f)->instance();
  base::SignalPtr shut = base::NewSignal();
  base::Task shutdown;
  first->onScan = [&](const context::Ptr& ctx, DoneFunc done) {
    shutdown = base::Go("shutdown", [f, shut] {
      f->Shutdown();
      shut->Close();
    });
    ASSERT_TRUE(FiresWithin(context::Done(ctx)));
    done();
    if (d->taskCount() == 0) {
      EXPECT_TRUE(FiresWithin(shut));
    }
  };
  second->onScan = [](const context::Ptr&, DoneFunc done) { done(); };
  base::Result<base::Chan<ydisc::UpdatePtr>> updates =
      f->New(nullptr).value()->Scan(child().first, "");
  EXPECT_TRUE(FiresWithin(shut));
  if (shutdown.joinable()) shutdown.Join();
  EXPECT_FALSE(first->calledAfterClose);
  EXPECT_FALSE(second->calledAfterClose);
  EXPECT_TRUE(second->closed);
  if (updates.ok()) {
    EXPECT_FALSE(RecvWithin(*updates).has_value());
  }
}

// The instance's trigger, which stops each advertisement when its context
// ends, cannot start its loop: the advertisement is refused (it could not
// be stopped), and the next one, for which the loop starts, runs. A
// restart of it that a plugin refuses stops it through the trigger: never
// on the thread that ends its context, which holds the lock the stop takes.
TEST_F(DiscoveryTest, StopTriggerWithoutALoopRefusesAndRestartsDoNotHang) {
  instance a = newInstance();
  {
    // The plugin's own trigger runs its loop: only the instance's lacks one.
    auto [ctx, cancel] = child();
    ASSERT_FALSE(a.plugin->Advertise(ctx, std::make_shared<const AdInfo>(), [] {}));
    cancel();
    ASSERT_TRUE(RecvWithin(a.plugin->stopped).has_value());
  }
  ydisc::Advertisement ad = makeAd("if/t");
  base::FailTaskStartsForTest(1, "discovery-trigger");
  base::Result<base::SignalPtr> done = a.session()->Advertise(child().first, &ad, {});
  base::FailTaskStartsForTest(0);
  EXPECT_FALSE(done.ok()) << "advertised without a loop to stop it";
  if (!done.ok()) {
    EXPECT_EQ(a.d()->getAdSession(ad.Id), 0u);
    ASSERT_TRUE(RecvWithin(a.plugin->stopped).has_value());
    done = a.session()->Advertise(child().first, &ad, {});
    ASSERT_TRUE(done.ok()) << done.error().ToString();
  }

  a.plugin->FailNextAdvertise(base::NewError("no room"));
  base::SignalPtr restarted = base::NewSignal();
  base::Task t = base::Go("restart", [&] {
    a.d()->directory()->updateDirAddrs({"/127.0.0.1:1"});
    restarted->Close();
  });
  // A thread that waits for itself cannot be joined, nor the test go on.
  if (!FiresWithin(restarted)) base::Fatal("a refused restart hangs");
  t.Join();
  EXPECT_TRUE(FiresWithin(*done));
  EXPECT_EQ(a.d()->getAdSession(ad.Id), 0u);
}

// A directory that answers each Lookup of an id with the next answer the
// test set for it (the last one again once they run out): an info, or none,
// which holds the call until released or cancelled and then finds nothing,
// as an id without answers does. It counts the calls per id, and those in
// flight at once.
class scriptedDirectory final : public DirectoryServerMethods {
 public:
  base::Result<AdInfo> Lookup(const context::Ptr& ctx, const ::y42::rpc::ServerCall&,
                              const ydisc::AdId& id) override EXCLUDES(mu_) {
    std::optional<AdInfo> answer;
    {
      base::MutexLock l(&mu_);
      ++calls_[id];
      maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
      if (auto it = answers_.find(id); it != answers_.end()) {
        answer = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();
      }
      cv_.SignalAll();
    }
    if (!answer) base::Select().OnSignal(release).OnSignal(context::Done(ctx)).Run();
    base::MutexLock l(&mu_);
    --inFlight_;
    if (answer) return *answer;
    return NewErrAdvertisementNotFound(ctx, id);
  }
  // Answers what the test set for id and name; holds any other call until
  // released or cancelled.
  base::Result<::y42::ydl::Bytes> GetAttachment(const context::Ptr& ctx,
                                                const ::y42::rpc::ServerCall&,
                                                const ydisc::AdId& id,
                                                const std::string& name) override EXCLUDES(mu_) {
    {
      base::MutexLock l(&mu_);
      if (auto it = attachments_.find({id, name}); it != attachments_.end()) return it->second;
    }
    base::Select().OnSignal(release).OnSignal(context::Done(ctx)).Run();
    return NewErrAdvertisementNotFound(ctx, id);
  }
  void AnswerAttachment(const ydisc::AdId& id, const std::string& name, ::y42::ydl::Bytes data)
      EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    attachments_[{id, name}] = std::move(data);
  }

  // Answers for id's calls, in order: an info, or nullopt to hold the call.
  void Answer(const ydisc::AdId& id, std::vector<std::optional<AdInfo>> answers) EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    answers_[id] = {answers.begin(), answers.end()};
  }
  // Whether id has had a call within the bound.
  bool CalledWithin(const ydisc::AdId& id, base::Duration bound = 30 * base::Second) EXCLUDES(mu_) {
    auto deadline = base::SteadyDeadline(bound);
    base::MutexLock l(&mu_);
    while (calls_[id] == 0) {
      if (cv_.WaitWithDeadline(&mu_, deadline)) return calls_[id] > 0;
    }
    return true;
  }
  size_t maxInFlight() EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    return maxInFlight_;
  }
  std::map<ydisc::AdId, int> calls() EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    return calls_;
  }

  const base::SignalPtr release = base::NewSignal();

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  size_t inFlight_ GUARDED_BY(mu_) = 0;
  size_t maxInFlight_ GUARDED_BY(mu_) = 0;
  std::map<ydisc::AdId, int> calls_ GUARDED_BY(mu_);
  std::map<ydisc::AdId, std::deque<std::optional<AdInfo>>> answers_ GUARDED_BY(mu_);
  std::map<std::pair<ydisc::AdId, std::string>, ::y42::ydl::Bytes> attachments_ GUARDED_BY(mu_);
};

// A plugin whose every scan sends a list of infos (each a copy) and then
// waits for the scan's end; or, repeating, sends the list over and over
// without pause until the scan's end, as strangers announcing all the time.
class floodPlugin final : public Plugin {
 public:
  explicit floodPlugin(std::vector<AdInfo> infos, bool repeat = false)
      : infos_(std::move(infos)), repeat_(repeat) {}
  ~floodPlugin() override { Close(); }
  base::Error Advertise(const context::Ptr&, std::shared_ptr<const AdInfo>, DoneFunc) override {
    return base::NewError("not advertising");
  }
  void Close() override { tasks_.Stop(); }
  base::Error Scan(const context::Ptr& ctx, const std::string&, AdInfoQueue out,
                   DoneFunc done) override {
    return tasks_.Go("flood", [this, ctx, out, done] {
      const base::SignalPtr ended = context::Done(ctx);
      bool sent = true;
      do {
        for (const AdInfo& info : infos_) {
          sent = false;
          base::Select()
              .Send(out, std::make_shared<AdInfo>(info), [&](bool ok) { sent = ok; })
              .OnSignal(ended)
              .Run();
          if (!sent) break;
        }
      } while (repeat_ && sent);
      ended->Wait();
      done();
    });
  }

 private:
  const std::vector<AdInfo> infos_;
  const bool repeat_;
  Trigger tasks_;
};

// A scripted directory served on the test's loopback address, under a
// context of the test's; stopped with the test.
struct servedDirectory {
  std::shared_ptr<scriptedDirectory> dir = std::make_shared<scriptedDirectory>();
  context::CancelFunc stop;
  std::shared_ptr<::y42::rpc::Server> server;
  std::vector<std::string> addrs;  // sorted

  // Listening where ctx's listen spec says, or at listen ("[::1]:0").
  explicit servedDirectory(const context::Ptr& ctx, const std::string& listen = "") {
    auto [sctx, cancel] = context::WithCancel(ctx);
    if (!listen.empty()) {
      ::y42::rpc::ListenSpec spec;
      spec.Addrs.push_back({"tcp", listen});
      sctx = ::y42::WithListenSpec(sctx, spec);
    }
    stop = cancel;
    ::x::ref::runtime::internal::rpc::NewServerResult srv =
        ::x::ref::runtime::internal::rpc::WithNewServer(
            sctx, "", ::y42::rpc::ObjectOf(DirectoryServer(dir)),
            std::const_pointer_cast<::y42::security::Authorizer>(::y42::security::AllowEveryone()),
            nullptr, {});
    EXPECT_FALSE(srv.err) << srv.err.ToString();
    server = srv.server;
    if (server) addrs = sortedNames(server->Status().Endpoints);
  }
  ~servedDirectory() {
    dir->release->Close();
    stop();
    if (server) server->Closed()->Wait();
  }
};

// A loopback socket address ("127.0.0.2", "::1") with port 0, bound to s.
bool bindLoopback(int s, const std::string& host, sockaddr_storage* ss, socklen_t* len) {
  *ss = {};
  if (host.find(':') != std::string::npos) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(ss);
    sa->sin6_family = AF_INET6;
    *len = sizeof *sa;
    if (inet_pton(AF_INET6, host.c_str(), &sa->sin6_addr) != 1) return false;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(ss);
    sa->sin_family = AF_INET;
    *len = sizeof *sa;
    if (inet_pton(AF_INET, host.c_str(), &sa->sin_addr) != 1) return false;
  }
  return bind(s, reinterpret_cast<sockaddr*>(ss), *len) == 0 &&
         getsockname(s, reinterpret_cast<sockaddr*>(ss), len) == 0;
}

// The endpoint name of a TCP address on host at the port ss holds.
std::string tcpName(const std::string& host, const sockaddr_storage& ss) {
  const bool v6 = ss.ss_family == AF_INET6;
  const uint16_t port = v6 ? reinterpret_cast<const sockaddr_in6&>(ss).sin6_port
                           : reinterpret_cast<const sockaddr_in&>(ss).sin_port;
  ::y42::naming::Endpoint ep;
  ep.Protocol = "tcp";
  ep.Address = (v6 ? "[" + host + "]" : host) + ":" + std::to_string(ntohs(port));
  return ep.Name();
}

// Whether the machine has the IPv6 loopback address.
bool haveIPv6Loopback() {
  int s = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_storage ss;
  socklen_t len;
  const bool ok = bindLoopback(s, "::1", &ss, &len);
  close(s);
  return ok;
}

// n addresses on host that refuse every connection: ports bound and let
// go of, which nothing else on loopback takes meanwhile as a rule.
std::vector<std::string> refusingAddrs(const std::string& host, int n) {
  std::vector<std::string> out;
  const int family = host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  for (int i = 0; i < n; ++i) {
    int s = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss;
    socklen_t len;
    if (s < 0 || !bindLoopback(s, host, &ss, &len)) {
      ADD_FAILURE() << "bind on " << host << ": " << std::strerror(errno);
    } else {
      out.push_back(tcpName(host, ss));
    }
    if (s >= 0) close(s);
  }
  return out;
}

// TCP listeners that accept every connection and say nothing, as a
// stranger's directory may: a dial to one waits until its caller gives up.
// Each is on a loopback address of its own choosing (127.0.0.2 and up are
// loopback too, and ::1), on a port of its own. Counts the connections,
// those open at once, and tells when every one the peers made has closed.
class silentListeners {
 public:
  // perHost listeners on each of the loopback addresses.
  silentListeners(const std::vector<std::string>& hosts, int perHost) {
    for (const std::string& host : hosts) {
      for (int i = 0; i < perHost; ++i) listenOn(host);
    }
    loop_ = std::thread([this] { run(); });
  }
  ~silentListeners() {
    stop_->Close();
    loop_.join();
    for (int fd : listeners_) close(fd);
    for (int fd : open_) close(fd);
  }

  // Whether n connections are open at once within the bound.
  bool OpenWithin(int n, base::Duration bound = 30 * base::Second) EXCLUDES(mu_) {
    auto deadline = base::SteadyDeadline(bound);
    base::MutexLock l(&mu_);
    while (accepted_ - closed_ != n) {
      if (cv_.WaitWithDeadline(&mu_, deadline)) return accepted_ - closed_ == n;
    }
    return true;
  }
  // Whether connections came and the peer has closed all of them, within
  // the bound; how many came.
  bool AllClosedWithin(base::Duration bound, int* came) EXCLUDES(mu_) {
    auto deadline = base::SteadyDeadline(bound);
    base::MutexLock l(&mu_);
    while (accepted_ == 0 || closed_ < accepted_) {
      if (cv_.WaitWithDeadline(&mu_, deadline)) break;
    }
    *came = accepted_;
    return accepted_ > 0 && closed_ == accepted_;
  }

  // Whether n connections came, and the peer has closed every one that
  // came, within the bound.
  bool CameAndClosedWithin(int n, base::Duration bound) EXCLUDES(mu_) {
    auto deadline = base::SteadyDeadline(bound);
    base::MutexLock l(&mu_);
    while (accepted_ < n || closed_ < accepted_) {
      if (cv_.WaitWithDeadline(&mu_, deadline)) break;
    }
    return accepted_ >= n && closed_ == accepted_;
  }
  // The most connections open at once so far.
  int maxOpen() EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    return maxOpen_;
  }
  int accepted() EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    return accepted_;
  }

  std::vector<std::string> names;  // their endpoints' names, in the order made

 private:
  void listenOn(const std::string& host) {
    const int family = host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    int s = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_storage ss;
    socklen_t len;
    if (s < 0 || !bindLoopback(s, host, &ss, &len) || listen(s, 64) != 0) {
      ADD_FAILURE() << "listen on " << host << ": " << std::strerror(errno);
      if (s >= 0) close(s);
      return;
    }
    listeners_.push_back(s);
    names.push_back(tcpName(host, ss));
  }

  void run() {
    constexpr int kPollMs = 20;
    while (!stop_->Closed()) {
      // Closes before accepts: a poll that sees one round's connections
      // close and the next round's come must not count them open at once.
      std::vector<pollfd> fds;
      for (int fd : open_) fds.push_back({fd, POLLIN, 0});
      for (int fd : listeners_) fds.push_back({fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), kPollMs) <= 0) continue;
      for (const pollfd& p : fds) {
        if (p.revents == 0) continue;
        if (std::find(listeners_.begin(), listeners_.end(), p.fd) != listeners_.end()) {
          for (int c; (c = accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
            open_.push_back(c);
            base::MutexLock l(&mu_);
            ++accepted_;
            maxOpen_ = std::max(maxOpen_, accepted_ - closed_);
            cv_.SignalAll();
          }
          continue;
        }
        char buf[4096];
        ssize_t n = read(p.fd, buf, sizeof buf);
        if (n > 0 || (n < 0 && errno == EAGAIN)) continue;
        close(p.fd);
        open_.erase(std::find(open_.begin(), open_.end(), p.fd));
        base::MutexLock l(&mu_);
        ++closed_;
        cv_.SignalAll();
      }
    }
  }

  std::vector<int> listeners_;
  std::vector<int> open_;  // the loop's own
  std::thread loop_;
  const base::SignalPtr stop_ = base::NewSignal();
  base::Mutex mu_;
  base::CondVar cv_;
  int accepted_ GUARDED_BY(mu_) = 0;
  int closed_ GUARDED_BY(mu_) = 0;
  int maxOpen_ GUARDED_BY(mu_) = 0;
};

AdInfo notReady(const ydisc::AdId& id, std::vector<std::string> dirAddrs) {
  AdInfo info;
  info.Ad.Id = id;
  info.Status = AdStatusNotReady;
  info.DirAddrs = std::move(dirAddrs);
  return info;
}

// A whole advertisement's info, as a directory answers or a plugin
// delivers it.
AdInfo wholeInfo(const ydisc::AdId& id, const std::string& iface) {
  AdInfo info;
  info.Ad = makeAd(iface);
  info.Ad.Id = id;
  info.Hash[0] = 1;
  return info;
}

ydisc::AdId idOf(uint8_t a, uint8_t b = 0, uint8_t c = 0) {
  ydisc::AdId id;
  id[0] = a;
  id[1] = b;
  id[2] = c;
  return id;
}

// One directory host whatever ports, endpoint forms, suffixes or order an
// advertisement names it by; another host, or a name that is no endpoint,
// is another.
TEST(DirectoryHostsTest, PortsFormsSuffixesAndOrderMakeNoOtherHost) {
  const std::string full = ::y42::naming::ParseEndpoint("127.0.0.1:82").value().Name();
  struct {
    std::vector<std::string> addrs;
    std::string want;
  } cases[] = {
      {{"/127.0.0.1:80"}, "127.0.0.1"},
      {{"/127.0.0.1:80", "/127.0.0.1:81/dir", full, full + "/other"}, "127.0.0.1"},
      {{"/127.0.0.3:1", "/127.0.0.2:1"}, "127.0.0.2 127.0.0.3"},
      {{"/127.0.0.2:1", "/127.0.0.3:1"}, "127.0.0.2 127.0.0.3"},
      {{"/[::1]:80", "/[::1]:81"}, "[::1]"},
      {{"/h.example:1", "/[::1]:80"}, "[::1] h.example"},
      {{"users/a/dir"}, "users/a/dir"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::directoryHosts(c.addrs), c.want) << ::testing::PrintToString(c.addrs);
  }
}

// A directory's addresses on the host its advertisement was heard from go
// first, whatever form either names the host in (brackets, a zone, letter
// case, zeros written out, IPv4 as mapped IPv6 or the reverse); the rest,
// and all of them when the host is unknown or named by none, follow in
// sorted order, each once.
TEST_F(DiscoveryTest, DirectoryAddressesOnTheHostHeardFromGoFirst) {
  const std::vector<std::string> addresses{
      "127.0.0.9:1",          "[fe80::1%lo]:3",    "[::1]:2",
      "127.0.0.2:1",          "127.0.0.9:2",       "127.0.0.2:1",
      "[::ffff:127.0.0.9]:4", "[FE80::1%eth0]:5",  "[0:0::1]:6",
      "[fe80::2%lo]:7",       "[::FFFF:7f00:9]:8", "[fe80:0:0:0:0:0:0:1]:9",
      "127.0.0.10:1",         "localhost:5"};
  // The address an endpoint name carries, and back.
  auto nameOf = [](const std::string& address) {
    ::y42::naming::Endpoint ep;
    ep.Protocol = "tcp";
    ep.Address = address;
    return ep.Name();
  };
  auto addressOf = [](const std::string& name) {
    auto [address, suffix] = ::y42::naming::SplitAddressName(name);
    return ::y42::naming::ParseEndpoint(address).value().Address;
  };
  std::vector<std::string> names;
  for (const std::string& a : addresses) names.push_back(nameOf(a));
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  for (std::string& n : sorted) n = addressOf(n);

  const std::vector<std::string> nine{"127.0.0.9:1", "127.0.0.9:2", "[::ffff:127.0.0.9]:4",
                                      "[::FFFF:7f00:9]:8"};
  const std::vector<std::string> loop6{"[0:0::1]:6", "[::1]:2"};
  const std::vector<std::string> link1{"[FE80::1%eth0]:5", "[fe80::1%lo]:3",
                                       "[fe80:0:0:0:0:0:0:1]:9"};
  struct {
    std::string heardFrom;
    std::vector<std::string> first;
  } cases[] = {
      {"", {}},
      {"127.0.0.9", nine},
      {"::ffff:127.0.0.9", nine},
      {"::ffff:7f00:9", nine},
      {"::1", loop6},
      {"[::1]", loop6},
      {"0:0:0:0:0:0:0:1", loop6},
      {"fe80::1", link1},
      {"FE80::1%eth1", link1},
      {"127.0.0.1", {}},
      {"192.0.2.1", {}},
      {"localhost", {}},
      {"not an address", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.heardFrom);
    std::vector<std::string> want;
    for (bool first : {true, false}) {
      for (const std::string& a : sorted) {
        if ((std::find(c.first.begin(), c.first.end(), a) != c.first.end()) == first) {
          want.push_back(a);
        }
      }
    }
    auto opt = internal::dirClient(names, c.heardFrom).resolveDirAddrs(env_.ctx());
    ASSERT_TRUE(opt.ok()) << opt.error().ToString();
    std::vector<std::string> got;
    for (const auto& srv : (*opt)->Resolution.Servers) got.push_back(addressOf(srv.Server));
    EXPECT_EQ(got, want);
  }
}

// The look-up tasks' threads, counted until the count is what ok accepts
// or a bound passes: a thread that a task starts bears the task's name
// until it has named itself.
int fetchThreadsOnce(const std::function<bool(int)>& ok) {
  constexpr auto kSettle = std::chrono::seconds(2);
  constexpr auto kEvery = std::chrono::milliseconds(10);
  const auto until = std::chrono::steady_clock::now() + kSettle;
  for (;; std::this_thread::sleep_for(kEvery)) {
    const int n = testing::ThreadsNamed({"discovery-fetch"});
    if (ok(n) || std::chrono::steady_clock::now() > until) return n;
  }
}

// Strangers announce 10,000 not-ready ids between them, each twice, and
// first of all the id of an honest advertisement yet to come; their
// directories, on more hosts than there are look-up tasks, take every
// connection and never answer. The scan looks up at most kMaxFetches at
// once, on as many threads. An honest not-ready advertisement heard while
// they hold every task still arrives: the held look-ups give up at their
// deadline, and the honest host's turn comes before any stranger's comes
// again. On five hosts the strangers leave room in the queue, and the
// honest one arrives within the deadline and a little; on nine they fill
// it, one of them gives up a place, and it arrives a round later.
TEST_F(DiscoveryTest, FloodOfNotReadyIdsCostsABoundedNumberOfFetches) {
  constexpr int kIds = 10000;
  constexpr int kTasks = static_cast<int>(internal::kMaxFetches);
  // What the honest look-up may take beyond the silent ones' deadlines.
  constexpr base::Duration kSlack = 10 * base::Second;
  struct {
    int hosts;
    int rounds;  // of held look-ups before the honest one's turn
  } cases[] = {{5, 1}, {9, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Sprintf("%d hosts", c.hosts));
    std::vector<std::string> hosts;
    for (int h = 0; h < c.hosts; ++h) hosts.push_back(base::Sprintf("127.0.0.%d", h + 2));
    silentListeners strangers(hosts, 1);
    ASSERT_EQ(strangers.names.size(), hosts.size());
    const ydisc::AdId honestId = idOf(0xaa, static_cast<uint8_t>(c.hosts));

    std::vector<AdInfo> flood = {notReady(honestId, {strangers.names[0]})};
    for (int i = 0; i < kIds; ++i) {
      AdInfo info = notReady(idOf(0xf0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)),
                             {strangers.names[i % strangers.names.size()]});
      flood.push_back(info);
      flood.push_back(info);
    }
    AdInfo sentinel;
    sentinel.Ad = makeAd("if/sentinel");
    sentinel.Ad.Id = idOf(1);
    flood.push_back(sentinel);
    // The honest advertiser reaches the scanner over a bus of this case's,
    // as the id alone.
    auto bus = std::make_shared<Bus>();
    std::shared_ptr<Factory> honest =
        NewFactory(env_.ctx(), {std::make_shared<MemoryPlugin>(bus)}).value();
    auto heard = std::make_shared<MemoryPlugin>(bus);
    heard->SetDeliver(MemoryPlugin::Deliver::NotReady);
    auto plugin = std::make_shared<floodPlugin>(std::move(flood));
    std::shared_ptr<Factory> f = NewFactory(env_.ctx(), {plugin, heard}).value();

    auto [ctx, cancel] = child();
    base::Chan<ydisc::UpdatePtr> updates = f->New(nullptr).value()->Scan(ctx, "").value();
    // The sentinel comes after the flood: every id of it was handled.
    ydisc::UpdatePtr u = next(updates);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->Id(), sentinel.Ad.Id);
    ASSERT_TRUE(strangers.OpenWithin(kTasks));
    EXPECT_EQ(fetchThreadsOnce([](int n) { return n == kTasks; }), kTasks);

    ydisc::Advertisement ad = makeAd("if/honest");
    ad.Id = honestId;
    ASSERT_TRUE(honest->New(nullptr).value()->Advertise(child().first, &ad, {}).ok());
    bool late = false;
    std::optional<ydisc::UpdatePtr> got =
        RecvWithin(updates, &late, c.rounds * internal::kDirectoryCallTimeout + kSlack);
    ASSERT_FALSE(late) << "the honest advertisement did not come";
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->Id(), honestId);
    EXPECT_EQ((*got)->InterfaceName(), "if/honest");
    EXPECT_FALSE((*got)->IsLost());
    EXPECT_LE(fetchThreadsOnce([](int n) { return n <= kTasks; }), kTasks);

    cancel();
    while (RecvWithin(updates)) {
    }
    f->Shutdown();
    honest->Shutdown();
  }
}

// Ids of one directory host are looked up one at a time, each once however
// often it is heard while its look-up waits or runs.
TEST_F(DiscoveryTest, IdsHeardAgainWhileTheirLookUpsWaitOrRunAreLookedUpOnce) {
  servedDirectory dir(env_.ctx());
  ASSERT_FALSE(dir.addrs.empty());
  instance scanner = newInstance();
  auto updates = scan(scanner.session());
  const ydisc::AdId a = idOf(0xb1), b = idOf(0xb2), c = idOf(0xb3);
  for (const ydisc::AdId& id : {a, b, b, a, c, b, c, a}) {
    scanner.plugin->Inject(notReady(id, dir.addrs));
  }
  // Once the sentinel is reported, the scan has heard every one of them.
  AdInfo sentinel;
  sentinel.Ad = makeAd("if/sentinel");
  sentinel.Ad.Id = idOf(1);
  scanner.plugin->Inject(sentinel);
  ydisc::UpdatePtr u = next(updates);
  ASSERT_TRUE(u);
  ASSERT_EQ(u->Id(), sentinel.Ad.Id);
  ASSERT_TRUE(dir.dir->CalledWithin(a));
  dir.dir->release->Close();
  ASSERT_TRUE(dir.dir->CalledWithin(c));
  EXPECT_EQ(dir.dir->calls(), (std::map<ydisc::AdId, int>{{a, 1}, {b, 1}, {c, 1}}));
  EXPECT_EQ(dir.dir->maxInFlight(), 1u);
}

// A look-up that its directory never answers gives up after the deadline,
// and the same id heard again afterwards is looked up again: answered this
// time, it is reported. Heard while its look-up runs, it is not looked up
// twice at once.
TEST_F(DiscoveryTest, AnIdHeardAgainAfterItsLookUpGaveUpIsLookedUpAgain) {
  constexpr auto kHeardEvery = 100 * base::Millisecond;
  servedDirectory dir(env_.ctx());
  ASSERT_FALSE(dir.addrs.empty());
  instance scanner = newInstance();
  auto updates = scan(scanner.session());
  const AdInfo whole = wholeInfo(idOf(0xbb), "if/again");
  dir.dir->Answer(whole.Ad.Id, {std::nullopt, whole});

  scanner.plugin->Inject(notReady(whole.Ad.Id, dir.addrs));
  ASSERT_TRUE(dir.dir->CalledWithin(whole.Ad.Id));
  scanner.plugin->Inject(notReady(whole.Ad.Id, dir.addrs));
  // Heard again now and then, as a transport repeats what it hears, until
  // it is reported.
  std::optional<ydisc::UpdatePtr> got;
  bool late = true;
  for (auto until = base::SteadyDeadline(internal::kDirectoryCallTimeout + 30 * base::Second);
       late && std::chrono::steady_clock::now() < until;) {
    got = RecvWithin(updates, &late, kHeardEvery);
    if (late) scanner.plugin->Inject(notReady(whole.Ad.Id, dir.addrs));
  }
  ASSERT_FALSE(late) << "the id was not looked up again";
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Id(), whole.Ad.Id);
  EXPECT_EQ((*got)->InterfaceName(), "if/again");
  EXPECT_EQ(dir.dir->maxInFlight(), 1u);
}

// An id heard first with a directory on the honest host that never answers
// (a port the advertiser left, or another program's on that host), then
// with the honest directory, is looked up at the honest one too, once the
// first gives up: same host, other addresses.
TEST_F(DiscoveryTest, AnIdHeardAgainAtOtherAddressesOfItsHostIsLookedUpThere) {
  constexpr base::Duration kSlack = 10 * base::Second;
  servedDirectory dir(env_.ctx());
  ASSERT_FALSE(dir.addrs.empty());
  silentListeners silent({"127.0.0.1"}, 1);
  ASSERT_EQ(silent.names.size(), 1u);
  ASSERT_EQ(internal::directoryHosts(silent.names), internal::directoryHosts(dir.addrs));
  instance scanner = newInstance();
  auto updates = scan(scanner.session());
  const AdInfo whole = wholeInfo(idOf(0xbc), "if/moved");
  dir.dir->Answer(whole.Ad.Id, {whole});

  scanner.plugin->Inject(notReady(whole.Ad.Id, silent.names));
  ASSERT_TRUE(silent.OpenWithin(1));
  scanner.plugin->Inject(notReady(whole.Ad.Id, dir.addrs));
  bool late = false;
  std::optional<ydisc::UpdatePtr> got =
      RecvWithin(updates, &late, internal::kDirectoryCallTimeout + kSlack);
  ASSERT_FALSE(late) << "the id was not looked up at its other addresses";
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Id(), whole.Ad.Id);
  EXPECT_EQ((*got)->InterfaceName(), "if/moved");
}

// A scan cancelled while its directory holds every look-up ends: its queue
// closes and no look-up task is left.
TEST_F(DiscoveryTest, AScanCancelledWhileItsLookUpsAreHeldLeavesNoTask) {
  constexpr int kTasks = static_cast<int>(internal::kMaxFetches);
  std::vector<std::string> hosts;
  for (int h = 0; h < kTasks; ++h) hosts.push_back(base::Sprintf("127.0.0.%d", h + 2));
  silentListeners silent(hosts, 1);
  ASSERT_EQ(silent.names.size(), hosts.size());
  instance scanner = newInstance();
  auto [ctx, cancel] = child();
  base::Chan<ydisc::UpdatePtr> updates = scanner.session()->Scan(ctx, "").value();
  for (int i = 0; i < kTasks; ++i) {
    scanner.plugin->Inject(notReady(idOf(0xe8, static_cast<uint8_t>(i)), {silent.names[i]}));
  }
  ASSERT_TRUE(silent.OpenWithin(kTasks));
  cancel();
  bool late = false;
  while (RecvWithin(updates, &late)) {
  }
  ASSERT_FALSE(late) << "the scan's queue did not close";
  EXPECT_EQ(fetchThreadsOnce([](int n) { return n == 0; }), 0);
  int came = 0;
  EXPECT_TRUE(silent.AllClosedWithin(30 * base::Second, &came)) << came;
}

// The fetch of an attachment that the directory never sends gives up after
// the directory calls' deadline, whatever the caller's context allows: its
// queue delivers the error and closes.
TEST_F(DiscoveryTest, AnAttachmentItsDirectoryNeverSendsGivesUpAfterTheDeadline) {
  constexpr base::Duration kSlack = 10 * base::Second;
  servedDirectory dir(env_.ctx());
  ASSERT_FALSE(dir.addrs.empty());
  instance scanner = newInstance();
  auto updates = scan(scanner.session());
  AdInfo partial = wholeInfo(idOf(0xe0), "if/partial");
  partial.Status = AdStatusPartial;
  partial.DirAddrs = dir.addrs;
  scanner.plugin->Inject(partial);
  ydisc::UpdatePtr u = next(updates);
  ASSERT_TRUE(u);
  ASSERT_EQ(u->Id(), partial.Ad.Id);

  auto [ctx, cancel] = child();  // no deadline of its own
  base::Chan<ydisc::DataOrError> got = u->Attachment(ctx, "held");
  bool late = false;
  std::optional<ydisc::DataOrError> item =
      RecvWithin(got, &late, internal::kDirectoryCallTimeout + kSlack);
  ASSERT_FALSE(late) << "the fetch did not give up";
  ASSERT_TRUE(item.has_value());
  EXPECT_TRUE(item->Error);
  EXPECT_FALSE(RecvWithin(got).has_value()) << "the queue did not close";
}

// A directory answers only for the advertisement it was asked about, whole
// or for its attachments: an answer with another id, a lost notice or one
// more id to look up is dropped, so that a stranger's directory can neither
// speak for others' advertisements nor keep a task looking up forever. The
// look-ups of one host run one after another, so the answers before the
// last honest one have been through the scan when it is reported.
TEST_F(DiscoveryTest, ALookUpAnswersOnlyForTheAdvertisementAskedAbout) {
  servedDirectory liar(env_.ctx());
  ASSERT_FALSE(liar.addrs.empty());
  instance scanner = newInstance();
  auto updates = scan(scanner.session());
  // Reported before: the lost notice would take it away.
  const AdInfo known = wholeInfo(idOf(0xc0), "if/known");
  scanner.plugin->Inject(known);
  ydisc::UpdatePtr u = next(updates);
  ASSERT_TRUE(u);
  ASSERT_EQ(u->Id(), known.Ad.Id);

  const ydisc::AdId other = idOf(0xc1), looping = idOf(0xc2), honest = idOf(0xc3),
                    after = idOf(0xc4);
  liar.dir->Answer(other, {wholeInfo(idOf(0xc9), "if/spoken-for")});
  liar.dir->Answer(looping, {notReady(looping, liar.addrs)});
  AdInfo lost = wholeInfo(known.Ad.Id, "if/known");
  lost.Lost = true;
  liar.dir->Answer(known.Ad.Id, {lost});
  liar.dir->Answer(honest, {wholeInfo(honest, "if/honest")});
  liar.dir->Answer(after, {wholeInfo(after, "if/after")});
  for (const ydisc::AdId& id : {other, looping, known.Ad.Id, honest}) {
    scanner.plugin->Inject(notReady(id, liar.addrs));
  }
  u = next(updates);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Id(), honest) << u->InterfaceName() << (u->IsLost() ? " lost" : "");
  // An id queued after all of them: had the looping answer been taken, its
  // id would have been looked up again before this one.
  scanner.plugin->Inject(notReady(after, liar.addrs));
  u = next(updates);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Id(), after);
  EXPECT_EQ(liar.dir->calls()[looping], 1);
}

// An advertisement that names many directory addresses costs its look-up
// kMaxDirectoryDials connection attempts at once at most, each a thread of
// the RPC client, however many it names: here more than that, directories
// that accept and never answer, which hold each attempt until its round
// gives up. Each is dialed, once.
TEST_F(DiscoveryTest, ALookUpDialsABoundedNumberOfTheAddressesNamedAtOnce) {
  constexpr int kNamed = internal::kMaxDirectoryDials + 8;
  silentListeners silent({"127.0.0.2"}, kNamed);
  ASSERT_EQ(silent.names.size(), static_cast<size_t>(kNamed));
  instance scanner = newInstance();
  auto updates = scan(scanner.session());
  scanner.plugin->Inject(notReady(idOf(0xd0), silent.names));
  constexpr int kRounds =
      (kNamed + internal::kMaxDirectoryDials - 1) / internal::kMaxDirectoryDials;
  EXPECT_TRUE(silent.CameAndClosedWithin(
      kNamed, kRounds * internal::kDirectoryCallTimeout + 30 * base::Second))
      << silent.accepted() << " connections came";
  EXPECT_EQ(silent.accepted(), kNamed);
  EXPECT_LE(silent.maxOpen(), static_cast<int>(internal::kMaxDirectoryDials));
}

// Forty directory addresses that a scanner cannot reach, on loopback: some
// accept and never answer, the rest refuse, of both families where the
// machine has ::1. The reachable directory listens on ::1 then (else on
// 127.0.0.1), so that at least the IPv4 ones, on 127.0.0.10 to .18, sort
// before it: more than two rounds of dials.
struct farDirectory {
  static constexpr int kUnreachable = 40;
  const bool v6 = haveIPv6Loopback();
  silentListeners silent{v6 ? std::vector<std::string>{"127.0.0.10", "127.0.0.10", "::1"}
                            : std::vector<std::string>{"127.0.0.10", "127.0.0.10"},
                         1};
  servedDirectory dir;
  std::vector<std::string> addrs;  // the unreachable ones and the directory's

  explicit farDirectory(const context::Ptr& ctx) : dir(ctx, v6 ? "[::1]:0" : "") {
    addrs = silent.names;
    for (int h = 11; static_cast<int>(addrs.size()) < kUnreachable - (v6 ? 5 : 0); ++h) {
      for (const std::string& a : refusingAddrs(base::Sprintf("127.0.0.%d", h), 4)) {
        addrs.push_back(a);
      }
    }
    if (v6) {
      for (const std::string& a : refusingAddrs("::1", 5)) addrs.push_back(a);
    }
    addrs.resize(std::min<size_t>(addrs.size(), kUnreachable));
    EXPECT_EQ(addrs.size(), static_cast<size_t>(kUnreachable));
    EXPECT_EQ(dir.addrs.size(), 1u);
    addrs.insert(addrs.end(), dir.addrs.begin(), dir.addrs.end());
  }
  // The host the directory listens on, as a plugin tells where it heard
  // from.
  std::string host() const { return v6 ? "::1" : "127.0.0.1"; }
  // How many addresses sort before the directory's.
  size_t before() const {
    std::vector<std::string> sorted = addrs;
    std::sort(sorted.begin(), sorted.end());
    return std::find(sorted.begin(), sorted.end(), dir.addrs.front()) - sorted.begin();
  }
};

// A reachable directory address that sorts after more than two rounds of
// unreachable ones is still dialed, for a look-up and for an attachment's
// fetch: each round gives up at its deadline at most, and refusals at
// once. Kept to the first addresses, the directory was never called.
TEST_F(DiscoveryTest, ADirectoryAddressSortingAfterManyUnreachableOnesIsDialed) {
  constexpr base::Duration kSlack = 10 * base::Second;
  farDirectory far(env_.ctx());
  ASSERT_GE(far.before(), 2 * internal::kMaxDirectoryDials);
  const size_t rounds = far.before() / internal::kMaxDirectoryDials + 1;
  instance scanner = newInstance();
  auto updates = scan(scanner.session());
  AdInfo partial = wholeInfo(idOf(0xd8), "if/far");
  partial.Status = AdStatusPartial;
  partial.DirAddrs = far.addrs;
  far.dir.dir->Answer(partial.Ad.Id, {partial});
  far.dir.dir->AnswerAttachment(partial.Ad.Id, "far", "away");

  scanner.plugin->Inject(notReady(partial.Ad.Id, far.addrs));
  bool late = false;
  std::optional<ydisc::UpdatePtr> got =
      RecvWithin(updates, &late, rounds * internal::kDirectoryCallTimeout + kSlack);
  ASSERT_FALSE(late) << "the look-up never reached the directory";
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Id(), partial.Ad.Id);
  EXPECT_EQ((*got)->InterfaceName(), "if/far");

  auto [ctx, cancel] = child();
  std::optional<ydisc::DataOrError> item = RecvWithin(
      (*got)->Attachment(ctx, "far"), &late, rounds * internal::kDirectoryCallTimeout + kSlack);
  ASSERT_FALSE(late) << "the fetch did not end";
  ASSERT_TRUE(item.has_value());
  EXPECT_FALSE(item->Error) << item->Error.ToString();
  EXPECT_EQ(item->Data, "away");
}

// Where the plugin tells the host an advertisement was heard from, the
// directory addresses on that host are dialed first: the directory
// answers before the first round's silent addresses give up, however many
// addresses sort before its own.
TEST_F(DiscoveryTest, TheAddressesOfTheHostHeardFromAreDialedFirst) {
  farDirectory far(env_.ctx());
  ASSERT_GE(far.before(), internal::kMaxDirectoryDials);
  instance scanner = newInstance();
  auto updates = scan(scanner.session());
  const AdInfo whole = wholeInfo(idOf(0xd9), "if/near");
  far.dir.dir->Answer(whole.Ad.Id, {whole});
  AdInfo heard = notReady(whole.Ad.Id, far.addrs);
  heard.HeardFrom = far.host();
  scanner.plugin->Inject(heard);
  bool late = false;
  std::optional<ydisc::UpdatePtr> got =
      RecvWithin(updates, &late, internal::kDirectoryCallTimeout * 3 / 5);
  ASSERT_FALSE(late) << "the directory on the host heard from was not dialed first";
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Id(), whole.Ad.Id);
}

// A directory address that does not resolve is passed over, wherever it
// sorts: the directory's address beside it answers the look-up and the
// attachment's fetch. Names no mount table holds and garbage fail at once;
// listeners named as mount tables that never answer hang until their
// resolution's deadline, and that time is their own: the directory, named
// here as a mount table too so that its resolution asks it (it answers at
// once that it is none), still resolves after one. Nothing resolvable: the
// first failure.
TEST_F(DiscoveryTest, AnAddressThatDoesNotResolveLeavesTheOthers) {
  // The name of the endpoint that name names, as a mount table, over the
  // protocol given (or its own).
  auto asMountTable = [](const std::string& name, const std::string& protocol = "") {
    auto [address, suffix] = ::y42::naming::SplitAddressName(name);
    ::y42::naming::Endpoint ep = ::y42::naming::ParseEndpoint(address).value();
    ep.ServesMountTable = true;
    if (!protocol.empty()) ep.Protocol = protocol;
    return ep.Name();
  };
  servedDirectory dir(env_.ctx());
  ASSERT_EQ(dir.addrs.size(), 1u);
  silentListeners silent({"127.0.0.2", "127.0.0.2"}, 1);
  ASSERT_EQ(silent.names.size(), 2u);
  const AdInfo whole = wholeInfo(idOf(0xda), "if/resolved");
  dir.dir->Answer(whole.Ad.Id, {whole});
  dir.dir->AnswerAttachment(whole.Ad.Id, "a", "data");

  const std::string honest = dir.addrs.front();
  // Each in the order it is tried.
  const std::vector<std::string> cases[] = {
      {"-no/mount/table", honest},
      {honest, "no/mount/table"},
      {"/%garbage", asMountTable(silent.names[0], "tcp4"), asMountTable(honest),
       asMountTable(silent.names[1]), "/~garbage"},
  };
  for (const std::vector<std::string>& addrs : cases) {
    SCOPED_TRACE(::testing::PrintToString(addrs));
    ASSERT_TRUE(std::is_sorted(addrs.begin(), addrs.end()));
    const internal::dirClient client(addrs);
    bool more = false;
    base::Result<AdInfo> got = client.LookupRound(env_.ctx(), whole.Ad.Id, 0, &more);
    EXPECT_TRUE(got.ok() && got->Ad.Id == whole.Ad.Id)
        << (got.ok() ? got->Ad.Id.String() : got.error().ToString());
    base::Result<::y42::ydl::Bytes> data = client.GetAttachment(env_.ctx(), whole.Ad.Id, "a");
    EXPECT_TRUE(data.ok() && *data == "data") << (data.ok() ? *data : data.error().ToString());
  }

  base::Result<AdInfo> none =
      internal::dirClient({"no/mount/table", "-no/mount/table"}).Lookup(env_.ctx(), whole.Ad.Id);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(yerror::IDOf(none.error()), ::y42::naming::ErrNoSuchName.ID);
  EXPECT_NE(none.error().ToString().find("-no/mount/table"), std::string::npos)
      << none.error().ToString();
}

// A namespace that answers for names beginning "/!" as a stranger's
// mount tables may: "/!hang..." never, until the resolution's context ends
// (calling onHang first); "/!many..." with kMany servers. Other names go
// to the namespace it wraps. Counts the resolutions of "/!" names.
class strangerNamespace final : public ::y42::namespace_::T {
 public:
  static constexpr size_t kMany = 3 * internal::kMaxDirectoryServers;

  explicit strangerNamespace(std::shared_ptr<::y42::namespace_::T> ns) : ns_(std::move(ns)) {}

  std::function<void()> onHang = [] {};
  std::atomic<int> asked{0};

  base::Result<::y42::naming::MountEntry> Resolve(
      const context::Ptr& ctx, const std::string& name,
      const ::y42::naming::NamespaceOpts& opts) override {
    if (name.starts_with("/!hang")) {
      ++asked;
      onHang();
      context::Done(ctx)->Wait();
      return context::Err(ctx);
    }
    if (name.starts_with("/!many")) {
      ++asked;
      ::y42::naming::MountEntry e;
      for (size_t i = 0; i < kMany; ++i) e.Servers.push_back({name + "/" + std::to_string(i), {}});
      return e;
    }
    return ns_->Resolve(ctx, name, opts);
  }

  ::y42::naming::CacheCtls CacheCtl(const ::y42::naming::CacheCtls& c) override {
    return ns_->CacheCtl(c);
  }
  base::Error Delete(const context::Ptr& ctx, const std::string& name, bool subtree,
                     const ::y42::naming::NamespaceOpts& opts) override {
    return ns_->Delete(ctx, name, subtree, opts);
  }
  bool FlushCacheEntry(const context::Ptr& ctx, const std::string& name) override {
    return ns_->FlushCacheEntry(ctx, name);
  }
  base::Result<::y42::namespace_::PermissionsAndVersion> GetPermissions(
      const context::Ptr& ctx, const std::string& name,
      const ::y42::naming::NamespaceOpts& opts) override {
    return ns_->GetPermissions(ctx, name, opts);
  }
  base::Result<base::Chan<::y42::naming::GlobReply>> Glob(
      const context::Ptr& ctx, const std::string& pattern,
      const ::y42::naming::NamespaceOpts& opts) override {
    return ns_->Glob(ctx, pattern, opts);
  }
  base::Error Mount(const context::Ptr& ctx, const std::string& name, const std::string& server,
                    base::Duration ttl, const ::y42::naming::NamespaceOpts& opts) override {
    return ns_->Mount(ctx, name, server, ttl, opts);
  }
  base::Result<::y42::naming::MountEntry> ResolveToMountTable(
      const context::Ptr& ctx, const std::string& name,
      const ::y42::naming::NamespaceOpts& opts) override {
    return ns_->ResolveToMountTable(ctx, name, opts);
  }
  std::vector<std::string> Roots() override { return ns_->Roots(); }
  base::Error SetPermissions(const context::Ptr& ctx, const std::string& name,
                             const ::y42::security::access::Permissions& perms,
                             const std::string& version,
                             const ::y42::naming::NamespaceOpts& opts) override {
    return ns_->SetPermissions(ctx, name, perms, version, opts);
  }
  base::Error SetRoots(const std::vector<std::string>& roots) override {
    return ns_->SetRoots(roots);
  }
  base::Result<::y42::naming::MountEntry> ShallowResolve(
      const context::Ptr& ctx, const std::string& name,
      const ::y42::naming::NamespaceOpts& opts) override {
    return ns_->ShallowResolve(ctx, name, opts);
  }
  base::Error Unmount(const context::Ptr& ctx, const std::string& name, const std::string& server,
                      const ::y42::naming::NamespaceOpts& opts) override {
    return ns_->Unmount(ctx, name, server, opts);
  }

 private:
  const std::shared_ptr<::y42::namespace_::T> ns_;
};

// A caller that gives up while a stranger's name hangs in resolution, or
// before the call, ends the call at once: no name is asked after that
// (each would hold the caller for its share), and the caller's own error
// comes back, not a name's. The directory's own address, resolved without
// the network, is the stranger names' neighbour.
TEST_F(DiscoveryTest, ResolvingADirectorysAddressesEndsWithItsCaller) {
  constexpr int kHanging = 64;
  servedDirectory dir(env_.ctx());
  ASSERT_FALSE(dir.addrs.empty());
  const AdInfo whole = wholeInfo(idOf(0xdc), "if/resolved");
  dir.dir->Answer(whole.Ad.Id, {whole});
  std::vector<std::string> addrs = dir.addrs;
  for (int i = 0; i < kHanging; ++i) addrs.push_back(base::Sprintf("/!hang/%02d", i));

  enum class gives { upWhileANameHangs, upBeforeTheCall };
  for (gives g : {gives::upWhileANameHangs, gives::upBeforeTheCall}) {
    for (bool lookup : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "case " << static_cast<int>(g) << " lookup " << lookup);
      auto ns = std::make_shared<strangerNamespace>(::y42::GetNamespace(env_.ctx()));
      auto [ctx, cancel] = g == gives::upBeforeTheCall
                               ? context::WithTimeout(env_.ctx(), -base::Second)
                               : context::WithCancel(env_.ctx());
      ctx = ::y42::WithNamespace(ctx, ns);
      ns->onHang = cancel;
      const internal::dirClient client(addrs);
      base::Error err;
      if (lookup) {
        bool more = false;
        base::Result<AdInfo> got = client.LookupRound(ctx, whole.Ad.Id, 0, &more);
        if (!got.ok()) err = got.error();
      } else {
        auto opt = client.resolveDirAddrs(ctx);
        if (!opt.ok()) err = opt.error();
      }
      const base::Error want =
          g == gives::upBeforeTheCall ? context::DeadlineExceeded() : context::Canceled();
      EXPECT_TRUE(err == want) << (err ? err.ToString() : "no error");
      EXPECT_LE(ns->asked.load(), g == gives::upBeforeTheCall ? 0 : 1);
      cancel();
    }
  }
}

// A name a stranger's mount table answers for with ever more servers adds
// no more than the call dials at most, beside the directory's own
// addresses, which keep their places wherever they sort.
TEST_F(DiscoveryTest, AStrangersManyServersLeaveTheDirectorysAddresses) {
  servedDirectory dir(env_.ctx());
  ASSERT_FALSE(dir.addrs.empty());
  auto ns = std::make_shared<strangerNamespace>(::y42::GetNamespace(env_.ctx()));
  // A caller's deadline too far off to count in nanoseconds is no deadline.
  auto [far, cancel] = context::WithDeadline(env_.ctx(), base::Now().Add(base::Duration::Max()));
  const context::Ptr ctx = ::y42::WithNamespace(far, ns);
  std::vector<std::string> addrs{"/!many/a", "/!many/b"};
  addrs.insert(addrs.end(), dir.addrs.begin(), dir.addrs.end());

  auto opt = internal::dirClient(addrs).resolveDirAddrs(ctx);
  ASSERT_TRUE(opt.ok()) << opt.error().ToString();
  const std::vector<::y42::naming::MountedServer>& servers = (*opt)->Resolution.Servers;
  EXPECT_EQ(servers.size(), internal::kMaxDirectoryServers);
  EXPECT_LE(ns->asked.load(), 1);
  // In the order of their addresses: the stranger's first, as it sorts.
  std::vector<std::string> own;
  for (size_t i = servers.size() - dir.addrs.size(); i < servers.size(); ++i) {
    own.push_back(servers[i].Server);
  }
  EXPECT_EQ(own, dir.addrs);
  EXPECT_TRUE(servers.front().Server.starts_with("/!many/a/"));
  cancel();
}

// Strangers heard from one host announce a not-ready id each without
// pause, each id at a directory host of its own (or switching between
// those and one host all share) that accepts and never answers: hundreds
// of directory hosts. An honest not-ready advertisement heard from another
// host meanwhile is looked up at once: the turns go by the host heard
// from, of which the strangers have one, not by the hosts they name.
TEST_F(DiscoveryTest, StrangersNamingManyDirectoryHostsDoNotKeepAnHonestIdOut) {
  constexpr int kStrangers = 300;
  constexpr base::Duration kSlack = 10 * base::Second;
  std::vector<std::string> hosts;
  for (int i = 0; i < kStrangers; ++i) {
    hosts.push_back(base::Sprintf("127.0.%d.%d", 1 + i / 250, 1 + i % 250));
  }
  silentListeners strangers(hosts, 1);
  ASSERT_EQ(strangers.names.size(), hosts.size());
  struct {
    const char* name;
    bool switching;  // every other id names the one shared host
  } cases[] = {{"many hosts", false}, {"many hosts and one", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<AdInfo> flood;
    for (int i = 0; i < kStrangers; ++i) {
      const std::string& at = c.switching && i % 2 == 1 ? strangers.names[0] : strangers.names[i];
      AdInfo info =
          notReady(idOf(0xf1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)), {at});
      info.HeardFrom = "127.0.0.99";
      flood.push_back(std::move(info));
    }
    servedDirectory honest(env_.ctx());
    ASSERT_FALSE(honest.addrs.empty());
    const AdInfo whole = wholeInfo(idOf(0xab), "if/honest");
    honest.dir->Answer(whole.Ad.Id, {whole});
    auto heard = std::make_shared<MemoryPlugin>(std::make_shared<Bus>());
    std::shared_ptr<Factory> f =
        NewFactory(env_.ctx(), {std::make_shared<floodPlugin>(std::move(flood), true), heard})
            .value();
    auto [ctx, cancel] = child();
    base::Chan<ydisc::UpdatePtr> updates = f->New(nullptr).value()->Scan(ctx, "").value();
    ASSERT_TRUE(strangers.OpenWithin(1));

    AdInfo info = notReady(whole.Ad.Id, honest.addrs);
    info.HeardFrom = "127.0.0.1";
    heard->Inject(info);
    bool late = false;
    std::optional<ydisc::UpdatePtr> got =
        RecvWithin(updates, &late, internal::kDirectoryCallTimeout + kSlack);
    ASSERT_FALSE(late) << "the honest advertisement did not come";
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->Id(), whole.Ad.Id);
    EXPECT_EQ((*got)->InterfaceName(), "if/honest");

    cancel();
    while (RecvWithin(updates)) {
    }
    f->Shutdown();
  }
}

}  // namespace
}  // namespace x::ref::lib::discovery
