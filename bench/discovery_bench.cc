// Discovery's scan query matcher: Match of the sync engine's neighbourhood
// query on one advertisement (encoding it included) against its floor, the
// query engine's prepared statement run over the same row already encoded
// in an in-memory table. Prints the subject's rate as a share of the
// floor's, each the median of rounds that take turns.
//
//   discovery_bench [matches]
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "paired_rate.h"
#include "x/ref/lib/discovery/query.h"
#include "x/ref/lib/discovery/types.h"
#include "y42/context/context.h"
#include "y42/query/engine/internal/memdb_testutil.h"
#include "y42/query/engine/public/public.h"
#include "y42/yom/raw_bytes.h"

namespace {

namespace discovery = ::x::ref::lib::discovery;
namespace qe = ::y42::query::engine;

constexpr const char* kInterface = "yx/x/ref/services/tidestore/server/interfaces.Sync";

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "discovery_bench: %s failed\n", what);
    std::exit(1);
  }
}

void Print(const char* what, std::pair<double, double> r) {
  std::printf("  %-30s %10.0f/s vs %10.0f/s: %5.1f%%\n", what, r.first, r.second,
              100 * r.first / r.second);
}

void MatchSyncQuery(int n) {
  auto [ctx, cancel] = ::y42::context::RootContext();
  const std::string query = std::string("v.InterfaceName=\"") + kInterface + "\"";

  // What a sync peer advertises in the neighbourhood.
  ::y42::discovery::Advertisement ad;
  ad.Id.fill(7);
  ad.InterfaceName = kInterface;
  ad.Addresses = {"/@6@tcp@192.168.1.20:40123@@0123456789abcdef0123456789abcdef@m@@@"};
  ad.Attributes = {{"p", "/@6@tcp@192.168.1.20:40123@@0123456789abcdef0123456789abcdef@m@@@"}};

  base::Result<std::shared_ptr<discovery::Matcher>> m = discovery::NewMatcher(ctx, query);
  Check(m.ok(), "NewMatcher");

  auto db = std::make_shared<qe::testing::MemDb>();
  db->ctx = ctx;
  db->Add("d")->Put(ad.Id.String(), ::y42::yom::RawBytesOf(ad));
  auto ps = qe::public_::NewQueryEngine(db)->PrepareStatement("SELECT v FROM d WHERE " + query);
  Check(ps.ok(), "PrepareStatement");

  // Medians of alternating rounds.
  std::vector<double> med =
      MedianRates(n, 5,
                  {
                      [&] {
                        auto rows = (*ps)->Exec({});
                        Check(rows.ok() && rows->Stream->Advance(), "prepared statement");
                        rows->Stream->Cancel();
                      },
                      [&] {
                        base::Result<bool> ok = (*m)->Match(ad);
                        Check(ok.ok() && *ok, "Match");
                      },
                  });
  Print("Match of the sync query", {med[1], med[0]});
  cancel();
}

}  // namespace

int main(int argc, char** argv) {
  qe::testing::InitForTest();
  discovery::Init();
  int n = argc > 1 ? std::atoi(argv[1]) : 50000;
  std::printf("load average before: %s; medians of 5 alternating rounds\n", LoadAverage().c_str());
  MatchSyncQuery(n);
  std::printf("load average after: %s\n", LoadAverage().c_str());
  return 0;
}
