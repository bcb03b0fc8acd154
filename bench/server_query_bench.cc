// A SELECT with a WHERE clause over every row of a collection, run through
// the database service's Exec (the data source over the database's store,
// the collection's permission check, a snapshot of its own, each row sent
// to a call that counts it) against the same query engine over a bare data
// source that scans a watchable store holding the same keys and values, in
// the same run, in alternating rounds. Prints both rates (statements and
// rows per second) and the service's ratio to the bare source.
//
//   server_query_bench             100k rows, leveldb
//   server_query_bench 20000       the rows given
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "paired_rate.h"
#include "server_fixture.h"
#include "x/ref/services/tidestore/server/collection.h"
#include "x/ref/services/tidestore/server/database.h"
#include "x/ref/services/tidestore/server/service.h"
#include "x/ref/services/tidestore/store/util/util.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "y42/context/context.h"
#include "y42/naming/endpoint.h"
#include "y42/query/engine/datasource/datasource.h"
#include "y42/query/engine/public/public.h"
#include "y42/runtime.h"
#include "y42/security/access/access.h"
#include "y42/security/blessings.h"
#include "y42/security/call.h"
#include "y42/security/keys.h"
#include "y42/security/principal.h"
#include "y42/services/tidestore/database.h"
#include "y42/yom/oneshot.h"
#include "y42/yom/raw_bytes.h"

namespace {

namespace server = x::ref::services::tidestore::server;
namespace store = x::ref::services::tidestore::store;
namespace watchable = x::ref::services::tidestore::store::watchable;
namespace tsapi = y42::services::tidestore;
namespace security = y42::security;
namespace rpc = y42::rpc;
namespace ds = y42::query::engine::datasource;
namespace public_ = y42::query::engine::public_;

// An Exec call of the service's own principal that counts the items sent.
class execCall final : public SelfServerCall<tsapi::DatabaseExecServerCall>,
                       public rpc::Sender<tsapi::RawValues> {
 public:
  using SelfServerCall::SelfServerCall;
  rpc::Sender<tsapi::RawValues>& SendStream() override { return *this; }
  base::Error Send(const tsapi::RawValues&) override {
    ++sent;
    return base::Error();
  }
  uint64_t sent = 0;
};

// The floor: a data source that scans the key ranges of one table in a
// snapshot of a bare store and decodes each value, nothing more.
class bareStream final : public ds::KeyValueStream {
 public:
  explicit bareStream(std::vector<std::shared_ptr<store::Stream>> s) : s_(std::move(s)) {}
  bool Advance() override {
    while (i_ < s_.size()) {
      if (s_[i_]->Advance()) {
        key_.assign(s_[i_]->Key(&kbuf_).substr(kPrefixLen));
        Check(!y42::yom::Decode(s_[i_]->Value(&vbuf_), &value_), "decode");
        return true;
      }
      ++i_;
    }
    return false;
  }
  void Cancel() override {
    for (auto& s : s_) s->Cancel();
  }
  base::Error Err() override { return base::Error(); }
  KeyValueRef KeyValue() override { return {key_, value_}; }

  static constexpr size_t kPrefixLen = sizeof("r\xfeyx:u:wux,T\xfe") - 1;

 private:
  std::vector<std::shared_ptr<store::Stream>> s_;
  size_t i_ = 0;
  std::string key_, kbuf_, vbuf_;
  y42::yom::RawBytes value_;
};

class bareTable final : public ds::Table {
 public:
  explicit bareTable(std::shared_ptr<store::Snapshot> sn) : sn_(std::move(sn)) {}
  base::Result<bool> Delete(const std::string&) override { return false; }
  std::vector<ds::Index> GetIndexFields() override { return {}; }
  base::Result<std::shared_ptr<ds::KeyValueStream>> Scan(
      const std::vector<ds::IndexRanges>& ranges) override {
    std::vector<std::shared_ptr<store::Stream>> streams;
    const std::string prefix("r\xfeyx:u:wux,T\xfe");
    for (const ds::StringFieldRange& r : *ranges.front().StringRanges) {
      std::string limit = r.Limit.empty() ? std::string("r\xfeyx:u:wux,T\xff") : prefix + r.Limit;
      streams.push_back(sn_->Scan(prefix + r.Start, limit));
    }
    return std::shared_ptr<ds::KeyValueStream>(std::make_shared<bareStream>(std::move(streams)));
  }

