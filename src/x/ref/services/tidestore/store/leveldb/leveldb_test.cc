#include "x/ref/services/tidestore/store/leveldb/leveldb.h"

#include <gtest/gtest.h>
#include <leveldb/c.h>
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/options.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/fmt.h"
#include "base/select.h"
#include "base/signal.h"
#include "x/ref/lib/stats/stats.h"
#include "x/ref/services/tidestore/store/leveldb/stats.h"
#include "x/ref/services/tidestore/store/leveldb/tidestore_leveldb.h"
#include "x/ref/services/tidestore/store/store_testutil.h"
#include "x/ref/services/tidestore/store/transactions/manager.h"
#include "x/ref/services/tidestore/store/util/util.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::store::leveldb {
namespace {

namespace fs = std::filesystem;
namespace stats = ::x::ref::lib::stats;
namespace yerror = ::y42::yerror;
using testutil::ExpectErr;

class LeveldbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    util::Init();
    dir_ = testutil::TempDir();
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST(LeveldbStatsTest, HashKnownAnswers) {
  struct Case {
    const char* in;
    const char* want;
  };
  // FNV-1 32: "" 811c9dc5, "a" 050c5d7e, "foobar" 31f0b262.
  for (const Case& c : {Case{"", "gRydxQ"}, Case{"a", "BQxdfg"}, Case{"foobar", "MfCyYg"},
                        Case{"/tmp/x/y", "arlMyg"}}) {
    EXPECT_EQ(hash(c.in), c.want) << c.in;
  }
}

TEST(LeveldbStatsTest, Rules) {
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"/data/apps/photos-0a1b/dbs/albums-77-ff/leveldb", "db/photos/albums"},
      {"/r/apps/a-1/dbs/b-2-3/leveldb", "db/a/b"},  // rule 1 before rule 3
      {"/data/blobs/chunk", "blobmap"},
      {"/data/leveldb", "service"},
      {"/x/tidestore_leveldb42", "test"},
      {"/tmp/x/y", "other//x/y"},
      {"/tmp/tidestored-0123456789abcdef0123456789abcdef/leveldb2", "other//tidestored2"},
  };
  for (const Case& c : cases) EXPECT_EQ(applyRules(c.path), c.want) << c.path;
  EXPECT_EQ(statsPrefixFromPath("/tmp/x/y"), "tidestore/leveldb/other/x/y/arlMyg");
  EXPECT_EQ(internal::joinName({"", "a//b/", "c/"}), "a/b/c");
}

TEST_F(LeveldbTest, StatisticsLiveWhileOpen) {
  std::string path = dir_ + "/tidestore_leveldb7";
  std::string prefix = statsPrefixFromPath(path);
  auto st = Open(path, {.CreateIfMissing = true});
  ASSERT_TRUE(st.ok());
  ASSERT_FALSE((*st)->Put("k", std::string(1000, 'v')));
  EXPECT_TRUE(stats::Value(prefix + "/file_count").ok());
  EXPECT_TRUE(stats::Value(prefix + "/filesystem_bytes").ok());
  ASSERT_FALSE((*st)->Close());
  EXPECT_FALSE(stats::Value(prefix + "/file_count").ok());

  // A second engine at the same path registers them again, and a repeated
  // close of the first leaves them alone.
  auto again = Open(path, {});
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(stats::Value(prefix + "/file_count").ok());
  ExpectErr((*st)->Close(), yerror::ErrCanceled.ID, "closed store");
  EXPECT_TRUE(stats::Value(prefix + "/file_count").ok());
  ASSERT_FALSE((*again)->Close());
}

TEST_F(LeveldbTest, OpenFailures) {
  std::string missing = dir_ + "/tidestore_leveldb1";
  auto st = Open(missing, {});
  ExpectErr(st.error(), yerror::ErrInternal.ID, "");
  EXPECT_FALSE(stats::Value(statsPrefixFromPath(missing) + "/file_count").ok());

  std::string path = dir_ + "/db";
  auto first = Open(path, {.CreateIfMissing = true});
  ASSERT_TRUE(first.ok());
  ASSERT_FALSE((*first)->Close());
  ExpectErr(Open(path, {.ErrorIfExists = true}).error(), yerror::ErrInternal.ID, "exists");
  auto limited = Open(path, {.MaxOpenFiles = -5});
  ASSERT_TRUE(limited.ok());
  ASSERT_FALSE((*limited)->Close());
}

