// The query engine at scale against SQLite, in one run: at each size the same
// rows (a record of five fields under keys "c00000000"...) are loaded into an
// in-memory data source, into a leveldb-backed store read through a small
// data source written here (rows stored as their YOM encoding, handed to the
// engine encoded as the database service hands them), and into an in-memory SQLite database twice:
// as JSON text read with json_extract, and as real columns. Each statement
// runs through all four (the store's rows handed to the engine both encoded
// and decoded), and the rows each returns are checked equal; then
// each is timed in rounds that take turns so that all see the same load, and
// each statement prints the median rates and the engine's ratios to SQLite's
// (above 1: the engine is faster), and to the scan of its own source read
// alone (its floor).
//
// Rates are rows per second: the table's rows for the full scans, the rows
// returned for the key range (which reads only those).
//
//   query_scale_bench            10k and 100k rows
//   query_scale_bench --big      10k, 100k and 1M rows
//   query_scale_bench 1000000    the sizes given
//   --only=field                 only the statements whose name starts so
//   --decoded-too                also the engine over the store's rows decoded
//                                by the source, as it took them before
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "paired_rate.h"
#include "scale_sizes.h"
#include "temp_dir.h"
#include "x/ref/services/tidestore/store/store.h"
#include "x/ref/services/tidestore/store/util/util.h"
#include "y42/query/engine/datasource/datasource.h"
#include "y42/query/engine/public/public.h"
#include "y42/query/pattern/pattern.h"
#include "y42/query/tideql/errors.h"
#include "y42/ydl/record.h"
#include "y42/ydl/record_impl.h"
#include "y42/yom/init.h"
#include "y42/yom/oneshot.h"
#include "y42/yom/raw_bytes.h"

namespace {

namespace ds = y42::query::engine::datasource;
namespace pub = y42::query::engine::public_;
namespace store = x::ref::services::tidestore::store;

struct Customer {
  std::string Name;
  int64_t Age = 0;
  std::string City;
  double Score = 0;
  bool Active = false;
  YDL_RECORD(Customer, "yx/bench/query.Customer", Name, Age, City, Score, Active)
};
YDL_DEFINE_RECORD(Customer);

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "query_scale_bench: %s failed\n", what);
    abort();
  }
}

std::string RowKey(uint64_t i) { return base::Sprintf("c%08d", i); }

const char* const kCities[] = {"Oslo", "Lima", "Kyoto", "Accra", "Quito", "Perth", "Turin"};

Customer RowOf(uint64_t i) {
  Customer c;
  c.Name = "name" + std::to_string(i);
  c.Age = static_cast<int64_t>((i * 7919) % 100);
  c.City = kCities[i % 7];
  c.Score = static_cast<double>(i % 1000) / 8;
  c.Active = i % 3 == 0;
  return c;
}

std::string JsonOf(const Customer& c) {
  return base::Sprintf("{\"Name\":\"%s\",\"Age\":%d,\"City\":\"%s\",\"Score\":%s,\"Active\":%s}",
                       c.Name, c.Age, c.City, std::to_string(c.Score), c.Active ? "true" : "false");
}

// The rows of a key range list, in list order and each in key order; both
// tables below deliver them so.
using Ranges = std::vector<ds::IndexRanges>;

// ---- In memory: a sorted vector, scanned by binary search. ----

class MemStream final : public ds::KeyValueStream {
 public:
  using Rows = std::vector<std::pair<std::string, y42::yom::RawBytes>>;
  MemStream(const Rows& rows, std::shared_ptr<ds::StringFieldRanges> ranges)
      : rows_(rows), ranges_(std::move(ranges)) {}
  bool Advance() override {
    for (;;) {
      if (cancelled_) return false;
      if (in_range_) {
        ++cur_;
        const std::string& limit = (*ranges_)[range_].Limit;
        if (cur_ < rows_.size() && (limit.empty() || rows_[cur_].first < limit)) return true;
        in_range_ = false;
        ++range_;
      }
      if (range_ >= ranges_->size()) return false;
      const std::string& start = (*ranges_)[range_].Start;
      cur_ = std::lower_bound(rows_.begin(), rows_.end(), start,
                              [](const auto& row, const std::string& k) { return row.first < k; }) -
             rows_.begin();
      in_range_ = true;
      --cur_;  // the loop steps onto it
    }
  }
  void Cancel() override { cancelled_ = true; }
  base::Error Err() override { return {}; }
  KeyValueRef KeyValue() override { return {rows_[cur_].first, rows_[cur_].second}; }

