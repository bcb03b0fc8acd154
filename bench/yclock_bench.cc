// The virtual clock's cost where it matters: a watchable put commit stamped
// by the virtual clock (which reads and decodes its record from the
// top-level store on every Now) against the same commit stamped by the
// system clock, and YClock::Now against a read of the system clock, each
// pair measured in one run. Prints each subject's rate as a share of its
// floor's.
//
//   yclock_bench [commits]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/fmt.h"
#include "base/time.h"
#include "paired_rate.h"
#include "x/ref/services/tidestore/store/util/util.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "x/ref/services/tidestore/yclock/yclock.h"

namespace {

namespace store = ::x::ref::services::tidestore::store;
namespace watchable = ::x::ref::services::tidestore::store::watchable;
namespace yclock = ::x::ref::services::tidestore::yclock;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "yclock_bench: %s failed\n", what);
    std::exit(1);
  }
}

std::shared_ptr<store::Store> Open(const std::string& dir) {
  auto st = store::util::OpenStore("leveldb", dir, {.CreateIfMissing = true});
  Check(st.ok(), "open");
  return *st;
}

void Print(const char* what, std::pair<double, double> r) {
  std::printf("  %-26s %10.0f/s vs %10.0f/s: %5.1f%%\n", what, r.first, r.second,
              100 * r.first / r.second);
}

void Run(int n) {
  yclock::Init();
  watchable::Init();
  std::string dir = (std::filesystem::temp_directory_path() / "yclock_bench_XXXXXX").string();
  Check(mkdtemp(dir.data()) != nullptr, "mkdtemp");

  // The top-level store with the clock's record, and two database stores:
  // one stamped by the virtual clock, one by the system clock.
  std::shared_ptr<store::Store> top = Open(dir + "/top");
  auto clock = std::make_shared<yclock::YClock>(top);
  Check(!clock->InitYClockData(), "init");
  auto wrap = [&](const std::string& name, watchable::Clock* c) {
    auto st = watchable::Wrap(Open(dir + "/" + name), c, {std::vector<std::string>{"r"}});
    Check(st.ok(), "wrap");
    return *st;
  };
  std::shared_ptr<watchable::Store> virt = wrap("virtual", clock.get());
  std::shared_ptr<watchable::Store> sys = wrap("system", watchable::SystemClock());

  const std::string value(100, 'v');
  auto put = [&](const std::shared_ptr<watchable::Store>& st, int* i) {
    std::string key = base::Sprintf("r\xfe%06d", (*i)++ % 10000);
    Check(!watchable::RunInTransaction(
              st, [&](watchable::Transaction& tx) { return tx.Put(key, value); }),
          "put");
  };
  int iv = 0, is = 0;
  std::printf("%d commits, leveldb\n", n);
  Print("put commit, virtual clock", Compare(
                                         n, [&] { put(virt, &iv); }, [&] { put(sys, &is); }));
  std::shared_ptr<yclock::SystemClock> real = yclock::newRealSystemClock();
  Print("YClock::Now vs system now",
        Compare(
            n * 10, [&] { Check(clock->Now().ok(), "now"); }, [&] { (void)real->Now(); }));

  virt->Close().IgnoreError();
  sys->Close().IgnoreError();
  top->Close().IgnoreError();
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  Run(n);
  return 0;
}