// Reads, scans, aborts, cancels and statistics reads race the close: none
// may hang or touch a closed handle.
TEST_F(LeveldbTest, CloseRacesReaders) {
  for (int round = 0; round < 20; ++round) {
    std::string path = dir_ + "/race" + std::to_string(round);
    auto engine = openBatchStore(path, {.CreateIfMissing = true});
    ASSERT_TRUE(engine.ok());
    std::shared_ptr<transactions::BatchStore> db = *engine;
    for (int i = 0; i < 20; ++i) {
      ASSERT_FALSE(db->WriteBatch({{transactions::WritePut, std::to_string(i), "v"}}));
    }
    std::vector<std::shared_ptr<Snapshot>> snaps;
    std::vector<std::shared_ptr<Stream>> streams;
    for (int i = 0; i < 4; ++i) {
      snaps.push_back(db->NewSnapshot());
      streams.push_back(snaps.back()->Scan("", ""));
      streams.push_back(db->Scan("", ""));
    }
    std::string prefix = statsPrefixFromPath(path);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        while (!go) {
        }
        std::string v;
        for (int j = 0; j < 50; ++j) {
          snaps[i]->Get("3", &v).IgnoreError();
          streams[2 * i]->Advance();
          streams[2 * i + 1]->Advance();
          stats::Value(prefix + "/file_count").error().IgnoreError();
        }
        if (i % 2 == 0) {
          snaps[i]->Abort().IgnoreError();
          streams[2 * i]->Cancel();
        }
      });
    }
    go = true;
    ASSERT_FALSE(db->Close());
    for (std::thread& t : threads) t.join();
    std::string v;
    ExpectErr(snaps[1]->Get("3", &v), yerror::ErrCanceled.ID, "aborted snapshot");
  }
}

// Writers and readers race the close on threads of their own: each write
// either lands or fails with "closed store", nothing touches a closed
// handle, and every write that was acknowledged is there once the database
// is opened again.
TEST_F(LeveldbTest, CloseRacesWriters) {
  constexpr int kThreads = 4;
  constexpr int kWrites = 300;
  for (int round = 0; round < 5; ++round) {
    std::string path = dir_ + "/wrace" + std::to_string(round);
    auto engine = openBatchStore(path, {.CreateIfMissing = true});
    ASSERT_TRUE(engine.ok());
    std::shared_ptr<transactions::BatchStore> db = *engine;
    std::atomic<int> written{0};
    std::vector<std::vector<std::string>> landed(kThreads);
    std::vector<int> unexpected(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::string v;
        for (int i = 0; i < kWrites; ++i) {
          std::string key = base::Sprintf("t%d-%04d", t, i);
          base::Error err = db->WriteBatch(
              {{transactions::WritePut, key, "v"}, {transactions::WritePut, key + "-b", "w"}});
          if (!err) {
            landed[t].push_back(key);
            ++written;
          } else if (yerror::IDOf(err) != yerror::ErrCanceled.ID) {
            ++unexpected[t];
          }
          // A read beside the writes: a value, or the closed store.
          base::Error rerr = db->Get(key, &v);
          if (rerr && yerror::IDOf(rerr) != yerror::ErrCanceled.ID) ++unexpected[t];
          std::shared_ptr<Stream> s = db->Scan(key, "");
          s->Advance();
          s->Cancel();
        }
      });
    }
    while (written.load() < kThreads * kWrites / 4) std::this_thread::yield();
    ASSERT_FALSE(db->Close());
    for (std::thread& t : threads) t.join();
    ExpectErr(db->WriteBatch({{transactions::WritePut, "late", "v"}}), yerror::ErrCanceled.ID,
              "closed store");

    auto again = openBatchStore(path, {});
    ASSERT_TRUE(again.ok());
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(unexpected[t], 0);
      for (const std::string& key : landed[t]) {
        std::string v;
        ASSERT_FALSE((*again)->Get(key + "-b", &v)) << key;
        EXPECT_EQ(v, "w");
      }
    }
    ASSERT_FALSE((*again)->Close());
  }
}