 private:
  const Rows& rows_;
  std::shared_ptr<ds::StringFieldRanges> ranges_;
  size_t range_ = 0, cur_ = 0;
  bool in_range_ = false, cancelled_ = false;
};

class MemTable final : public ds::Table {
 public:
  MemStream::Rows rows;
  base::Result<bool> Delete(const std::string&) override { return false; }
  std::vector<ds::Index> GetIndexFields() override { return {}; }
  base::Result<std::shared_ptr<ds::KeyValueStream>> Scan(const Ranges& ranges) override {
    return std::shared_ptr<ds::KeyValueStream>(
        std::make_shared<MemStream>(rows, ranges.at(0).StringRanges));
  }
};

// ---- Over the store: each key range a store scan, each value decoded. ----

class StoreStream final : public ds::KeyValueStream {
 public:
  StoreStream(std::shared_ptr<store::Store> st, std::shared_ptr<ds::StringFieldRanges> ranges,
              bool offerEncoded)
      : st_(std::move(st)), ranges_(std::move(ranges)), offerEncoded_(offerEncoded) {}
  bool Advance() override {
    for (;;) {
      if (cancelled_ || err_) return false;
      if (stream_ == nullptr) {
        if (range_ >= ranges_->size()) return false;
        const ds::StringFieldRange& r = (*ranges_)[range_++];
        stream_ = st_->Scan(r.Start, r.Limit);
      }
      if (!stream_->Advance()) {
        err_ = stream_->Err();
        stream_.reset();
        continue;
      }
      auto [k, v] = stream_->KeyValueView(&kbuf_, &buf_);
      key_.assign(k);
      if (encoded_) {
        encodedValue_ = v;
      } else if (base::Error err = y42::yom::Decode(v, &raw_)) {
        err_ = err;
        return false;
      }
      return true;
    }
  }
  void Cancel() override {
    cancelled_ = true;
    if (stream_) stream_->Cancel();
  }
  base::Error Err() override { return err_; }
  KeyValueRef KeyValue() override { return {key_, raw_}; }
  bool StageEncoded() override {
    encoded_ = offerEncoded_;
    return encoded_;
  }
  EncodedKeyValueRef EncodedKeyValue() override { return {key_, encodedValue_}; }

 private:
  std::shared_ptr<store::Store> st_;
  std::shared_ptr<ds::StringFieldRanges> ranges_;
  size_t range_ = 0;
  std::shared_ptr<store::Stream> stream_;
  std::string key_, kbuf_, buf_;
  y42::yom::RawBytes raw_;
  const bool offerEncoded_;
  bool encoded_ = false;  // values staged as stored, in encodedValue_
  std::string_view encodedValue_;
  base::Error err_;
  bool cancelled_ = false;
};

class StoreTable final : public ds::Table {
 public:
  // offerEncoded false: the rows are decoded here, as before the engine
  // took them encoded (--decoded-too compares the two).
  StoreTable(std::shared_ptr<store::Store> st, bool offerEncoded)
      : st_(std::move(st)), offerEncoded_(offerEncoded) {}
  base::Result<bool> Delete(const std::string&) override { return false; }
  std::vector<ds::Index> GetIndexFields() override { return {}; }
  base::Result<std::shared_ptr<ds::KeyValueStream>> Scan(const Ranges& ranges) override {
    return std::shared_ptr<ds::KeyValueStream>(
        std::make_shared<StoreStream>(st_, ranges.at(0).StringRanges, offerEncoded_));
  }

