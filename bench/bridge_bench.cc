// A row put and a point get through the library's C interface, in process,
// against the same through the database service's methods, and against
// SQLite, in one run. Each of the three works on a fresh store of its own in
// a temporary directory, with the same keys (10 bytes) and the same value:
// the one-shot YOM encoding of a small record, as a host hands it over.
//
//   C interface  y42_tidestore_RowPut / RowGet on a bridge record installed
//                over a service started in process (as the bridge's tests
//                install it: runtime modules, a self-blessed principal,
//                tracing, the service on leveldb); every call mallocs its
//                inputs and frees its output as a host does.
//   service      the row object's Put and Get (the object the dispatcher
//                hands over), called with a local server call the bridge
//                itself made, on a second service set up the same way.
//   SQLite       WAL mode, a table (key TEXT PRIMARY KEY, value BLOB)
//                WITHOUT ROWID, prepared statements: INSERT OR REPLACE and
//                SELECT by key, each statement its own transaction.
//                synchronous=OFF: a store commit writes leveldb's log
//                without syncing it (see store/leveldb/leveldb.h), and OFF
//                is SQLite's write that never syncs either.
//
// Both services run in development mode without neighbourhood advertising,
// so that the clock asks no NTP server and nothing goes on the network.
// Puts replace existing rows and gets read existing rows, both at random
// keys (the same sequence for all three); the three take turns in rounds so
// that all see the same load, and each line prints the median rates over the
// rounds and the C interface's ratios to the other two (below 1: the C
// interface is slower).
//
//   bridge_bench            5000 and 100000 rows
//   bridge_bench 20000 ...  the sizes given
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "paired_rate.h"
#include "scale_sizes.h"
#include "temp_dir.h"
#include "x/ref/lib/flags/ytrace_flags.h"
#include "x/ref/lib/security/principal.h"
#include "x/ref/runtime/internal/modules.h"
#include "x/ref/runtime/internal/ytrace/ytrace.h"
#include "x/ref/services/tidestore/bridge/bridge.h"
#include "x/ref/services/tidestore/bridge/capi/tidestore_c.h"
#include "x/ref/services/tidestore/server/collection.h"
#include "x/ref/services/tidestore/server/dispatcher.h"
#include "x/ref/services/tidestore/server/row.h"
#include "x/ref/services/tidestore/server/service.h"
#include "y42/runtime.h"
#include "y42/security/blessings.h"
#include "y42/security/names.h"
#include "y42/security/principal.h"
#include "y42/services/tidestore/service.h"
#include "y42/ydl/record.h"
#include "y42/ydl/record_impl.h"
#include "y42/yom/oneshot.h"
#include "y42/yom/raw_bytes.h"

namespace {

namespace bridge = x::ref::services::tidestore::bridge;
namespace server = x::ref::services::tidestore::server;
namespace tsapi = y42::services::tidestore;

// The row value: a record whose one-shot encoding is about 100 bytes.
struct Note {
  std::string Title;
  std::string Body;
  int64_t Stamp = 0;
  bool Done = false;
  YDL_RECORD(Note, "yx/bench/bridge.Note", Title, Body, Stamp, Done)
};
YDL_DEFINE_RECORD(Note);

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bridge_bench: %s failed\n", what);
    abort();
  }
}

// A host's input record: a malloc'd copy that the library takes over.
char* Dup(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  Check(p != nullptr, "malloc");
  std::memcpy(p, s.data(), s.size());
  return p;
}
y42_tidestore_String CStr(const std::string& s) { return {Dup(s), static_cast<int>(s.size())}; }
y42_tidestore_Bytes CBytes(const std::string& b) {
  return {reinterpret_cast<uint8_t*>(Dup(b)), static_cast<int>(b.size())};
}

void CheckC(y42_tidestore_YError* err, const char* what) {
  if (err->id.p == nullptr) return;
  std::fprintf(stderr, "bridge_bench: %s failed: %s\n", what, err->msg.p);
  abort();
}

const char* const kPermsJson =
    R"({"Admin":{"In":["app"]},"Read":{"In":["app"]},"Write":{"In":["app"]},)"
    R"("Resolve":{"In":["app"]},"Debug":{"In":["app"]}})";
const char* const kDb = "app,db";
const char* const kCollection = "app,db/app,c";