// The reading thread stages and reads pairs while another thread ends the
// stream, by its own Cancel or by closing the store: every pair read is whole
// (the value belongs to the key), the stream ends cancelled unless it ran
// out first.
TEST_F(LeveldbTest, CancelFromAnotherThreadWhileReading) {
  constexpr int kRows = 4000;
  std::vector<std::string> keys, values;
  for (int i = 0; i < kRows; ++i) {
    keys.push_back(base::Sprintf("k%05d", i));
    values.push_back("value of " + keys.back());
  }
  std::vector<transactions::WriteOp> batch;
  for (int i = 0; i < kRows; ++i) batch.push_back({transactions::WritePut, keys[i], values[i]});
  for (bool byClose : {false, true}) {
    SCOPED_TRACE(byClose ? "store closed" : "stream cancelled");
    auto engine =
        openBatchStore(dir_ + (byClose ? "/close" : "/cancel"), {.CreateIfMissing = true});
    ASSERT_TRUE(engine.ok());
    std::shared_ptr<transactions::BatchStore> db = *engine;
    ASSERT_FALSE(db->WriteBatch(batch));
    std::shared_ptr<Stream> s = db->Scan("", "");
    std::atomic<int> read{0};
    std::atomic<bool> done{false};
    std::thread canceller([&] {
      while (read.load() < 10 && !done.load()) {
      }
      if (byClose) {
        EXPECT_FALSE(db->Close());
      } else {
        s->Cancel();
      }
    });
    std::string kbuf, vbuf;
    int n = 0, bad = 0;
    while (s->Advance()) {
      // Every other pair is read as views of the stream's own copy.
      auto [k, v] =
          n % 2 == 0 ? std::pair(s->Key(&kbuf), s->Value(&vbuf)) : s->KeyValueView(&kbuf, &vbuf);
      if (n >= kRows || k != keys[n] || v != values[n]) ++bad;
      read.store(++n);
    }
    done.store(true);
    canceller.join();
    EXPECT_EQ(bad, 0);
    if (n < kRows) {
      ExpectErr(s->Err(), yerror::ErrCanceled.ID, "canceled stream");
    } else {
      EXPECT_FALSE(s->Err());
    }
    // Ended for good: a second Cancel changes nothing.
    s->Cancel();
    EXPECT_FALSE(s->Advance());
    if (!byClose) {
      ASSERT_FALSE(db->Close());
    }
  }
}

// A Cancel from another thread between two Advances: the pairs the stream
// read ahead are not handed out, and the staged pair stays readable.
TEST_F(LeveldbTest, CancelBetweenAdvancesEndsTheStream) {
  auto engine = openBatchStore(dir_ + "/db", {.CreateIfMissing = true});
  ASSERT_TRUE(engine.ok());
  std::shared_ptr<transactions::BatchStore> db = *engine;
  ASSERT_FALSE(db->WriteBatch({{transactions::WritePut, "a", "1"},
                               {transactions::WritePut, "b", "2"},
                               {transactions::WritePut, "c", "3"}}));
  std::shared_ptr<Stream> s = db->Scan("", "");
  ASSERT_TRUE(s->Advance());
  std::thread([&] { s->Cancel(); }).join();
  std::string buf, kbuf, vbuf;
  EXPECT_EQ(s->Key(&buf), "a");
  EXPECT_EQ(s->Value(&buf), "1");
  // Views, not copies: the buffers stay as they were.
  auto [k, v] = s->KeyValueView(&kbuf, &vbuf);
  EXPECT_EQ(k, "a");
  EXPECT_EQ(v, "1");
  EXPECT_TRUE(kbuf.empty() && vbuf.empty());
  EXPECT_FALSE(s->Advance());
  ExpectErr(s->Err(), yerror::ErrCanceled.ID, "canceled stream");
  EXPECT_DEATH(s->Key(&buf), "nothing staged");
  EXPECT_DEATH(s->KeyValueView(&kbuf, &vbuf), "nothing staged");
  ASSERT_FALSE(db->Close());
}

