// A scan's loop over ready advertisements against the same records through
// a bare toolkit queue, measured in one run: each pass hands 10,000 ready
// advertisement infos (new ids) to a plugin's scan queue and receives the
// 10,000 found updates the scan makes of them; the floor hands the same
// records through one base::Chan of the same room to a reader thread.
// Prints the scan's rate as a share of the floor's, each the median of
// rounds that take turns.
//
//   discovery_scan_bench [passes]
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/go.h"
#include "base/mutex.h"
#include "paired_rate.h"
#include "x/ref/lib/discovery/discovery.h"
#include "x/ref/lib/discovery/discovery_testutil.h"
#include "x/ref/lib/discovery/plugin.h"
#include "x/ref/lib/discovery/types.h"

namespace {

namespace disc = ::x::ref::lib::discovery;
namespace context = ::y42::context;

constexpr int kAds = 10000;
constexpr size_t kRoom = 10;
constexpr int kRounds = 5;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "discovery_scan_bench: %s failed\n", what);
    std::exit(1);
  }
}

// A plugin whose scan queue the benchmark writes itself.
class feedPlugin final : public disc::Plugin {
 public:
  base::Error Advertise(const context::Ptr&, std::shared_ptr<const disc::AdInfo>,
                        disc::DoneFunc) override {
    return base::NewError("not advertising");
  }
  void Close() override {}
  base::Error Scan(const context::Ptr& ctx, const std::string&, disc::AdInfoQueue out,
                   disc::DoneFunc done) override {
    base::MutexLock l(&mu_);
    out_ = out;
    done_ = std::move(done);
    ctx_ = ctx;
    return base::Error();
  }
  disc::AdInfoQueue out() {
    base::MutexLock l(&mu_);
    return out_;
  }
  void finish() {
    base::MutexLock l(&mu_);
    if (done_) done_();
    done_ = nullptr;
  }

 private:
  base::Mutex mu_;
  disc::AdInfoQueue out_ GUARDED_BY(mu_) = disc::AdInfoQueue::Nil();
  disc::DoneFunc done_ GUARDED_BY(mu_);
  context::Ptr ctx_ GUARDED_BY(mu_);
};

disc::AdInfo record(int i) {
  disc::AdInfo info;
  info.Ad.InterfaceName = "yx/bench/Service";
  info.Ad.Addresses = {"/127.0.0.1:" + std::to_string(1000 + i % 50000)};
  info.Ad.Attributes["k"] = "v" + std::to_string(i);
  info.Hash[0] = static_cast<uint8_t>(i);
  info.TimestampNs = 1 + i;
  info.Status = disc::AdStatusReady;
  return info;
}

// Writes pass's ids into the copy: every pass finds new advertisements.
std::shared_ptr<disc::AdInfo> copyFor(const disc::AdInfo& r, uint32_t pass, uint32_t i) {
  auto c = std::make_shared<disc::AdInfo>(r);
  for (int b = 0; b < 4; ++b) {
    c->Ad.Id[b] = static_cast<uint8_t>(pass >> (8 * b));
    c->Ad.Id[4 + b] = static_cast<uint8_t>(i >> (8 * b));
  }
  c->Ad.Id[15] = 1;
  return c;
}

// One scan with the query, against the floor; prints the share.
void Measure(const disc::testing::LoopbackEnv& env, const std::vector<disc::AdInfo>& records,
             int passes, const char* label, const std::string& query) {
  auto plugin = std::make_shared<feedPlugin>();
  auto f = disc::NewFactory(env.ctx(), {plugin});
  Check(f.ok(), "NewFactory");
  auto d = (*f)->New(env.ctx());
  Check(d.ok(), "New");
  auto [sctx, cancel] = context::WithCancel(env.ctx());
  auto updates = (*d)->Scan(sctx, query);
  Check(updates.ok(), "Scan");
  disc::AdInfoQueue in = plugin->out();

  uint32_t scanPass = 0;
  auto scan = [&] {
    ++scanPass;
    base::Task writer = base::Go("bench-writer", [&] {
      for (int i = 0; i < kAds; ++i) in.Send(copyFor(records[i], scanPass, i));
    });
    for (int i = 0; i < kAds; ++i) Check(updates->Recv().has_value(), "update");
    writer.Join();
  };
  uint32_t floorPass = 0;
  auto floor = [&] {
    ++floorPass;
    base::Chan<std::shared_ptr<disc::AdInfo>> ch(kRoom);
    base::Task writer = base::Go("bench-writer", [&] {
      for (int i = 0; i < kAds; ++i) ch.Send(copyFor(records[i], floorPass, i));
    });
    for (int i = 0; i < kAds; ++i) Check(ch.Recv().has_value(), "receive");
    writer.Join();
  };
  // Medians of alternating rounds, in advertisements per second.
  std::vector<double> r = MedianRates(passes, kRounds, {floor, scan});
  std::printf("  %-30s %10.0f/s vs %10.0f/s: %5.1f%%\n", label, kAds * r[1], kAds * r[0],
              100 * r[1] / r[0]);
  cancel();
  plugin->finish();
  (*f)->Shutdown();
}

}  // namespace

int main(int argc, char** argv) {
  int passes = argc > 1 ? std::atoi(argv[1]) : 20;
  disc::testing::LoopbackEnv env;
  std::vector<disc::AdInfo> records;
  records.reserve(kAds);
  for (int i = 0; i < kAds; ++i) records.push_back(record(i));
  std::printf("discovery scan passes of %d ready advertisements against a bare queue:\n", kAds);
  std::printf("load average before: %s; medians of %d alternating rounds\n", LoadAverage().c_str(),
              kRounds);
  Measure(env, records, passes, "empty query", "");
  Measure(env, records, passes, "interface query", "v.InterfaceName = \"yx/bench/Service\"");
  std::printf("load average after: %s\n", LoadAverage().c_str());
  return 0;
}