 private:
  std::shared_ptr<store::Snapshot> sn_;
};

class bareDb final : public ds::Database {
 public:
  bareDb(y42::context::Ptr ctx, std::shared_ptr<store::Snapshot> sn)
      : ctx_(std::move(ctx)), sn_(std::move(sn)) {}
  y42::context::Ptr GetContext() override { return ctx_; }
  base::Result<std::shared_ptr<ds::Table>> GetTable(const std::string&, bool) override {
    return std::shared_ptr<ds::Table>(std::make_shared<bareTable>(sn_));
  }

 private:
  y42::context::Ptr ctx_;
  std::shared_ptr<store::Snapshot> sn_;
};

void Run(uint64_t rows) {
  ServerFixture f("serverquerybench");
  const y42::context::Ptr& ctx = f.ctx;
  auto callFor = [&](const char* tag) { return f.SelfCall(tag, "Exec"); };
  execCall writeCall(callFor("Write"));

  auto absent = std::make_shared<server::database>(f.svc.get(), tsapi::Id{"svc", "db"});
  Check(!absent->Create(ctx, writeCall, std::nullopt, *f.opts.Perms), "database");
  std::shared_ptr<server::database> db = f.svc->openDb(tsapi::Id{"svc", "db"});
  auto coll = std::make_shared<server::collectionReq>(tsapi::Id{"yx:u:wux", "T"}, db);
  Check(!coll->create(ctx, writeCall, "", std::nullopt), "collection");

  std::shared_ptr<watchable::Store> st = f.BareStore();

  // Both filled alike, a thousand rows to a transaction: the value is the
  // row's number modulo 1000, so the WHERE keeps one row in ten.
  for (uint64_t i = 0; i < rows; i += 1000) {
    for (const std::shared_ptr<watchable::Store>& s : {db->st(), st}) {
      auto tx = s->NewWatchableTransaction();
      for (uint64_t j = i; j < std::min(rows, i + 1000); ++j) {
        std::string k = std::string("r\xfeyx:u:wux,T\xfe") + base::Sprintf("%08d", j);
        Check(!tx->Put(k, *y42::yom::Encode(int64_t(j % 1000))), "fill");
      }
      Check(!tx->Commit(), "fill commit");
    }
  }

  const std::string query = "select k, v from T where v < 100";
  const uint64_t want = (rows / 1000) * 100 + std::min<uint64_t>(rows % 1000, 100);
  auto throughService = [&] {
    execCall call(callFor("Read"));
    Check(!db->Exec(ctx, call, "", query, {}), "exec");
    Check(call.sent == want + 1, "service rows");
  };
  auto bare = [&] {
    std::shared_ptr<store::Snapshot> sn = st->NewSnapshot();
    auto qe = public_::NewQueryEngine(std::make_shared<bareDb>(ctx, sn));
    auto r = qe->Exec(query);
    Check(r.ok(), "bare exec");
    uint64_t n = 0;
    while (r->Stream->Advance()) {
      std::vector<y42::yom::RawBytes> row = r->Stream->Result();
      ++n;
    }
    Check(!r->Stream->Err() && n == want, "bare rows");
    sn->Abort().IgnoreError();
  };

  std::printf("%llu rows, leveldb; %s\n", static_cast<unsigned long long>(rows), query.c_str());
  auto [svcRate, bareRate] = Compare(10, throughService, bare);
  std::printf(
      "select   service %7.2f stmt/s (%9.0f rows/s)  bare %7.2f stmt/s (%9.0f rows/s)"
      "  ratio %.2f\n",
      svcRate, svcRate * rows, bareRate, bareRate * rows, svcRate / bareRate);

  st->Close().IgnoreError();
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  Run(rows);
  return 0;
}