// Close returns only once the database is closed, even while a statistics
// read (which runs on a task its reader may have stopped waiting for) holds
// the handle: the store can be opened again at once.
TEST_F(LeveldbTest, CloseWaitsForStatisticsRead) {
  std::string path = dir_ + "/tidestore_leveldb3";
  std::string prefix = statsPrefixFromPath(path);
  auto st = Open(path, {.CreateIfMissing = true});
  ASSERT_TRUE(st.ok());
  base::Chan<bool> inRead(1), release, closeWaits(1);
  std::atomic<bool> armed{true};
  internal::SetPausePointForTest([&](std::string_view where) {
    if (where == "stats-read" && armed.exchange(false)) {
      inRead.Send(true);
      release.Recv();
    } else if (where == "close-wait") {
      closeWaits.TrySend(true);
    }
  });
  stats::Value(prefix + "/file_count").error().IgnoreError();
  ASSERT_TRUE(inRead.Recv());  // the read holds the handle, paused

  base::SignalPtr closed = base::NewSignal();
  base::Error closeErr, reopenErr;
  std::thread closer([&] {
    closeErr = (*st)->Close();
    auto again = Open(path, {});
    reopenErr = again.ok() ? base::Error() : again.error();
    if (again.ok()) (*again)->Close().IgnoreError();
    closed->Close();
  });
  // Either Close waits for the read, or it has returned (and reopened) with
  // the read still paused.
  bool waited = false;
  base::Select()
      .Recv(closeWaits, [&](std::optional<bool>) { waited = true; })
      .OnSignal(closed)
      .Run();
  EXPECT_TRUE(waited) << "Close returned while a statistics read held the database";
  release.Close();
  closer.join();
  internal::SetPausePointForTest(nullptr);
  EXPECT_FALSE(closeErr);
  EXPECT_FALSE(reopenErr) << reopenErr.ToString();
}

// Statistics reads race Close; the store is opened again the moment Close
// returns.
TEST_F(LeveldbTest, ReopenRightAfterCloseRacingStatistics) {
  std::string path = dir_ + "/tidestore_leveldb4";
  std::string prefix = statsPrefixFromPath(path);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (const char* stat : {"/file_count", "/filesystem_bytes"}) {
    readers.emplace_back([&, name = prefix + stat] {
      while (!stop) stats::Value(name).error().IgnoreError();
    });
  }
  for (int round = 0; round < 100; ++round) {
    auto st = Open(path, {.CreateIfMissing = true});
    ASSERT_TRUE(st.ok()) << "round " << round << ": " << st.error().ToString();
    ASSERT_FALSE((*st)->Put("k", std::to_string(round)));
    ASSERT_FALSE((*st)->Close());
  }
  stop = true;
  for (std::thread& t : readers) t.join();
}

TEST_F(LeveldbTest, CorruptStoreIsMovedAside) {
  std::string path = dir_ + "/leveldb";
  {
    auto st = util::OpenStore("leveldb", path, {.CreateIfMissing = true});
    ASSERT_TRUE(st.ok());
    ASSERT_FALSE((*st)->Put("k", "v"));
    ASSERT_FALSE((*st)->Close());
  }
  // Damage the MANIFEST.
  for (const fs::directory_entry& e : fs::directory_iterator(path)) {
    if (e.path().filename().string().rfind("MANIFEST", 0) == 0) {
      std::ofstream(e.path(), std::ios::binary | std::ios::trunc) << "not a manifest at all";
    }
  }
  auto st = util::OpenStore("leveldb", path, {.CreateIfMissing = true});
  ASSERT_FALSE(st.ok());
  ExpectErr(st.error(), util::ErrCorruptDatabase.ID, path + ".corrupt.");
  EXPECT_FALSE(fs::exists(path));
  int moved = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(dir_)) {
    moved += e.path().filename().string().rfind("leveldb.corrupt.", 0) == 0;
  }
  EXPECT_EQ(moved, 1);
  auto fresh = util::OpenStore("leveldb", path, {.CreateIfMissing = true});
  ASSERT_TRUE(fresh.ok());
  std::string v;
  ExpectErr((*fresh)->Get("k", &v), ErrUnknownKey.ID, "k");
  ASSERT_FALSE((*fresh)->Close());
}

