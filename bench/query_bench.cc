// Query engine: parsing and checking a typical statement, and a full scan
// with a WHERE clause on a field over 100k rows of an in-memory source.
#include <benchmark/benchmark.h>

#include "y42/query/engine/internal/memdb_testutil.h"
#include "y42/query/engine/internal/query_checker/query_checker.h"
#include "y42/query/engine/internal/query_parser/query_parser.h"
#include "y42/query/engine/public/public.h"
#include "y42/ydl/record.h"
#include "y42/ydl/record_impl.h"

namespace {

namespace qe = y42::query::engine;
namespace qp = qe::internal::query_parser;

// The row value of the scan benchmark; its field names are what v.Name and v.Age in the statements
// refer to.
struct Person {
  std::string Name;
  int64_t Age = 0;
  YDL_RECORD(Person, "yx/y42/query/bench.Person", Name, Age)
};
YDL_DEFINE_RECORD(Person);

constexpr const char* kStatement =
    "select k, v.Name, Str(v.Age) as age from Customer where v.Age > 30 and "
    "(k like \"c1%\" or v.Name = \"alice\") limit 100 offset 2";

void BM_ParseAndCheck(benchmark::State& state) {
  qe::testing::InitForTest();
  qe::testing::MemDb db;
  // The table gets no rows, since the statement is parsed and checked here but never executed.
  db.Add("Customer");
  for (auto _ : state) {
    auto s = qp::Parse(db, kStatement);
    if (!s.ok()) state.SkipWithError("parse");
    if (qe::internal::query_checker::Check(db, **s)) state.SkipWithError("check");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_ParseAndCheck);

void BM_ScanWhereField100k(benchmark::State& state) {
  qe::testing::InitForTest();
  auto db = std::make_shared<qe::testing::MemDb>();
  auto t = db->Add("Customer");
  for (int i = 0; i < 100000; ++i) {
    // Ages cycle through 0 to 99, so each age falls on 1000 of the 100000 rows: 42 on rows 42,
    // 142, 242 and so on.
    Person p{"name" + std::to_string(i), i % 100};
    // Adding 1000000 keeps every key at seven digits, c1000000 to c1099999, so string order
    // matches insertion order.
    t->Put("c" + std::to_string(1000000 + i), y42::yom::RawBytesOf(p));
  }
  auto engine = qe::public_::NewQueryEngine(db);
  for (auto _ : state) {
    auto r = engine->Exec("select k from Customer where v.Age = 42");
    int64_t n = 0;
    while (r->Stream->Advance()) ++n;
    // A count other than 100000 / 100 means the filter or the scan went wrong, so the timing is
    // rejected.
    if (n != 1000) state.SkipWithError("wrong count");
  }
  // Items are the rows scanned, not the 1000 returned.
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_ScanWhereField100k)->Unit(benchmark::kMillisecond);

}  // namespace