// A service on leveldb under dir and a bridge record in front of its
// dispatcher, with no RPC server (as the bridge's tests install it). The
// record's root context carries a principal blessed "app" (which kPermsJson
// admits) and tracing, as the runtime installs them.
struct InProcess {
  std::shared_ptr<server::service> Service;
  std::shared_ptr<const bridge::Bridge> Bridge;
};

InProcess Serve(const std::string& dir) {
  auto p = x::ref::lib::security::NewPrincipal();
  Check(p.ok(), "principal");
  base::Result<y42::security::Blessings> self = (*p)->BlessSelf("app");
  Check(self.ok(), "blessing");
  Check(!(*p)->BlessingStore()->SetDefault(*self), "default blessings");
  Check(!y42::security::AddToRoots(**p, *self), "roots");
  y42::context::Ptr ctx = y42::WithPrincipal(y42::context::RootContext().first, *p);
  base::Result<y42::context::Ptr> traced =
      x::ref::runtime::internal::ytrace::Init(ctx, x::ref::lib::flags::YtraceFlags{});
  Check(traced.ok(), "tracing");
  server::ServiceOptions opts;
  opts.RootDir = dir;
  opts.Engine = "leveldb";
  opts.DevMode = true;
  opts.SkipPublishInNh = true;
  base::Result<std::shared_ptr<server::service>> svc = server::NewService(*traced, opts);
  Check(svc.ok(), "service");
  auto disp = std::make_shared<server::dispatcher>(*svc);
  return {*svc, std::make_shared<bridge::Bridge>(*traced, nullptr, std::move(disp))};
}

// The database and collection, made through the C interface of the bridge
// installed at the time.
void MakeDbAndCollection() {
  y42_tidestore_YError err{};
  y42_tidestore_DbCreate(CStr(kDb), {CBytes(kPermsJson)}, &err);
  CheckC(&err, "DbCreate");
  y42_tidestore_CollectionCreate(CStr(kCollection), {}, {}, &err);
  CheckC(&err, "CollectionCreate");
}