 private:
  std::shared_ptr<store::Store> st_;
  const bool offerEncoded_;
};

// One table named "T".
class OneTableDb final : public ds::Database {
 public:
  explicit OneTableDb(std::shared_ptr<ds::Table> t) : t_(std::move(t)) {}
  y42::context::Ptr GetContext() override { return nullptr; }
  base::Result<std::shared_ptr<ds::Table>> GetTable(const std::string& name, bool) override {
    if (name != "T") return base::NewError("no table " + name);
    return t_;
  }

 private:
  std::shared_ptr<ds::Table> t_;
};

// The floor of a source: its scan of the ranges read to the end, each row
// decoded as KeyValue gives it (the engine, offered the store's rows
// encoded, decodes only what it must); the number of rows.
uint64_t RunScan(ds::Table& t, const std::string& start, const std::string& limit) {
  ds::IndexRanges key;
  key.FieldName = "k";
  key.NilAllowed = true;
  key.StringRanges = std::make_shared<ds::StringFieldRanges>(
      ds::StringFieldRanges{ds::StringFieldRange{start, limit}});
  base::Result<std::shared_ptr<ds::KeyValueStream>> s = t.Scan({key});
  Check(s.ok(), "scan");
  uint64_t n = 0;
  size_t bytes = 0;
  while ((*s)->Advance()) {
    bytes += (*s)->KeyValue().second.Data.size();
    ++n;
  }
  Check(!(*s)->Err() && bytes > 0, "scan stream");
  return n;
}

// Runs q and reads every column of every row; the number of rows.
uint64_t RunEngine(pub::QueryEngine& qe, const std::string& q) {
  base::Result<pub::ExecResult> r = qe.Exec(q);
  Check(r.ok(), "engine exec");
  uint64_t n = 0;
  size_t bytes = 0;
  while (r->Stream->Advance()) {
    for (const y42::yom::RawBytes& c : r->Stream->Result()) bytes += c.Data.size();
    ++n;
  }
  Check(!r->Stream->Err() && bytes > 0, "engine stream");
  return n;
}

// Every row of q as the text of its columns, sorted: what the result
// checks compare.
using Rows = std::vector<std::vector<std::string>>;

Rows EngineRows(pub::QueryEngine& qe, const std::string& q) {
  base::Result<pub::ExecResult> r = qe.Exec(q);
  Check(r.ok(), "engine exec");
  Rows rows;
  while (r->Stream->Advance()) {
    std::vector<std::string>& row = rows.emplace_back();
    for (const y42::yom::RawBytes& c : r->Stream->Result()) {
      Check(!c.ToValue(&row.emplace_back()), "engine column as a string");
    }
  }
  Check(!r->Stream->Err(), "engine stream");
  std::sort(rows.begin(), rows.end());
  return rows;
}

// ---- SQLite ----

class Sqlite {
 public:
  Sqlite() { Check(sqlite3_open(":memory:", &db_) == SQLITE_OK, "sqlite open"); }
  ~Sqlite() { sqlite3_close(db_); }
  void Exec(const char* sql) {
    Check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql);
  }
  sqlite3_stmt* Prepare(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    Check(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) == SQLITE_OK, sql.c_str());
    return s;
  }
  // Prepares q, as the engine parses its statement on every run, and reads
  // every column of every row as text; the number of rows.
  uint64_t Run(const std::string& q) {
    sqlite3_stmt* s = Prepare(q);
    uint64_t n = 0;
    size_t bytes = 0;
    int rc;
    const int cols = sqlite3_column_count(s);
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      for (int c = 0; c < cols; ++c) {
        sqlite3_column_text(s, c);
        bytes += static_cast<size_t>(sqlite3_column_bytes(s, c));
      }
      ++n;
    }
    Check(rc == SQLITE_DONE && bytes > 0, "sqlite step");
    sqlite3_finalize(s);
    return n;
  }
  Rows RowsOf(const std::string& q) {
    sqlite3_stmt* s = Prepare(q);
    Rows rows;
    int rc;
    const int cols = sqlite3_column_count(s);
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      std::vector<std::string>& row = rows.emplace_back();
      for (int c = 0; c < cols; ++c) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
        row.emplace_back(text, static_cast<size_t>(sqlite3_column_bytes(s, c)));
      }
    }
    Check(rc == SQLITE_DONE, "sqlite step");
    sqlite3_finalize(s);
    std::sort(rows.begin(), rows.end());
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Only the statements whose name starts with this.
const char* only = "";
// Whether the engine also runs over the store with its rows decoded by the
// source, as before the engine took them encoded.
bool decodedToo = false;