// The engine's read options (filters, its cache, its table size) keep the
// file format: tables written without them read the same, and what the
// engine writes reads the same without them.
TEST_F(LeveldbTest, TablesReadWithAndWithoutFilters) {
  const std::string path = dir_ + "/db";
  auto bare = [&](const std::function<void(leveldb_t*)>& fn) {
    leveldb_options_t* o = leveldb_options_create();
    leveldb_options_set_create_if_missing(o, 1);
    char* err = nullptr;
    leveldb_t* db = leveldb_open(o, path.c_str(), &err);
    leveldb_options_destroy(o);
    ASSERT_EQ(err, nullptr) << err;
    fn(db);
    leveldb_compact_range(db, nullptr, 0, nullptr, 0);  // into tables
    leveldb_close(db);
  };
  auto key = [](const char* side, int i) { return base::Sprintf("%s%04d", side, i); };
  constexpr int kKeys = 2000;
  bare([&](leveldb_t* db) {
    leveldb_writeoptions_t* wo = leveldb_writeoptions_create();
    for (int i = 0; i < kKeys; ++i) {
      std::string k = key("bare", i);
      char* err = nullptr;
      leveldb_put(db, wo, k.data(), k.size(), k.data(), k.size(), &err);
      ASSERT_EQ(err, nullptr);
    }
    leveldb_writeoptions_destroy(wo);
  });

  auto st = Open(path, {});
  ASSERT_TRUE(st.ok()) << st.error().ToString();
  std::string v;
  for (int i = 0; i < kKeys; ++i) {
    ASSERT_FALSE((*st)->Get(key("bare", i), &v));
    EXPECT_EQ(v, key("bare", i));
  }
  ExpectErr((*st)->Get("bare", &v), ErrUnknownKey.ID, "bare");
  EXPECT_EQ(testutil::ScanAll(**st, "bare", "bare\xff").size(), size_t{kKeys});
  for (int i = 0; i < kKeys; ++i) ASSERT_FALSE((*st)->Put(key("engine", i), key("engine", i)));
  ASSERT_FALSE((*st)->Close());

  bare([&](leveldb_t* db) {
    leveldb_readoptions_t* ro = leveldb_readoptions_create();
    leveldb_readoptions_set_verify_checksums(ro, 1);
    for (const char* side : {"bare", "engine"}) {
      for (int i = 0; i < kKeys; i += 7) {
        std::string k = key(side, i);
        size_t len = 0;
        char* err = nullptr;
        char* got = leveldb_get(db, ro, k.data(), k.size(), &len, &err);
        ASSERT_EQ(err, nullptr);
        ASSERT_NE(got, nullptr) << k;
        EXPECT_EQ(std::string(got, len), k);
        leveldb_free(got);
      }
    }
    leveldb_readoptions_destroy(ro);
  });
}

// The table files of the database at path that the process holds open,
// by descriptor or mapping.
size_t OpenTables(const std::string& path) {
  std::set<std::string> open;
  const std::string dir = fs::canonical(path).string() + "/";
  auto table = [&](const std::string& name) {
    return name.starts_with(dir) && name.ends_with(".ldb");
  };
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = fs::read_symlink(fd.path(), ec).string();
    if (!ec && table(target)) open.insert(target);
  }
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    size_t at = line.find('/');
    if (at != std::string::npos && table(line.substr(at))) open.insert(line.substr(at));
  }
  return open.size();
}

