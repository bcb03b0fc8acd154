// A row put, get and delete through the database service, in process, as a
// request runs them: the dispatcher's lookup of the row's name, the row
// stub's method with a server call of the service's own principal, the
// collection's permission check, the value's encoding and the transaction
// or snapshot of the operation. Against each, the same operation on a bare
// watchable store over the same engine (a transaction holding the one put
// or delete; a snapshot for the get, and a get of the latest state without
// one), in the same run, in alternating rounds. Each line prints the medians
// of both rates over the rounds and the service's ratio to the store.
//
//   server_bench              10k rows, leveldb
//   server_bench 100000       the rows given
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "paired_rate.h"
#include "server_fixture.h"
#include "x/ref/services/tidestore/server/collection.h"
#include "x/ref/services/tidestore/server/database.h"
#include "x/ref/services/tidestore/server/dispatcher.h"
#include "x/ref/services/tidestore/server/row.h"
#include "x/ref/services/tidestore/server/service.h"
#include "x/ref/services/tidestore/store/util/util.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "y42/context/context.h"
#include "y42/naming/endpoint.h"
#include "y42/runtime.h"
#include "y42/security/access/access.h"
#include "y42/security/blessings.h"
#include "y42/security/call.h"
#include "y42/security/keys.h"
#include "y42/security/principal.h"
#include "y42/services/tidestore/service.h"
#include "y42/yom/raw_bytes.h"

namespace {

namespace server = x::ref::services::tidestore::server;
namespace store = x::ref::services::tidestore::store;
namespace watchable = x::ref::services::tidestore::store::watchable;
namespace tsapi = y42::services::tidestore;
namespace security = y42::security;
namespace rpc = y42::rpc;

using selfCall = SelfServerCall<rpc::ServerCall>;

std::string Key(uint64_t i) { return base::Sprintf("%08d", i); }

// Rounds of every comparison, taking turns.
constexpr int kRounds = 7;

void Print(const char* what, std::pair<double, double> r) {
  std::printf("%-12s service %9.0f op/s  store %9.0f op/s  ratio %.2f\n", what, r.first, r.second,
              r.first / r.second);
  std::fflush(stdout);
}

void Run(uint64_t rows) {
  ServerFixture f("serverbench");
  const y42::context::Ptr& ctx = f.ctx;
  server::dispatcher disp(f.svc);
  auto callFor = [&](const char* tag) { return selfCall(f.SelfCall(tag)); };
  const selfCall writeCall = callFor("Write");
  const selfCall readCall = callFor("Read");

  auto db = std::make_shared<server::database>(f.svc.get(), tsapi::Id{"svc", "db"});
  Check(!db->Create(ctx, writeCall, std::nullopt, *f.opts.Perms), "database");
  auto coll = std::make_shared<server::collectionReq>(tsapi::Id{"svc", "c"},
                                                      f.svc->openDb(tsapi::Id{"svc", "db"}));
  Check(!coll->create(ctx, writeCall, "", std::nullopt), "collection");
  const std::string prefix = "svc,db/svc,c/";

  // The bare store: the same engine, the same managed prefixes, the same
  // encoded values and row keys.
  std::shared_ptr<watchable::Store> st = f.BareStore();
  auto stKey = [](uint64_t i) { return std::string("r\xfesvc,c\xfe") + Key(i); };

  const y42::yom::RawBytes value = y42::yom::RawBytesOf(std::string(100, 'v'));
  const std::string encoded = *y42::yom::Encode(value);
  auto row = [&](uint64_t i) {
    auto found = disp.Lookup(ctx, prefix + Key(i));
    Check(found.ok(), "lookup");
    return std::static_pointer_cast<tsapi::RowServerStub>(found->first.Ptr);
  };

  // Fill both.
  for (uint64_t i = 0; i < rows; ++i) {
    Check(!row(i)->Put(ctx, writeCall, "", value), "fill");
    Check(!watchable::RunInTransaction(
              st, [&](watchable::Transaction& tx) { return tx.Put(stKey(i), encoded); }),
          "fill store");
  }

  std::mt19937_64 rng(rows);
  const int n = static_cast<int>(std::min<uint64_t>(rows, 20000));
  std::printf("%llu rows, leveldb\n", static_cast<unsigned long long>(rows));
  std::string buf;
  auto storePut = [&](uint64_t i) {
    Check(!watchable::RunInTransaction(
              st, [&](watchable::Transaction& tx) { return tx.Put(stKey(i), encoded); }),
          "store put");
  };
  auto storeGet = [&](uint64_t i) {
    Check(!store::RunWithSnapshot(
              st, [&](store::SnapshotOrTransaction& sn) { return sn.Get(stKey(i), &buf); }),
          "store get");
  };
  auto storeGetLatest = [&](uint64_t i) { Check(!st->Get(stKey(i), &buf), "store get latest"); };
  auto storeDelete = [&](uint64_t i) {
    Check(!watchable::RunInTransaction(
              st, [&](watchable::Transaction& tx) { return tx.Delete(stKey(i)); }),
          "store delete");
  };

  // Through the dispatcher, as a request names the row; then on the row
  // object alone, as the dispatcher hands it over.
  auto runAll = [&](const char* title, auto rowOf) {
    std::printf("%s\n", title);
    auto svcGet = [&] { Check(rowOf(rng() % rows)->Get(ctx, readCall, "").ok(), "get"); };
    Print("put", CompareMedian(
                     n, kRounds,
                     [&] { Check(!rowOf(rng() % rows)->Put(ctx, writeCall, "", value), "put"); },
                     [&] { storePut(rng() % rows); }));
    Print("get", CompareMedian(n * 5, kRounds, svcGet, [&] { storeGet(rng() % rows); }));
    Print("get/latest",
          CompareMedian(n * 5, kRounds, svcGet, [&] { storeGetLatest(rng() % rows); }));
    // Deletes of rows that exist, in key order; then the rows come back.
    uint64_t nextSvc = 0, nextSt = 0;
    Print("delete",
          CompareMedian(
              n, kRounds, [&] { Check(!rowOf(nextSvc++)->Delete(ctx, writeCall, ""), "delete"); },
              [&] { storeDelete(nextSt++); }));
    for (uint64_t i = 0; i < static_cast<uint64_t>(n); ++i) {
      Check(!rowOf(i)->Put(ctx, writeCall, "", value), "refill");
      storePut(i);
    }
  };
  runAll("through the dispatcher's lookup and the row stub:", row);
  runAll("on the row object:",
         [&](uint64_t i) { return std::make_shared<server::rowReq>(Key(i), coll); });
  // The row's get in a snapshot of its own, as a get inside a batch reads.
  Print("get/snapshot", CompareMedian(
                            n * 5, kRounds,
                            [&] {
                              server::rowReq r(Key(rng() % rows), coll);
                              Check(!coll->d->runWithExistingBatchOrNewSnapshot(
                                        ctx, readCall, "",
                                        [&](store::SnapshotOrTransaction& sn) {
                                          auto got = r.get(ctx, *readCall.Security(), sn);
                                          return got.ok() ? base::Error() : got.error();
                                        }),
                                    "get in a snapshot");
                            },
                            [&] { storeGet(rng() % rows); }));

  st->Close().IgnoreError();
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000;
  Run(rows);
  return 0;
}