struct Statement {
  const char* what;
  std::string engine, json, cols;
  bool range;                // rates count the rows returned, not the table's
  std::string start, limit;  // the rows the sources' floors scan
};

void RunSize(uint64_t rows) {
  // Load.
  auto mem = std::make_shared<MemTable>();
  std::string dir = MakeTempDir("queryscale");
  base::Result<std::shared_ptr<store::Store>> st =
      store::util::OpenStore("leveldb", dir + "/db", {.CreateIfMissing = true});
  Check(st.ok(), "store open");
  Sqlite sql;
  sql.Exec("create table tj (k text primary key, v text) without rowid");
  sql.Exec(
      "create table tc (k text primary key, Name text, Age integer, City text, Score real, "
      "Active integer) without rowid");
  sql.Exec("begin");
  sqlite3_stmt* insj = sql.Prepare("insert into tj values (?, ?)");
  sqlite3_stmt* insc = sql.Prepare("insert into tc values (?, ?, ?, ?, ?, ?)");
  constexpr uint64_t kBatch = 1000;
  for (uint64_t i = 0; i < rows; i += kBatch) {
    std::shared_ptr<store::Transaction> tx = (*st)->NewTransaction();
    for (uint64_t j = i; j < i + kBatch && j < rows; ++j) {
      Customer c = RowOf(j);
      std::string k = RowKey(j);
      base::Result<std::string> bytes = y42::yom::Encode(c);
      Check(bytes.ok(), "encode");
      Check(!tx->Put(k, *bytes), "store put");
      mem->rows.emplace_back(k, y42::yom::RawBytesOf(c));
      std::string json = JsonOf(c);
      sqlite3_bind_text(insj, 1, k.data(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(insj, 2, json.data(), static_cast<int>(json.size()), SQLITE_TRANSIENT);
      Check(sqlite3_step(insj) == SQLITE_DONE, "insert json");
      sqlite3_reset(insj);
      sqlite3_bind_text(insc, 1, k.data(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(insc, 2, c.Name.data(), static_cast<int>(c.Name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(insc, 3, c.Age);
      sqlite3_bind_text(insc, 4, c.City.data(), static_cast<int>(c.City.size()), SQLITE_TRANSIENT);
      sqlite3_bind_double(insc, 5, c.Score);
      sqlite3_bind_int64(insc, 6, c.Active ? 1 : 0);
      Check(sqlite3_step(insc) == SQLITE_DONE, "insert columns");
      sqlite3_reset(insc);
    }
    Check(!tx->Commit(), "store commit");
  }
  sqlite3_finalize(insj);
  sqlite3_finalize(insc);
  sql.Exec("commit");

  auto stTable = std::make_shared<StoreTable>(*st, true);
  auto memQe = pub::NewQueryEngine(std::make_shared<OneTableDb>(mem));
  auto stQe = pub::NewQueryEngine(std::make_shared<OneTableDb>(stTable));
  auto stDecodedQe =
      pub::NewQueryEngine(std::make_shared<OneTableDb>(std::make_shared<StoreTable>(*st, false)));

  // A key range of 1% of the rows, in the middle.
  const std::string lo = RowKey(rows / 2), hi = RowKey(rows / 2 + rows / 100);
  const std::vector<Statement> statements = {
      {"field where", "select k, v.Name from T where v.Age > 40",
       "select k, json_extract(v, '$.Name') from tj where json_extract(v, '$.Age') > 40",
       "select k, Name from tc where Age > 40", false, "", ""},
      {"key range 1%", "select k, v.Name from T where k >= \"" + lo + "\" and k < \"" + hi + "\"",
       "select k, json_extract(v, '$.Name') from tj where k >= '" + lo + "' and k < '" + hi + "'",
       "select k, Name from tc where k >= '" + lo + "' and k < '" + hi + "'", true, lo, hi},
      {"select k", "select k from T", "select k from tj", "select k from tc", false, "", ""},
  };
  // Runs per round: at least one, and about 200,000 rows' worth.
  const int perRound = static_cast<int>(std::max<uint64_t>(1, 200000 / rows));
  constexpr int kRounds = 5;
  for (const Statement& s : statements) {
    if (std::strncmp(s.what, only, std::strlen(only)) != 0) continue;
    const Rows want = sql.RowsOf(s.json);
    Check(!want.empty() && EngineRows(*memQe, s.engine) == want &&
              EngineRows(*stQe, s.engine) == want && EngineRows(*stDecodedQe, s.engine) == want &&
              sql.RowsOf(s.cols) == want,
          "same result rows");
    const uint64_t n = want.size();
    const double per = static_cast<double>(s.range ? n : rows);
    Check(RunScan(*mem, s.start, s.limit) == (s.range ? n : rows), "floor rows");
    std::vector<std::function<void()>> runs(
        {[&] { RunEngine(*memQe, s.engine); }, [&] { RunEngine(*stQe, s.engine); },
         [&] { sql.Run(s.json); }, [&] { sql.Run(s.cols); },
         [&] { RunScan(*mem, s.start, s.limit); }, [&] { RunScan(*stTable, s.start, s.limit); }});
    if (decodedToo) {
      runs.push_back([&] { RunEngine(*stDecodedQe, s.engine); });
    }
    std::vector<double> med = MedianRates(perRound * kRounds, kRounds, runs);
    for (double& m : med) m *= per;
    std::printf(
        "%8llu rows  %-13s engine mem %10.0f  store %10.0f | scan alone mem %10.0f  store "
        "%10.0f | sqlite json %10.0f  columns %10.0f rows/s\n"
        "%8s       %-13s mem/json %.2f  store/json %.2f  mem/columns %.2f  store/columns %.2f  "
        "mem/scan %.2f  store/scan %.2f\n",
        static_cast<unsigned long long>(rows), s.what, med[0], med[1], med[4], med[5], med[2],
        med[3], "", "", med[0] / med[2], med[1] / med[2], med[0] / med[3], med[1] / med[3],
        med[0] / med[4], med[1] / med[5]);
    if (decodedToo) {
      std::printf("%8s       %-13s store decoded by its source %10.0f rows/s  store/json %.2f\n",
                  "", "", med[6], med[6] / med[2]);
    }
    std::fflush(stdout);
  }
  Check(!(*st)->Close(), "store close");
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  y42::yom::Init();
  y42::query::tideql::Init();
  y42::query::pattern::Init();
  store::util::Init();
  // --only=... is taken here; the sizes are read by ScaleSizes.
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strncmp(argv[i], "--only=", 7) == 0) {
      only = argv[i] + 7;
    } else if (i > 0 && std::strcmp(argv[i], "--decoded-too") == 0) {
      decodedToo = true;
    } else {
      rest.push_back(argv[i]);
    }
  }
  std::printf("load average before: %s; medians of 5 alternating rounds\n", LoadAverage().c_str());
  for (uint64_t rows : ScaleSizes(static_cast<int>(rest.size()), rest.data())) RunSize(rows);
  std::printf("load average after: %s\n", LoadAverage().c_str());
  return 0;
}