// A store of more tables than the open-file limit leaves open, read whole,
// holds no more of them open than the limit lets leveldb's table cache
// keep: each open table costs its index on the heap.
TEST_F(LeveldbTest, ReadingEveryTableKeepsFewOpen) {
  // leveldb's table cache: the limit less ten files, in sixteen shards that
  // each round their share up.
  constexpr size_t kMostOpen = (kMaxOpenFiles - 10 + 15) / 16 * 16;
  constexpr size_t kTables = kMostOpen + 40;
  const std::string path = dir_ + "/db";
  // Small tables in key order: each write buffer becomes a table of its
  // own, placed below level 0 without a compaction.
  {
    leveldb_options_t* o = leveldb_options_create();
    leveldb_options_set_create_if_missing(o, 1);
    leveldb_options_set_write_buffer_size(o, 64 << 10);
    char* err = nullptr;
    leveldb_t* db = leveldb_open(o, path.c_str(), &err);
    leveldb_options_destroy(o);
    ASSERT_EQ(err, nullptr) << err;
    leveldb_writeoptions_t* wo = leveldb_writeoptions_create();
    std::string value(1000, ' ');
    uint64_t seed = 1;
    auto tables = [&] {
      size_t n = 0;
      for (const auto& e : fs::directory_iterator(path)) n += e.path().extension() == ".ldb";
      return n;
    };
    for (int i = 0; tables() < kTables; ++i) {
      for (int j = 0; j < 100; ++j, ++i) {
        for (char& c : value) c = static_cast<char>((seed = seed * 6364136223846793005u + 1) >> 56);
        std::string k = base::Sprintf("row%08d", i);
        leveldb_put(db, wo, k.data(), k.size(), value.data(), value.size(), &err);
        ASSERT_EQ(err, nullptr) << err;
      }
    }
    leveldb_writeoptions_destroy(wo);
    leveldb_close(db);
  }

  auto st = Open(path, {});
  ASSERT_TRUE(st.ok()) << st.error().ToString();
  const size_t rows = testutil::ScanAll(**st, "row", "row\xff").size();
  EXPECT_GT(rows, kTables * 30);
  const size_t open = OpenTables(path);
  EXPECT_LE(open, kMostOpen) << "of " << kTables << " tables";
  EXPECT_GT(open, kMostOpen / 2) << "the tables read are not seen open";
  ASSERT_FALSE((*st)->Close());
  EXPECT_EQ(OpenTables(path), 0u);
}

