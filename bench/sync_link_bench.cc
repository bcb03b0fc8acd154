// One link on the version graph of a row with a long history, over leveldb:
// the row's local history l0 <- l1 <- ... <- l<n-1> (its head) and a few
// branches received from a peer, each from l<n-10>. A link joins the two
// heads as conflict resolution does, either way: the peer's head taking the
// local head as parent (the peer's version wins), and the local head taking
// the peer's (the local version wins). Each link is made in a transaction
// that is then aborted, so that each starts from the same graph; the median
// of each is printed, for a row of 100,000 and of 1,000,000 versions.
//
//   sync_link_bench [bound ms]   (exits 1 when a median passes it; 10 by default)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "x/ref/services/tidestore/store/util/util.h"
#include "x/ref/services/tidestore/ysync/dag.h"
#include "x/ref/services/tidestore/ysync/ysync.h"

namespace {

namespace ts = ::x::ref::services::tidestore;
namespace store = ts::store;
namespace ysync = ts::ysync;
using Clock = std::chrono::steady_clock;

const y42::context::Ptr& Ctx() {
  static const y42::context::Ptr* ctx = new y42::context::Ptr(y42::context::RootContext().first);
  return *ctx;
}

void Check(const base::Error& err, const char* what) {
  if (err) {
    std::fprintf(stderr, "sync_link_bench: %s: %s\n", what, err.ToString().c_str());
    std::exit(1);
  }
}

const std::string kOid =
    "r\xfe"
    "root:app,c\xfe"
    "hot";
constexpr int kBranches = 5;

std::string Local(int i) { return base::Sprintf("l%07d", i); }
std::string Branch(int b) { return base::Sprintf("r%d", b); }

// The row's history of n versions and the peer's branches.
void Build(const std::shared_ptr<store::Store>& st, ysync::batchTable& batches, int n) {
  constexpr int kPerTx = 1000;
  for (int first = 0; first < n; first += kPerTx) {
    Check(store::RunInTransaction(st,
                                  [&](store::Transaction& tx) -> base::Error {
                                    for (int i = first; i < std::min(n, first + kPerTx); ++i) {
                                      std::vector<std::string> ps;
                                      if (i > 0) ps.push_back(Local(i - 1));
                                      if (auto err =
                                              ysync::addNode(Ctx(), tx, batches, kOid, Local(i),
                                                             "log", false, ps, 0, nullptr)) {
                                        return err;
                                      }
                                    }
                                    return base::Error();
                                  }),
          "history");
  }
  Check(store::RunInTransaction(st,
                                [&](store::Transaction& tx) -> base::Error {
                                  for (int b = 0; b < kBranches; ++b) {
                                    if (auto err = ysync::addNode(Ctx(), tx, batches, kOid,
                                                                  Branch(b), "log", false,
                                                                  {Local(n - 10)}, 0, nullptr)) {
                                      return err;
                                    }
                                  }
                                  return base::Error();
                                }),
        "branches");
}

// The median time of one link version <- parent for each branch, in a
// transaction aborted after it.
double LinkMs(const std::shared_ptr<store::Store>& st, ysync::batchTable& batches, bool remoteWins,
              int n) {
  std::vector<double> ms;
  for (int b = 0; b < kBranches; ++b) {
    std::shared_ptr<store::Transaction> tx = st->NewTransaction();
    const std::string head = Local(n - 1), peer = Branch(b);
    auto t0 = Clock::now();
    Check(remoteWins ? ysync::addParent(Ctx(), *tx, batches, kOid, peer, head, 0, nullptr)
                     : ysync::addParent(Ctx(), *tx, batches, kOid, head, peer, 0, nullptr),
          "link");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    tx->Abort().IgnoreError();
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const double bound = argc > 1 ? std::atof(argv[1]) : 10;
  ysync::Init();
  std::string dir = (std::filesystem::temp_directory_path() / "sync_link_bench_XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return 1;
  bool within = true;
  for (int n : {100000, 1000000}) {
    auto st =
        store::util::OpenStore("leveldb", dir + "/" + std::to_string(n), {.CreateIfMissing = true});
    Check(st.ok() ? base::Error() : st.error(), "open");
    ysync::batchTable batches([] { return uint64_t{1}; });
    auto t0 = Clock::now();
    Build(*st, batches, n);
    const double built = std::chrono::duration<double>(Clock::now() - t0).count();
    const double remote = LinkMs(*st, batches, true, n), local = LinkMs(*st, batches, false, n);
    std::printf("a row of %d versions (built in %.1f s), leveldb: one link, median of %d\n", n,
                built, kBranches);
    std::printf("  the peer's head takes the local head as parent   %10.3f ms\n", remote);
    std::printf("  the local head takes the peer's head as parent   %10.3f ms\n", local);
    within = within && remote <= bound && local <= bound;
    (*st)->Close().IgnoreError();
  }
  std::filesystem::remove_all(dir);
  std::printf("bound %.1f ms: %s\n", bound, within ? "within" : "beyond");
  return within ? 0 : 1;
}
