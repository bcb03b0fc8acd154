// An in-memory data source for the query engine's tests, fuzzer and
// benchmarks: named tables of rows (key, raw value), scanned in key order
// within the key ranges the engine gives, with optional index fields that it
// reports but does not narrow by.
#ifndef Y42_QUERY_ENGINE_INTERNAL_MEMDB_TESTUTIL_H_
#define Y42_QUERY_ENGINE_INTERNAL_MEMDB_TESTUTIL_H_

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "y42/query/engine/datasource/datasource.h"
#include "y42/query/pattern/pattern.h"
#include "y42/query/tideql/errors.h"
#include "y42/ydlroot/time/time_types.h"
#include "y42/yom/init.h"

namespace y42::query::engine::testing {

// Starts what the engine needs: the encoding, the time record, the errors.
inline void InitForTest() {
  yom::Init();
  ydlroot::time::Init();
  tideql::Init();
  pattern::Init();
}

class MemTable final : public datasource::Table, public std::enable_shared_from_this<MemTable> {
 public:
  std::vector<datasource::Index> indexes;
  // Keys whose deletion reports false.
  std::vector<std::string> undeletable;
  // The ranges of the last scan.
  std::vector<datasource::IndexRanges> last_scan;
  int scans = 0;
  std::atomic<int> advances{0};
  std::atomic<bool> cancelled{false};

  void Put(std::string k, yom::RawBytes v) {
    std::lock_guard<std::mutex> l(mu_);
    rows_[std::move(k)] = std::move(v);
  }
  size_t Size() {
    std::lock_guard<std::mutex> l(mu_);
    return rows_.size();
  }
  bool Has(const std::string& k) {
    std::lock_guard<std::mutex> l(mu_);
    return rows_.contains(k);
  }

  base::Result<bool> Delete(const std::string& k) override {
    std::lock_guard<std::mutex> l(mu_);
    for (const std::string& u : undeletable) {
      if (u == k) return false;
    }
    return rows_.erase(k) > 0;
  }

  std::vector<datasource::Index> GetIndexFields() override { return indexes; }

  base::Result<std::shared_ptr<datasource::KeyValueStream>> Scan(
      const std::vector<datasource::IndexRanges>& ranges) override {
    std::vector<std::pair<std::string, yom::RawBytes>> rows;
    {
      std::lock_guard<std::mutex> l(mu_);
      last_scan = ranges;
      ++scans;
      // Key ranges in list order, each in key order.
      for (const datasource::StringFieldRange& r : *ranges.at(0).StringRanges) {
        for (auto it = rows_.lower_bound(r.Start);
             it != rows_.end() && (r.Limit.empty() || it->first < r.Limit); ++it) {
          rows.push_back(*it);
        }
      }
    }
    return std::shared_ptr<datasource::KeyValueStream>(
        std::make_shared<Stream>(shared_from_this(), std::move(rows)));
  }

 private:
  class Stream final : public datasource::KeyValueStream {
   public:
    Stream(std::shared_ptr<MemTable> t, std::vector<std::pair<std::string, yom::RawBytes>> rows)
        : t_(std::move(t)), rows_(std::move(rows)) {}
    bool Advance() override {
      if (cancelled_ || next_ >= rows_.size()) return false;
      ++t_->advances;
      cur_ = next_++;
      return true;
    }
    void Cancel() override {
      cancelled_ = true;
      t_->cancelled = true;
    }
    // As a store's stream does, a cancelled one says so.
    base::Error Err() override {
      return cancelled_ ? base::NewError("canceled stream") : base::Error();
    }
    KeyValueRef KeyValue() override { return {rows_[cur_].first, rows_[cur_].second}; }

   private:
    std::shared_ptr<MemTable> t_;
    std::vector<std::pair<std::string, yom::RawBytes>> rows_;
    size_t next_ = 0, cur_ = 0;
    bool cancelled_ = false;
  };

  std::mutex mu_;
  std::map<std::string, yom::RawBytes> rows_;
};

class MemDb final : public datasource::Database {
 public:
  std::map<std::string, std::shared_ptr<MemTable>> tables;
  // The write-access flag of the last GetTable.
  std::atomic<bool> last_write_access{false};

  std::shared_ptr<MemTable> Add(const std::string& name) {
    auto t = std::make_shared<MemTable>();
    tables[name] = t;
    return t;
  }

  context::Ptr ctx;
  context::Ptr GetContext() override { return ctx; }

  base::Result<std::shared_ptr<datasource::Table>> GetTable(const std::string& name,
                                                            bool writeAccessReq) override {
    last_write_access = writeAccessReq;
    auto it = tables.find(name);
    if (it == tables.end()) return base::NewError("no table " + name);
    return std::shared_ptr<datasource::Table>(it->second);
  }
};

}  // namespace y42::query::engine::testing

#endif  // Y42_QUERY_ENGINE_INTERNAL_MEMDB_TESTUTIL_H_