TEST_F(LeveldbTest, OpenAndDestroyByEngineName) {
  ExpectErr(util::OpenStore("memstore", "", {}).error(), yerror::ErrInternal.ID,
            "cannot open memstore");
  ExpectErr(util::OpenStore("rocks", "", {}).error(), yerror::ErrBadArg.ID, "rocks");
  ExpectErr(util::DestroyStore("rocks", ""), yerror::ErrBadArg.ID, "rocks");
  EXPECT_FALSE(util::DestroyStore("memstore", "/nonexistent"));

  auto m1 = util::OpenStore("memstore", "same", {.CreateIfMissing = true});
  auto m2 = util::OpenStore("memstore", "same", {.CreateIfMissing = true});
  ASSERT_FALSE((*m1)->Put("k", "v"));
  std::string v;
  ExpectErr((*m2)->Get("k", &v), ErrUnknownKey.ID, "k");

  std::string missing = dir_ + "/no/such/db";
  EXPECT_FALSE(util::OpenStore("leveldb", missing, {}).ok());
  EXPECT_FALSE(fs::exists(dir_ + "/no"));

  std::string deep = dir_ + "/a/b/db";
  auto st = util::OpenStore("leveldb", deep, {.CreateIfMissing = true});
  ASSERT_TRUE(st.ok());
  struct stat info;
  ASSERT_EQ(stat((dir_ + "/a").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_FALSE((*st)->Close());
  EXPECT_FALSE(util::DestroyStore("leveldb", deep));
  EXPECT_FALSE(fs::exists(deep));
  EXPECT_FALSE(util::DestroyStore("leveldb", deep));
}

// A block of a table file read again soon is copied into the caller's
// scratch, so that leveldb caches it; either way the read gives the file's
// bytes, and a read that runs past the end fails as leveldb's own mapped
// reads do.
TEST_F(LeveldbTest, ReadEnvCopiesBlocksReadAgain) {
  const std::string path = dir_ + "/file";
  const std::string content = "0123456789abcdef";
  std::ofstream(path, std::ios::binary) << content;
  ::leveldb::RandomAccessFile* raw = nullptr;
  ASSERT_TRUE(internal::ReadEnv()->NewRandomAccessFile(path, &raw).ok());
  std::unique_ptr<::leveldb::RandomAccessFile> file(raw);
  struct readCase {
    uint64_t offset;
    size_t n;
    bool ok;
  };
  for (const readCase& c : std::vector<readCase>{
           {0, 16, true}, {3, 5, true}, {16, 0, true}, {10, 7, false}, {17, 0, false}}) {
    SCOPED_TRACE(base::Sprintf("offset %d n %d", c.offset, c.n));
    for (int read = 0; read < 2; ++read) {
      std::string scratch(32, '\0');
      ::leveldb::Slice got;
      ::leveldb::Status s = file->Read(c.offset, c.n, &got, scratch.data());
      ASSERT_EQ(s.ok(), c.ok) << s.ToString();
      if (!c.ok) continue;
      EXPECT_EQ(got.ToString(), content.substr(c.offset, c.n));
      if (read == 1) {
        EXPECT_EQ(got.data(), scratch.data());
      }
    }
  }
  raw = nullptr;
  EXPECT_TRUE(internal::ReadEnv()->NewRandomAccessFile(dir_ + "/missing", &raw).IsNotFound());
  EXPECT_EQ(raw, nullptr);
}

// A damaged block of a table fails every read of it with leveldb's
// Corruption, the first and the later ones: checksums are verified as a
// block is read, and a block that fails is never cached.
TEST_F(LeveldbTest, DamagedTableBlockFailsEveryRead) {
  const std::string path = dir_ + "/db";
  {
    ::leveldb::Options o;
    o.create_if_missing = true;
    o.compression = ::leveldb::kNoCompression;
    ::leveldb::DB* raw = nullptr;
    ASSERT_TRUE(::leveldb::DB::Open(o, path, &raw).ok());
    std::unique_ptr<::leveldb::DB> db(raw);
    for (int i = 0; i < 100; ++i) {
      std::string k = base::Sprintf("k%04d", i);
      ASSERT_TRUE(db->Put(::leveldb::WriteOptions(), k, std::string(100, 'v')).ok());
    }
    db->CompactRange(nullptr, nullptr);  // into tables
  }
  int damaged = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(path)) {
    if (e.path().extension() != ".ldb") continue;
    // The first data block begins the file: damage a value byte in it.
    std::fstream f(e.path(), std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(40);
    f.put('X');
    ++damaged;
  }
  ASSERT_EQ(damaged, 1);
  auto st = Open(path, {});
  ASSERT_TRUE(st.ok()) << st.error().ToString();
  std::string v = "kept";
  for (int attempt = 0; attempt < 2; ++attempt) {
    base::Error err = (*st)->Get("k0000", &v);
    ASSERT_TRUE(err);
    EXPECT_NE(err.ToString().find("Corruption"), std::string::npos) << err.ToString();
    EXPECT_EQ(v, "kept");
  }
  std::shared_ptr<Stream> s = (*st)->Scan("k", "l");
  while (s->Advance()) {
  }
  base::Error err = s->Err();
  ASSERT_TRUE(err);
  EXPECT_NE(err.ToString().find("Corruption"), std::string::npos) << err.ToString();
  ASSERT_FALSE((*st)->Close());
}

}  // namespace
}  // namespace x::ref::services::tidestore::store::leveldb