class Sqlite {
 public:
  explicit Sqlite(const std::string& path) {
    Check(sqlite3_open(path.c_str(), &db_) == SQLITE_OK, "sqlite open");
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=OFF");
    Exec("CREATE TABLE rows (k TEXT PRIMARY KEY, v BLOB) WITHOUT ROWID");
    Check(sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO rows (k, v) VALUES (?, ?)", -1, &put_,
                             nullptr) == SQLITE_OK,
          "sqlite prepare");
    Check(
        sqlite3_prepare_v2(db_, "SELECT v FROM rows WHERE k = ?", -1, &get_, nullptr) == SQLITE_OK,
        "sqlite prepare");
  }
  ~Sqlite() {
    sqlite3_finalize(put_);
    sqlite3_finalize(get_);
    sqlite3_close(db_);
  }

  void Put(const std::string& k, const std::string& v) {
    sqlite3_bind_text(put_, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
    sqlite3_bind_blob(put_, 2, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    Check(sqlite3_step(put_) == SQLITE_DONE, "sqlite put");
    sqlite3_reset(put_);
  }
  // The value, copied out as the C interface hands out a copy.
  std::string Get(const std::string& k) {
    sqlite3_bind_text(get_, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
    Check(sqlite3_step(get_) == SQLITE_ROW, "sqlite get");
    std::string v(static_cast<const char*>(sqlite3_column_blob(get_, 0)),
                  sqlite3_column_bytes(get_, 0));
    sqlite3_reset(get_);
    return v;
  }

 private:
  void Exec(const char* sql) {
    Check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql);
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* put_ = nullptr;
  sqlite3_stmt* get_ = nullptr;
};

void Print(const char* what, const std::vector<double>& r) {
  std::printf(
      "%-4s C %8.0f op/s  service %8.0f op/s  SQLite %8.0f op/s  C/service %.2f  C/SQLite %.2f\n",
      what, r[0], r[1], r[2], r[0] / r[1], r[0] / r[2]);
  std::fflush(stdout);
}

void Run(uint64_t rows) {
  const std::string dir = MakeTempDir("bridgebench");
  InProcess viaC = Serve(dir + "/c");
  InProcess direct = Serve(dir + "/svc");
  auto sql = std::make_unique<Sqlite>(dir + "/sqlite.db");

  // The direct service's database and collection, made through its own
  // bridge record; then the first one's, which stays installed.
  bridge::Install(direct.Bridge);
  MakeDbAndCollection();
  bridge::Install(viaC.Bridge);
  MakeDbAndCollection();

  Note note;
  note.Title = "groceries";
  note.Body = "milk, eggs, flour";
  note.Stamp = 1765700000;
  note.Done = true;
  base::Result<std::string> enc = y42::yom::Encode(note);
  Check(enc.ok(), "encode");
  const std::string value = *enc;  // what a host puts and gets back
  y42::yom::RawBytes raw;
  Check(!y42::yom::Decode(value, &raw), "decode");

  std::vector<std::string> keys, names;
  for (uint64_t i = 0; i < rows; ++i) {
    keys.push_back(base::Sprintf("k%09d", i));
    names.push_back(std::string(kCollection) + "/" + keys.back());
  }

  // The service's row objects, as the dispatcher makes them, and the local
  // server calls the bridge makes for a put and a get.
  auto coll = std::make_shared<server::collectionReq>(
      tsapi::Id{"app", "c"}, direct.Service->openDb(tsapi::Id{"app", "db"}));
  auto [putCtx, putCall] =
      direct.Bridge->NewCtxCall(names[0], bridge::MethodDesc(tsapi::RowDesc(), "Put"));
  auto [getCtx, getCall] =
      direct.Bridge->NewCtxCall(names[0], bridge::MethodDesc(tsapi::RowDesc(), "Get"));
  const tsapi::BatchHandle none;

  auto cPut = [&](uint64_t i) {
    y42_tidestore_YError err{};
    y42_tidestore_RowPut(CStr(names[i]), {}, CBytes(value), &err);
    CheckC(&err, "RowPut");
  };
  auto cGet = [&](uint64_t i) {
    y42_tidestore_YError err{};
    y42_tidestore_Bytes out{};
    y42_tidestore_RowGet(CStr(names[i]), {}, &out, &err);
    CheckC(&err, "RowGet");
    Check(out.n == static_cast<int>(value.size()), "RowGet size");
    y42_tidestore_FreeBytes(&out);
  };
  auto svcPut = [&](uint64_t i) {
    server::rowReq r(keys[i], coll);
    Check(!r.Put(putCtx, *putCall, none, raw), "service put");
  };
  auto svcGet = [&](uint64_t i) {
    server::rowReq r(keys[i], coll);
    base::Result<y42::yom::RawBytes> got = r.Get(getCtx, *getCall, none);
    Check(got.ok(), "service get");
  };
  auto sqlPut = [&](uint64_t i) { sql->Put(keys[i], value); };
  auto sqlGet = [&](uint64_t i) {
    Check(sql->Get(keys[i]).size() == value.size(), "sqlite get size");
  };

  for (uint64_t i = 0; i < rows; ++i) {
    cPut(i);
    svcPut(i);
    sqlPut(i);
  }

  // The same random keys for all three: each way walks the list on its own.
  std::mt19937_64 rng(rows);
  std::vector<uint64_t> order(1 << 16);
  for (uint64_t& k : order) k = rng() % rows;
  auto walk = [&](auto op) {
    return [op, &order, next = size_t(0)]() mutable { op(order[next++ % order.size()]); };
  };

  std::printf("%llu rows, key %zu bytes, value %zu bytes (a yx/bench/bridge.Note)\n",
              static_cast<unsigned long long>(rows), keys[0].size(), value.size());
  const int n = static_cast<int>(std::min<uint64_t>(rows, 20000));
  constexpr int kRounds = 7;
  Print("put", MedianRates(n, kRounds, {walk(cPut), walk(svcPut), walk(sqlPut)}));
  Print("get", MedianRates(n * 5, kRounds, {walk(cGet), walk(svcGet), walk(sqlGet)}));

  bridge::Install(nullptr);
  viaC.Service->Close();
  direct.Service->Close();
  sql.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  x::ref::runtime::internal::InitModules();
  std::vector<uint64_t> sizes =
      argc > 1 ? ScaleSizes(argc, argv) : std::vector<uint64_t>{5000, 100000};
  for (uint64_t rows : sizes) Run(rows);
  return 0;
}
