#include "x/ref/services/tidestore/localblobstore/fs_cablobstore/fs_cablobstore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/child_testutil.h"
#include "base/fmt.h"
#include "base/hex.h"
#include "base/mutex.h"
#include "base/path.h"
#include "base/strings.h"
#include "x/lib/ylog/capture_testutil.h"
#include "x/lib/ylog/ylog.h"
#include "x/ref/services/tidestore/localblobstore/fs_cablobstore/fs_cablobstore_testutil.h"
#include "x/ref/services/tidestore/store/store_testutil.h"
#include "x/ref/services/tidestore/store/util/util.h"

namespace x::ref::services::tidestore::localblobstore::fs_cablobstore {
namespace {

namespace yerror = y42::yerror;
namespace fs = std::filesystem;
namespace ylog = ::x::lib::ylog;
using testutil::Bytes;
using testutil::Md5;
using testutil::RandomBytes;
using testutil::ReadBlob;
using testutil::ReadFile;
using testutil::Region;
using testutil::WriteBlob;
using testutil::WriteFile;

constexpr int64_t MiB = 1 << 20;

class FsCaBlobStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    root_ = store::testutil::TempDir() + "/blobs";
    auto bs = Create(nullptr, "leveldb", root_);
    ASSERT_TRUE(bs.ok()) << bs.error().ToString();
    bs_ = std::move(*bs);
  }
  void TearDown() override {
    if (bs_) {
      ASSERT_FALSE(bs_->Close());
    }
    fs::remove_all(fs::path(root_).parent_path());
  }

  std::string path(std::string_view name) const { return root_ + "/" + std::string(name); }
  std::unique_ptr<BlobWriter> newWriter(std::string_view name = "") {
    auto w = bs_->NewBlobWriter(nullptr, name);
    EXPECT_TRUE(w.ok()) << w.error().ToString();
    return w.ok() ? std::move(*w) : nullptr;
  }
  // The descriptor's lines.
  std::vector<std::string> lines(std::string_view blobName) const {
    std::vector<std::string> out;
    const std::string text = ReadFile(path(blobName));
    for (std::string_view l : base::Split(text, '\n')) {
      if (!l.empty()) out.emplace_back(l);
    }
    return out;
  }
  std::vector<std::string> casFiles() {
    auto s = bs_->ListCAIds(nullptr);
    std::vector<std::string> v = testutil::List(*s);
    std::sort(v.begin(), v.end());
    return v;
  }
  // Blob names in a descriptor's "d" lines.
  std::vector<std::string> fragmentsOf(std::string_view blobName) const {
    std::vector<std::string> out;
    for (const std::string& l : lines(blobName)) {
      std::vector<std::string_view> f = base::Split(l, ' ');
      if (f[0] == "d") out.emplace_back(f[3]);
    }
    return out;
  }

  std::string root_;
  std::unique_ptr<FsCaBlobStore> bs_;
};

TEST(Names, FormsAndInverses) {
  std::string h = *stringToHash("000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(hashToFileName("blob", h), "blob/00/01/02/030405060708090a0b0c0d0e0f");
  EXPECT_EQ(hashToFileName("cas", h).size(), 39u);
  struct Case {
    std::string name;
    bool yields;     // fileNameToHash finds 16 bytes
    bool canonical;  // exactly the name of its bytes
  } cases[] = {
      {"blob/00/01/02/030405060708090a0b0c0d0e0f", true, true},
      {"00/01/02/030405060708090a0b0c0d0e0f", true, false},
      {"blob/00/01/02/030405060708090A0B0C0D0E0F", true, false},  // upper case
      {"blob/00/01/02/030405060708090a0b0c0d0e0", true, false},   // 25 digits
      {"blob/00/01/02/030405060708090a0b0c0d0e", false, false},   // 24 digits
      {"blob/00/01/02/030405060708090a0b0c0d0e0fxx", true, false},
      {"blob/../../02/030405060708090a0b0c0d0e0f", false, false},
      {"cas/00/01/02/030405060708090a0b0c0d0e0f", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fileNameToHash("blob", c.name).has_value(), c.yields) << c.name;
    EXPECT_EQ(isCanonicalName("blob", c.name), c.canonical) << c.name;
  }
  EXPECT_EQ(hashToString(h), "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(stringToHash("000102030405060708090A0B0C0D0E0F"), h);
  EXPECT_TRUE(stringToHash(std::string(31, 'a')).has_value());
  EXPECT_FALSE(stringToHash(std::string(30, 'a')).has_value());
  std::string n = newBlobName();
  EXPECT_TRUE(isCanonicalName("blob", n)) << n;
  EXPECT_NE(newBlobName(), n);
}

TEST_F(FsCaBlobStoreTest, CreateRefusesAFileWhereADirectoryBelongs) {
  std::string other = root_ + "2";
  fs::create_directories(other);
  WriteFile(other + "/cas", "x");
  auto bs = Create(nullptr, "leveldb", other);
  ASSERT_FALSE(bs.ok());
  store::testutil::ExpectErr(bs.error(), errNotADir.ID, "");
  EXPECT_TRUE(fs::is_directory(other + "/tmp"));
  fs::remove_all(other);
}

// Fragment names and descriptor lines against the md5sum tool; the 1 MiB
// boundary and a 2.5 MiB block.
TEST_F(FsCaBlobStoreTest, FragmentsAndDescriptorMatchMd5sum) {
  std::string data = RandomBytes(5 * MiB / 2, 1);
  auto w = newWriter();
  ASSERT_FALSE(w->AppendBytes({Bytes(data)}));
  EXPECT_EQ(w->Size(), 5 * MiB / 2);
  // Two full fragments committed or being synced, half a MiB pending.
  EXPECT_LE(lines(w->Name()).size(), 2u);
  ASSERT_FALSE(w->Close());
  EXPECT_EQ(w->Hash(), Md5(data));
  std::vector<std::string> l = lines(w->Name());
  ASSERT_EQ(l.size(), 4u);
  std::string dataFile = root_ + "/../data";
  WriteFile(dataFile, data);
  std::string cmd = "cd " + root_ + " && md5sum ../data";
  std::vector<int64_t> sizes;
  for (int i = 0; i < 3; ++i) {
    std::vector<std::string_view> f = base::Split(l[i], ' ');
    ASSERT_EQ(f.size(), 4u);
    ASSERT_EQ(f[0], "d");
    sizes.push_back(std::stoll(std::string(f[1])));
    EXPECT_EQ(f[2], "0");
    cmd += " " + std::string(f[3]);
  }
  EXPECT_EQ(sizes, (std::vector<int64_t>{MiB, MiB, MiB / 2}));
  base::testing::ChildResult r = base::testing::RunChild("/bin/sh", {"-c", cmd});
  ASSERT_EQ(r.status, 0);
  std::vector<std::string> sums;
  for (const std::string& line : r.lines) sums.push_back(line.substr(0, 32));
  ASSERT_EQ(sums.size(), 4u);
  EXPECT_EQ(l[3], "f " + sums[0]);
  for (int i = 0; i < 3; ++i) {
    std::string name(base::Split(l[i], ' ')[3]);
    EXPECT_EQ(hashToFileName("cas", *stringToHash(sums[i + 1])), name);
  }
  EXPECT_EQ(ReadBlob(*bs_, w->Name()), data);
}

// Fragments synced side by side are still named in the blob's order, and
// two equal fragments in a row share one stored copy.
TEST_F(FsCaBlobStoreTest, ManyFragmentsAreNamedInTheBlobsOrder) {
  std::string data = RandomBytes(9 * MiB + 7, 11);
  std::copy_n(data.begin() + 3 * MiB, MiB, data.begin() + 4 * MiB);
  auto w = newWriter();
  for (int64_t at = 0; at < static_cast<int64_t>(data.size()); at += MiB) {
    ASSERT_FALSE(w->AppendBytes({Bytes(data.substr(at, MiB))}));
  }
  ASSERT_FALSE(w->Close());
  std::vector<std::string> want;
  for (int64_t at = 0; at < static_cast<int64_t>(data.size()); at += MiB) {
    const std::string part = data.substr(at, MiB);
    want.push_back(base::Sprintf("d %d 0 %s", part.size(), hashToFileName("cas", Md5(part))));
  }
  want.push_back("f " + hashToString(Md5(data)));
  EXPECT_EQ(lines(w->Name()), want);
  EXPECT_EQ(casFiles().size(), 9u);
  EXPECT_EQ(ReadBlob(*bs_, w->Name()), data);
}

TEST_F(FsCaBlobStoreTest, OneMiBStaysPendingUntilMoreArrives) {
  std::string data = RandomBytes(MiB, 2);
  auto w = newWriter();
  ASSERT_FALSE(w->AppendBytes({Bytes(data)}));
  EXPECT_EQ(w->Size(), MiB);
  EXPECT_TRUE(lines(w->Name()).empty());
  // The next byte commits the full MiB; its line follows once it is synced.
  ASSERT_FALSE(w->AppendBytes({Bytes("z")}));
  const std::string full = "d 1048576 0 " + hashToFileName("cas", Md5(data));
  EXPECT_LE(lines(w->Name()).size(), 1u);
  ASSERT_FALSE(w->Close());
  std::vector<std::string> l = lines(w->Name());
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0], full);
  EXPECT_EQ(l[1], "d 1 0 " + hashToFileName("cas", Md5("z")));
  EXPECT_EQ(ReadBlob(*bs_, w->Name()), data + "z");
}

TEST_F(FsCaBlobStoreTest, EqualFragmentsAreStoredOnce) {
  std::string block = RandomBytes(MiB, 3);
  std::string a = WriteBlob(*bs_, block, MiB);
  std::string b = WriteBlob(*bs_, block, MiB);
  EXPECT_NE(a, b);
  EXPECT_EQ(casFiles(), std::vector<std::string>{hashToFileName("cas", Md5(block))});
  EXPECT_EQ(ReadBlob(*bs_, b), block);
}

TEST_F(FsCaBlobStoreTest, WriterLifecycle) {
  auto w = newWriter();
  ASSERT_FALSE(w->Close());
  EXPECT_EQ(lines(w->Name()), std::vector<std::string>{"f d41d8cd98f00b204e9800998ecf8427e"});
  EXPECT_TRUE(w->IsFinalized());
  EXPECT_EQ(yerror::IDOf(w->Close()), errAlreadyClosed.ID);
  EXPECT_EQ(yerror::IDOf(w->CloseWithoutFinalize()), errAlreadyClosed.ID);

  auto w2 = newWriter();
  ASSERT_FALSE(w2->CloseWithoutFinalize());
  EXPECT_EQ(yerror::IDOf(w2->Close()), errAlreadyClosed.ID);

  auto dup = bs_->NewBlobWriter(nullptr, w->Name());
  ASSERT_FALSE(dup.ok());
  EXPECT_NE(dup.error().ToString().find("File exists"), std::string::npos)
      << dup.error().ToString();
  EXPECT_DEATH((void)w->AppendBytes({Bytes("x")}),
               "fs_cablobstore.BlobWriter programming error: AppendBytes\\(\\) after Close\\(\\)");
  EXPECT_DEATH((void)w->AppendBlob(w2->Name(), -1, 0),
               "fs_cablobstore.BlobWriter programming error: AppendBlob\\(\\) after Close\\(\\)");
}

TEST_F(FsCaBlobStoreTest, ResumeAHalfWrittenBlob) {
  std::string data = RandomBytes(MiB + MiB / 2, 4);
  auto w = newWriter();
  ASSERT_FALSE(w->AppendBytes({Bytes(data)}));
  ASSERT_FALSE(w->CloseWithoutFinalize());
  EXPECT_FALSE(w->IsFinalized());

  auto r = bs_->ResumeBlobWriter(nullptr, w->Name());
  ASSERT_TRUE(r.ok()) << r.error().ToString();
  EXPECT_EQ((*r)->Hash(), Md5(data));
  EXPECT_EQ((*r)->Size(), static_cast<int64_t>(data.size()));
  std::string more = RandomBytes(3000, 5);
  ASSERT_FALSE((*r)->AppendBytes({Bytes(more)}));
  ASSERT_FALSE((*r)->Close());
  EXPECT_EQ(ReadBlob(*bs_, w->Name()), data + more);
  auto rd = bs_->NewBlobReader(nullptr, w->Name());
  ASSERT_TRUE(rd.ok());
  EXPECT_EQ((*rd)->Hash(), Md5(data + more));
  EXPECT_TRUE((*rd)->IsFinalized());
  ASSERT_FALSE((*rd)->Close());

  auto again = bs_->ResumeBlobWriter(nullptr, w->Name());
  EXPECT_EQ(yerror::IDOf(again.error()), errBlobAlreadyFinalized.ID);
  // The refused resume left no reference: deletion and collection reclaim
  // every fragment.
  ASSERT_FALSE(bs_->DeleteBlob(nullptr, w->Name()));
  ASSERT_FALSE(bs_->GC(nullptr));
  EXPECT_TRUE(casFiles().empty());
}

// Every byte the store keeps for a few blobs, pinned: descriptors, fragment
// names (their contents' digests) and the whole chunk index. Covered:
// fragment boundaries, a region that recurs far off and one that recurs
// close by (their chunks keep their last place), a range appended by
// reference, a blob left unfinalized (its last chunk is not recorded) and
// the same blob finished after a resume.
TEST_F(FsCaBlobStoreTest, StoredRecordsAreGolden) {
  std::string a = RandomBytes(3 * MiB + 5000, 31);
  std::copy_n(a.begin() + 100000, 30000, a.begin() + 2 * MiB + 7);
  std::copy_n(a.begin() + 2 * MiB + 100000, 8000, a.begin() + 2 * MiB + 150000);
  auto name = [](char c) { return hashToFileName("blob", std::string(16, c)); };
  auto wa = newWriter(name('a'));
  for (size_t i = 0; i < a.size(); i += 300000) {
    ASSERT_FALSE(wa->AppendBytes({Bytes(a.substr(i, 300000))}));
  }
  ASSERT_FALSE(wa->Close());

  auto wb = newWriter(name('b'));
  ASSERT_FALSE(wb->AppendBytes({Bytes(RandomBytes(70000, 32))}));
  ASSERT_FALSE(wb->AppendBlob(name('a'), 1500000, MiB - 3000));
  ASSERT_FALSE(wb->AppendBytes({Bytes(RandomBytes(MiB, 33))}));
  ASSERT_FALSE(wb->CloseWithoutFinalize());
  std::string unfinished = ReadFile(path(name('b')));
  store::testutil::Pairs index = store::testutil::ScanAll(bs_->blobMap().st(), "", "");
  auto rb = bs_->ResumeBlobWriter(nullptr, name('b'));
  ASSERT_TRUE(rb.ok()) << rb.error().ToString();
  ASSERT_FALSE((*rb)->AppendBytes({Bytes(RandomBytes(4000, 34))}));
  ASSERT_FALSE((*rb)->Close());

  // Each record length-prefixed, then one digest over them all.
  std::string all;
  auto add = [&all](std::string_view rec) {
    all += std::to_string(rec.size()) + ":";
    all.append(rec);
  };
  add(ReadFile(path(name('a'))));
  add(unfinished);
  add(ReadFile(path(name('b'))));
  for (const std::string& f : casFiles()) add(f);
  for (const auto& [k, v] : index) add(k), add(v);
  const size_t unfinishedEntries = index.size();
  index = store::testutil::ScanAll(bs_->blobMap().st(), "", "");
  for (const auto& [k, v] : index) add(k), add(v);
  EXPECT_EQ(lines(name('a')).size(), 5u);
  EXPECT_EQ(lines(name('b')).size(), 7u);
  EXPECT_EQ(casFiles().size(), 7u);
  EXPECT_EQ(unfinishedEntries, 10432u);
  EXPECT_EQ(index.size(), 10442u);
  EXPECT_EQ(base::HexEncode(Md5(all)), "a7ebe410b3cec08e6c89c9c706ff0d93");
}

// Names from outside never steer a path.
TEST_F(FsCaBlobStoreTest, RefusesNamesOutsideTheStore) {
  const std::string good = newBlobName();
  const std::string blobNames[] = {
      "blob/../../x",
      "/etc/passwd",
      "blob/00/01/02/030405060708090a0b0c0d0e0f/../../../../../x",
      std::string("blob/00/01/02/030405060708090a0b0c0d0e0f\0/x", 44),
      "blob/00/01/02/030405060708090A0B0C0D0E0F",
      "cas/00/01/02/030405060708090a0b0c0d0e0f",
      "blob//01/02/030405060708090a0b0c0d0e0f",
  };
  auto w = newWriter();
  for (const std::string& n : blobNames) {
    EXPECT_EQ(yerror::IDOf(bs_->NewBlobWriter(nullptr, n).error()), errInvalidBlobName.ID) << n;
    EXPECT_EQ(yerror::IDOf(bs_->NewBlobReader(nullptr, n).error()), errInvalidBlobName.ID) << n;
    EXPECT_EQ(yerror::IDOf(bs_->ResumeBlobWriter(nullptr, n).error()), errInvalidBlobName.ID) << n;
    EXPECT_EQ(yerror::IDOf(bs_->DeleteBlob(nullptr, n)), errInvalidBlobName.ID) << n;
    EXPECT_EQ(yerror::IDOf(w->AppendBlob(n, -1, 0)), errInvalidBlobName.ID) << n;
  }
  WriteFile(root_ + "/../outside", "secret");
  const std::string fileNames[] = {
      "../outside",
      root_ + "/../outside",
      "cas/../../outside",
      std::string("cas/00/01/02/030405060708090a0b0c0d0e0f\0", 40),
      good,
  };
  for (const std::string& n : fileNames) {
    EXPECT_EQ(yerror::IDOf(w->AppendBytes({Region(n, -1, 0)})), errInvalidFragmentName.ID) << n;
  }
  // Nothing was appended, created or refused for good: the writer still works.
  EXPECT_EQ(w->Size(), 0);
  ASSERT_FALSE(w->Close());
  EXPECT_FALSE(fs::exists(root_ + "/x"));
  EXPECT_FALSE(fs::exists(fs::path(root_).parent_path() / "x"));
}

// Links planted in the store, at a file or at a directory level, pointing
// outside it: every read, write and removal through them fails, and nothing
// outside is read, written or removed.
TEST_F(FsCaBlobStoreTest, SymbolicLinksNeverLeadOutOfTheStore) {
  const std::string outside = fs::path(root_).parent_path() / "outside";
  const std::string secret = "SECRET bytes";  // as long as the blob
  const std::string data = "public bytes";
  const std::string name = WriteBlob(*bs_, data);
  const std::string frag = fragmentsOf(name).at(0);
  const std::string descText = ReadFile(path(name));
  // Reading the blob whole fails, and no byte of the secret comes back.
  auto expectUnreadable = [&](const std::string& what) {
    SCOPED_TRACE(what);
    auto r = bs_->NewBlobReader(nullptr, name);
    if (!r.ok()) return;
    std::string got, buf(100, '\0');
    base::Error err;
    for (int i = 0; i < 10 && !err; ++i) {
      size_t n = 0;
      err = (*r)->Read(std::span<char>(buf.data(), buf.size()), &n);
      got.append(buf.data(), n);
    }
    EXPECT_TRUE(err && err != base::EndOfStream()) << err.ToString();
    EXPECT_EQ(got.find("SECRET"), std::string::npos) << got;
    ASSERT_FALSE((*r)->Close());
  };

  // The fragment file is a link to a file outside.
  WriteFile(outside, secret);
  ASSERT_TRUE(fs::remove(path(frag)));
  fs::create_symlink(outside, path(frag));
  expectUnreadable("fragment");
  auto w = newWriter();
  EXPECT_TRUE(w->AppendBytes({Region(frag, -1, 0)}));
  EXPECT_EQ(w->Size(), 0);
  // A commit of the same bytes stores its own copy in place of the link.
  ASSERT_FALSE(w->AppendBytes({Bytes(data)}));
  ASSERT_FALSE(w->Close());
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path(frag))));
  EXPECT_EQ(ReadBlob(*bs_, name), data);
  EXPECT_EQ(ReadFile(outside), secret);

  // A directory level of the fragment's name is a link to a directory
  // outside that holds the secret under the same name.
  const std::string level = path(frag.substr(0, 6));  // cas/h0
  const std::string outDir = outside + ".d";
  fs::create_directories(outDir + "/" + frag.substr(7, 2) + "/" + frag.substr(10, 2));
  WriteFile(outDir + "/" + frag.substr(7), secret);
  fs::rename(level, level + ".moved");
  fs::create_directory_symlink(outDir, level);
  expectUnreadable("directory level");
  fs::remove(level);
  fs::rename(level + ".moved", level);
  EXPECT_EQ(ReadBlob(*bs_, name), data);

  // The descriptor is a link to an unfinished descriptor outside: not read,
  // not resumed, not appended to; a directory level of a blob name that is a
  // link is not removed through.
  const std::string outDesc = outside + ".desc";
  WriteFile(outDesc, "d 12 0 " + frag + "\n");
  ASSERT_TRUE(fs::remove(path(name)));
  fs::create_symlink(outDesc, path(name));
  EXPECT_FALSE(bs_->NewBlobReader(nullptr, name).ok());
  EXPECT_FALSE(bs_->ResumeBlobWriter(nullptr, name).ok());
  EXPECT_EQ(ReadFile(outDesc), "d 12 0 " + frag + "\n");
  ASSERT_TRUE(fs::remove(path(name)));
  WriteFile(path(name), descText);
  const std::string blobLevel = path(name.substr(0, 7));  // blob/h0
  fs::create_directories(outDir + "/b/" + name.substr(8, 2) + "/" + name.substr(11, 2));
  WriteFile(outDir + "/b/" + name.substr(8), descText);
  fs::rename(blobLevel, blobLevel + ".moved");
  fs::create_directory_symlink(outDir + "/b", blobLevel);
  EXPECT_EQ(yerror::IDOf(bs_->DeleteBlob(nullptr, name)), errCantDeleteBlob.ID);
  EXPECT_EQ(ReadFile(outDir + "/b/" + name.substr(8)), descText);
  fs::remove(blobLevel);
  fs::rename(blobLevel + ".moved", blobLevel);
  EXPECT_EQ(ReadBlob(*bs_, name), data);
  fs::remove_all(outDir);
  fs::remove(outDesc);
  fs::remove(outside);
}

TEST_F(FsCaBlobStoreTest, DescriptorReading) {
  const std::string frag = hashToFileName("cas", Md5("hello world!"));
  fs::create_directories(fs::path(path(frag)).parent_path());
  WriteFile(path(frag), "hello world!");
  struct Case {
    std::string text;
    std::string errID;  // empty: reads
    int64_t size;
    bool finalized;
  } cases[] = {
      {"", "", 0, false},
      {"d 5 0 " + frag + "\nd 7 5 " + frag + "\n", "", 12, false},
      {"x y z\nd 5 0\nd 5 0 " + frag + "\n", "", 5, false},
      {"d 0x5 010 " + frag + "\n", "", 5, false},
      {"d 5 0 " + frag + "\nf " + std::string(31, 'a') + "\n", "", 5, true},
      {"f " + std::string(30, 'a') + "\n", errMalformedBlobHash.ID, 0, false},
      {"D 5 0 " + frag + "\n", errMalformedField.ID, 0, false},
      {"\n", errMalformedField.ID, 0, false},
      {"dd 5 0 " + frag + "\n", errMalformedField.ID, 0, false},
      {"d -5 0 " + frag + "\n", errMalformedField.ID, 0, false},
      {"d 5 -1 " + frag + "\n", errMalformedField.ID, 0, false},
      {"d 5 0 cas/../../../etc/passwd\n", errMalformedField.ID, 0, false},
      {"d 5 0 /etc/passwd\n", errMalformedField.ID, 0, false},
      {"d five 0 " + frag + "\n", "?", 0, false},
  };
  for (const Case& c : cases) {
    std::string name = newBlobName();
    fs::create_directories(fs::path(path(name)).parent_path());
    WriteFile(path(name), c.text);
    auto r = bs_->NewBlobReader(nullptr, name);
    if (c.errID.empty()) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().ToString();
      EXPECT_EQ((*r)->Size(), c.size) << c.text;
      EXPECT_EQ((*r)->IsFinalized(), c.finalized) << c.text;
      ASSERT_FALSE((*r)->Close());
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      if (c.errID != "?") {
        EXPECT_EQ(yerror::IDOf(r.error()), c.errID) << c.text;
      }
    }
    fs::remove(path(name));
  }
}

// A reader over fragments of sizes 4 and 6.
TEST_F(FsCaBlobStoreTest, ReaderPositions) {
  std::string src = WriteBlob(*bs_, "0123456789");
  auto w = newWriter();
  ASSERT_FALSE(w->AppendBlob(src, 4, 0));
  ASSERT_FALSE(w->AppendBlob(src, 6, 4));
  ASSERT_FALSE(w->Close());
  auto r = bs_->NewBlobReader(nullptr, w->Name());
  ASSERT_TRUE(r.ok());
  BlobReader& rd = **r;
  std::string buf(10, '\0');
  std::span<char> b(buf.data(), buf.size());
  size_t n = 0;
  EXPECT_FALSE(rd.ReadAt(b, 0, &n));
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(rd.ReadAt(b, 4, &n), base::EndOfStream());
  EXPECT_EQ(buf.substr(0, n), "456789");
  EXPECT_EQ(rd.ReadAt(b, 10, &n), base::EndOfStream());
  EXPECT_EQ(n, 0u);
  store::testutil::ExpectErr(rd.ReadAt(b, 11, &n), errIllegalPositionForRead.ID,
                             "illegal position 11 on Blob of size 10");
  EXPECT_EQ(yerror::IDOf(rd.ReadAt(b, -1, &n)), errIllegalPositionForRead.ID);

  ASSERT_TRUE(rd.Seek(4, 0).ok());
  EXPECT_EQ(rd.Read(b, &n), base::EndOfStream());
  EXPECT_EQ(*rd.Seek(0, 1), 4);  // the read that hit the end left the position
  store::testutil::ExpectErr(rd.Seek(-1, 0).error(), errNegativeSeekPosition.ID,
                             "offset -1, whence 0");
  EXPECT_EQ(yerror::IDOf(rd.Seek(0, 3).error()), errBadSeekWhence.ID);
  EXPECT_EQ(yerror::IDOf(rd.Seek(1, 2).error()), errIllegalPositionForRead.ID);
  EXPECT_EQ(*rd.Seek(0, 1), 4);
  EXPECT_EQ(*rd.Seek(-3, 2), 7);
  ASSERT_FALSE(rd.Close());
}

// A fragment file cut short is damage: the read fails, never loops on empty
// reads, and never reads past the range.
TEST_F(FsCaBlobStoreTest, ShortFragmentIsAnError) {
  std::string data = RandomBytes(100000, 6);
  std::string name = WriteBlob(*bs_, data, data.size());
  std::string frag = fragmentsOf(name).at(0);
  ASSERT_EQ(truncate(path(frag).c_str(), 50000), 0);
  auto r = bs_->NewBlobReader(nullptr, name);
  ASSERT_TRUE(r.ok());
  std::string buf(8192, '\0');
  base::Error err;
  int64_t total = 0;
  for (int i = 0; i < 100 && !err; ++i) {
    size_t n = 0;
    err = (*r)->Read(std::span<char>(buf.data(), buf.size()), &n);
    total += static_cast<int64_t>(n);
  }
  EXPECT_EQ(yerror::IDOf(err), errFragmentTooShort.ID) << err.ToString();
  EXPECT_LE(total, 50000);
  ASSERT_FALSE((*r)->Close());
}

// Positions and sizes whose sums pass the largest int64 are refused with the
// store's errors for a bad position, size or descriptor line; none wraps.
TEST_F(FsCaBlobStoreTest, OverflowingPositionsAndSizesAreRefused) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const std::string max = std::to_string(kMax);
  const std::string small = WriteBlob(*bs_, "0123456789ab");
  const std::string frag = fragmentsOf(small).at(0);
  auto descriptor = [&](const std::string& text) {
    std::string name = newBlobName();
    fs::create_directories(fs::path(path(name)).parent_path());
    WriteFile(path(name), text);
    return name;
  };
  auto readerErr = [&](const std::string& name) {
    auto r = bs_->NewBlobReader(nullptr, name);
    return r.ok() ? base::Error() : r.error();
  };
  const std::string huge = descriptor("d " + max + " 0 " + frag + "\n");
  auto r = bs_->NewBlobReader(nullptr, small);
  ASSERT_TRUE(r.ok());
  BlobReader& rd = **r;
  ASSERT_EQ(*rd.Seek(4, 0), 4);
  auto w = newWriter();
  ASSERT_FALSE(w->AppendBytes({Bytes("x")}));
  struct Case {
    std::string name;
    std::function<base::Error()> op;
    std::string errID;
    std::string contains;
  } cases[] = {
      {"Seek(max, 1)", [&] { return rd.Seek(kMax, 1).error(); }, errIllegalPositionForRead.ID,
       "illegal position 9223372036854775811 on Blob of size 12"},
      {"Seek(max, 2)", [&] { return rd.Seek(kMax, 2).error(); }, errIllegalPositionForRead.ID,
       "illegal position 9223372036854775819 on Blob of size 12"},
      {"AppendBlob(-1, min)", [&] { return w->AppendBlob(small, -1, kMin); }, errBadSizeOrOffset.ID,
       "Bad size (-1) or offset (-9223372036854775808) in blob " + small},
      {"AppendBlob past the largest position", [&] { return w->AppendBlob(huge, -1, 0); },
       errBadSizeOrOffset.ID, "Bad size (" + max + ") or offset (0) in blob " + huge},
      {"sizes summing past 2^63",
       [&] { return readerErr(descriptor("d " + max + " 0 " + frag + "\nd 1 0 " + frag + "\n")); },
       errMalformedField.ID, "d 1 0 " + frag},
      {"offset plus size past 2^63",
       [&] { return readerErr(descriptor("d 2 " + max + " " + frag + "\n")); },
       errMalformedField.ID, "d 2 " + max},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::testutil::ExpectErr(c.op(), c.errID, c.contains);
  }
  // Nothing moved: the reader's position and the writer's blob are intact.
  EXPECT_EQ(*rd.Seek(0, 1), 4);
  ASSERT_FALSE(rd.Close());
  ASSERT_FALSE(w->AppendBlob(small, 2, 10));
  ASSERT_FALSE(w->Close());
  EXPECT_EQ(ReadBlob(*bs_, w->Name()), "xab");
}

TEST_F(FsCaBlobStoreTest, AppendBlobByReference) {
  // A source with fragments of 1 MiB and 100 bytes.
  std::string data = RandomBytes(MiB + 100, 7);
  std::string src = WriteBlob(*bs_, data, data.size());
  std::vector<std::string> srcFrags = fragmentsOf(src);
  ASSERT_EQ(srcFrags.size(), 2u);

  auto whole = newWriter();
  ASSERT_FALSE(whole->AppendBlob(src, -1, 0));
  ASSERT_FALSE(whole->Close());
  EXPECT_EQ(fragmentsOf(whole->Name()), srcFrags);
  EXPECT_EQ(whole->Hash(), Md5(data));
  EXPECT_EQ(ReadBlob(*bs_, whole->Name()), data);

  auto span = newWriter();
  ASSERT_FALSE(span->AppendBytes({Bytes("head")}));
  ASSERT_FALSE(span->AppendBlob(src, 200, MiB - 100));
  ASSERT_FALSE(span->Close());
  std::vector<std::string> l = lines(span->Name());
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[1], "d 100 1048476 " + srcFrags[0]);
  EXPECT_EQ(l[2], "d 100 0 " + srcFrags[1]);
  std::string want = "head" + data.substr(MiB - 100, 200);
  EXPECT_EQ(ReadBlob(*bs_, span->Name()), want);
  EXPECT_EQ(span->Hash(), Md5(want));

  std::string small = WriteBlob(*bs_, "0123456789ab");
  auto bad = newWriter();
  store::testutil::ExpectErr(bad->AppendBlob(small, 5, 10), errBadSizeOrOffset.ID,
                             "Bad size (5) or offset (10) in blob " + small + " (size 12)");
  EXPECT_EQ(yerror::IDOf(bad->AppendBlob(small, 1, -1)), errBadSizeOrOffset.ID);
  ASSERT_FALSE(bad->AppendBlob(small, 2, 10));  // still usable
  ASSERT_FALSE(bad->Close());
  EXPECT_EQ(ReadBlob(*bs_, bad->Name()), "ab");
}

// The writer's digest covers every byte appended so far at every point of a
// write: bytes still pending, fragments sealed and digested in the
// background (more of them than are digested at once), and a range taken
// from another blob after them; the descriptor's "f" line agrees.
TEST_F(FsCaBlobStoreTest, HashCoversEveryAppendedByteWhileWriting) {
  const std::string data = RandomBytes(12 * MiB + 300, 151);
  const std::string src = WriteBlob(*bs_, data.substr(0, 3 * MiB / 2), MiB / 3);
  auto w = newWriter();
  EXPECT_EQ(w->Hash(), Md5(""));
  struct Step {
    const char* what;
    int64_t bytes;  // appended from data, or with fromSrc taken from src
    bool fromSrc = false;
  };
  std::string want;
  size_t at = 0;
  for (const Step& s : std::vector<Step>{{"less than a fragment", 1000},
                                         {"up to exactly one fragment, still pending", MiB - 1000},
                                         {"one byte past it: one sealed", 1},
                                         {"many fragments in one append", 10 * MiB},
                                         {"a range of another blob", MiB, true},
                                         {"bytes after the range", MiB + 299}}) {
    SCOPED_TRACE(s.what);
    if (s.fromSrc) {
      ASSERT_FALSE(w->AppendBlob(src, s.bytes, 100));
      want += data.substr(100, static_cast<size_t>(s.bytes));
    } else {
      ASSERT_FALSE(w->AppendBytes({Bytes(data.substr(at, static_cast<size_t>(s.bytes)))}));
      want += data.substr(at, static_cast<size_t>(s.bytes));
      at += static_cast<size_t>(s.bytes);
    }
    EXPECT_EQ(w->Hash(), Md5(want));
    EXPECT_EQ(w->Size(), static_cast<int64_t>(want.size()));
  }
  ASSERT_FALSE(w->Close());
  EXPECT_EQ(w->Hash(), Md5(want));
  EXPECT_EQ(lines(w->Name()).back(), "f " + hashToString(Md5(want)));
  EXPECT_EQ(ReadBlob(*bs_, w->Name()), want);
}

TEST_F(FsCaBlobStoreTest, AppendFileRegions) {
  std::string data = RandomBytes(20000, 8);  // two blocks and a short one
  std::string src = WriteBlob(*bs_, data, data.size());
  std::string frag = fragmentsOf(src).at(0);
  auto w = newWriter();
  ASSERT_FALSE(w->AppendBytes({Region(frag, -1, 3)}));
  EXPECT_EQ(w->Size(), 19997);
  store::testutil::ExpectErr(w->AppendBytes({Region(frag, 100, 19950)}),
                             errSizeTooBigForFragment.ID, "");
  EXPECT_EQ(w->Size(), 19997 + 50);  // what the file had was appended
  ASSERT_FALSE(w->Close());
  EXPECT_EQ(ReadBlob(*bs_, w->Name()), data.substr(3) + data.substr(19950));
  EXPECT_EQ(w->Hash(), Md5(data.substr(3) + data.substr(19950)));
}

// An append whose commit failed leaves the digest ahead of the bytes: the
// writer refuses everything after it and the blob is never finalized.
TEST_F(FsCaBlobStoreTest, FailedCommitPoisonsTheWriter) {
  std::string data = RandomBytes(MiB, 9);
  // A plain file where the fragment's first directory level belongs.
  std::string frag = hashToFileName("cas", Md5(data));
  WriteFile(path(frag.substr(0, 6)), "in the way");
  auto w = newWriter();
  ASSERT_FALSE(w->AppendBytes({Bytes("abc")}));
  ASSERT_FALSE(w->CloseWithoutFinalize());
  auto rw = bs_->ResumeBlobWriter(nullptr, w->Name());
  ASSERT_TRUE(rw.ok());
  BlobWriter& pw = **rw;
  ASSERT_FALSE(pw.AppendBytes({Bytes(data)}));
  // The full fragment is committed in the background: its failure shows in
  // the first call that waits for it, and in every call after.
  ASSERT_FALSE(pw.AppendBytes({Bytes("more")}));
  EXPECT_EQ(yerror::IDOf(pw.AppendBlob(w->Name(), -1, 0)), errAppendFailed.ID);
  EXPECT_EQ(yerror::IDOf(pw.AppendBytes({Bytes("x")})), errWriterFailed.ID);
  EXPECT_EQ(yerror::IDOf(pw.Close()), errWriterFailed.ID);
  EXPECT_FALSE(pw.IsFinalized());
  EXPECT_EQ(yerror::IDOf(pw.Close()), errAlreadyClosed.ID);

  // On disk it holds what was committed, and can be resumed truthfully.
  auto r = bs_->NewBlobReader(nullptr, w->Name());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE((*r)->IsFinalized());
  ASSERT_FALSE((*r)->Close());
  EXPECT_EQ(ReadBlob(*bs_, w->Name()), "abc");
  fs::remove(path(frag.substr(0, 6)));
  auto again = bs_->ResumeBlobWriter(nullptr, w->Name());
  ASSERT_TRUE(again.ok());
  ASSERT_FALSE((*again)->AppendBytes({Bytes("def")}));
  ASSERT_FALSE((*again)->Close());
  EXPECT_EQ((*again)->Hash(), Md5("abcdef"));
  EXPECT_EQ(ReadBlob(*bs_, w->Name()), "abcdef");
}

// Every sync a writer relies on, in order: a fragment is synced before any
// line naming it reaches the descriptor file, and the close syncs the
// descriptor after its last line.
TEST_F(FsCaBlobStoreTest, FragmentsAreSyncedBeforeTheDescriptorNamesThem) {
  const std::string data = RandomBytes(11 * MiB / 2, 130);
  auto w = newWriter();
  const std::string name = w->Name();
  base::Mutex mu;
  std::vector<std::string> events;
  std::set<std::string> synced;
  bs_->SetSyncedHookForTest([&](std::string_view what) {
    base::MutexLock l(mu);
    const std::vector<std::string> named = fragmentsOf(name);
    if (what.starts_with("cas/")) {
      EXPECT_EQ(std::count(named.begin(), named.end(), what), 0) << what << " named before synced";
      synced.insert(std::string(what));
    } else {
      EXPECT_EQ(what, name);
      for (const std::string& f : named) EXPECT_EQ(synced.count(f), 1u) << f << " never synced";
      EXPECT_EQ(lines(name).back().substr(0, 2), "f ");
    }
    events.emplace_back(what);
    return base::Error();
  });
  for (size_t i = 0; i < data.size(); i += 300000) {
    ASSERT_FALSE(w->AppendBytes({Bytes(data.substr(i, 300000))}));
  }
  ASSERT_FALSE(w->Close());
  bs_->SetSyncedHookForTest(nullptr);
  EXPECT_EQ(events.size(), 7u);  // six fragments, then the descriptor
  EXPECT_EQ(events.back(), name);
  EXPECT_EQ(fragmentsOf(name), std::vector<std::string>(events.begin(), events.end() - 1));
  EXPECT_EQ(ReadBlob(*bs_, name), data);
}

// A sync that fails, whether in the background or in the close, is never
// reported as success: the close fails, the descriptor names only the
// fragments before it, and the blob resumes from them truthfully.
TEST_F(FsCaBlobStoreTest, AFailedSyncFailsTheWriter) {
  const std::string data = RandomBytes(9 * MiB / 2, 131);
  struct Case {
    const char* what;
    int failAt;  // the failing sync, counted from 0; the descriptor's is the fifth
    bool finalize;
  };
  for (const Case& c : std::vector<Case>{{"first fragment", 0, true},
                                         {"third fragment, later ones queued", 2, true},
                                         {"the fragment the close commits", 4, true},
                                         {"a fragment, closed unfinalized", 1, false},
                                         {"the descriptor", 5, true}}) {
    SCOPED_TRACE(c.what);
    std::atomic<int> syncs = 0;
    const base::Error injected = base::NewError("injected sync failure");
    bs_->SetSyncedHookForTest(
        [&](std::string_view) { return syncs++ == c.failAt ? injected : base::Error(); });
    auto w = newWriter();
    base::Error appendErr;
    for (size_t i = 0; i < data.size() && !appendErr; i += 256 << 10) {
      appendErr = w->AppendBytes({Bytes(data.substr(i, 256 << 10))});
    }
    if (appendErr) {
      EXPECT_TRUE(yerror::IDOf(appendErr) == errAppendFailed.ID ||
                  yerror::IDOf(appendErr) == errWriterFailed.ID)
          << appendErr.ToString();
    }
    base::Error closeErr = c.finalize ? w->Close() : w->CloseWithoutFinalize();
    bs_->SetSyncedHookForTest(nullptr);
    ASSERT_TRUE(closeErr);
    if (c.failAt == 5) {
      EXPECT_EQ(closeErr, injected);
      continue;
    }
    EXPECT_FALSE(w->IsFinalized());
    const std::string kept = data.substr(0, static_cast<size_t>(c.failAt) * MiB);
    EXPECT_EQ(fragmentsOf(w->Name()).size(), static_cast<size_t>(c.failAt));
    EXPECT_EQ(ReadBlob(*bs_, w->Name()), kept);
    auto rw = bs_->ResumeBlobWriter(nullptr, w->Name());
    ASSERT_TRUE(rw.ok()) << rw.error().ToString();
    EXPECT_EQ((*rw)->Hash(), Md5(kept));
    ASSERT_FALSE((*rw)->Close());
  }
}

// A close syncs every directory level on the way to each name the blob
// relies on (its descriptor, its own fragments, the ranges it took from
// another blob), each once, before the descriptor's "f" line is written; a
// failed directory sync fails the close and loses nothing.
TEST_F(FsCaBlobStoreTest, CloseSyncsTheDirectoriesOfItsNames) {
  const std::string data = RandomBytes(7 * MiB / 2, 140);
  auto levels = [](std::string_view name) {
    std::set<std::string> out;
    for (std::string_view d = base::Dir(name); !d.empty(); d = base::Dir(d)) out.emplace(d);
    return out;
  };
  std::string source;
  for (bool appendBlob : {false, true}) {
    SCOPED_TRACE(appendBlob ? "ranges of another blob" : "own fragments");
    auto w = newWriter();
    const std::string name = w->Name();
    base::Mutex mu;  // the syncs come from several threads
    std::multiset<std::string> synced;
    bs_->SetDirSyncedHookForTest([&](std::string_view dir) {
      EXPECT_EQ(lines(name).size(), fragmentsOf(name).size()) << "synced after the f line";
      base::MutexLock l(mu);
      synced.emplace(dir);
      return base::Error();
    });
    if (appendBlob) {
      ASSERT_FALSE(w->AppendBlob(source, -1, 0));
    } else {
      ASSERT_FALSE(w->AppendBytes({Bytes(data)}));
    }
    ASSERT_FALSE(w->Close());
    bs_->SetDirSyncedHookForTest(nullptr);
    std::set<std::string> want = levels(name);
    for (const std::string& f : fragmentsOf(name)) want.merge(levels(f));
    EXPECT_EQ(std::set<std::string>(synced.begin(), synced.end()), want);
    EXPECT_EQ(synced.size(), want.size()) << "a directory synced twice";
    EXPECT_EQ(lines(name).back().substr(0, 2), "f ");
    source = name;
  }

  // A failed directory sync: no "f" line; the blob resumes and finishes.
  auto w = newWriter();
  const base::Error injected = base::NewError("injected directory sync failure");
  bs_->SetDirSyncedHookForTest(
      [&](std::string_view dir) { return dir == "cas" ? injected : base::Error(); });
  ASSERT_FALSE(w->AppendBytes({Bytes(data)}));
  EXPECT_EQ(w->Close(), injected);
  bs_->SetDirSyncedHookForTest(nullptr);
  EXPECT_EQ(lines(w->Name()).size(), 4u);
  EXPECT_EQ(lines(w->Name()).back().substr(0, 2), "d ");
  auto rw = bs_->ResumeBlobWriter(nullptr, w->Name());
  ASSERT_TRUE(rw.ok()) << rw.error().ToString();
  ASSERT_FALSE((*rw)->Close());
  EXPECT_EQ((*rw)->Hash(), Md5(data));
  EXPECT_EQ(ReadBlob(*bs_, w->Name()), data);
}

TEST_F(FsCaBlobStoreTest, DeleteBlob) {
  const std::string name = newBlobName();
  store::testutil::ExpectErr(bs_->DeleteBlob(nullptr, name), errCantDeleteBlob.ID, "");
  auto w = newWriter();
  ASSERT_FALSE(w->Close());  // empty: no chunk was indexed
  EXPECT_EQ(yerror::IDOf(bs_->DeleteBlob(nullptr, w->Name())), blobmap::errNoSuchBlob.ID);
  EXPECT_FALSE(fs::exists(path(w->Name())));
}

// The chunk index a writer builds while its reader waits on it: the writer
// appends slowly in small pieces, and the index must cover the blob exactly.
TEST_F(FsCaBlobStoreTest, IndexerWaitsOnASlowWriter) {
  std::string data = RandomBytes(3 * MiB + 12345, 10);
  auto w = newWriter();
  std::unique_ptr<BlobReader> early;
  int64_t sizeAtOpen = -1;
  std::thread writer([&] {
    for (size_t i = 0; i < data.size(); i += 100000) {
      ASSERT_FALSE(w->AppendBytes({Bytes(data.substr(i, 100000))}));
      if (i == 1100000) {
        auto r = bs_->NewBlobReader(nullptr, w->Name());
        ASSERT_TRUE(r.ok());
        early = std::move(*r);
        sizeAtOpen = early->Size();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(w->Close());
  });
  writer.join();
  // A reader opened while the blob grew keeps the size it had: none, or the
  // first MiB once its sync is done.
  ASSERT_TRUE(early);
  EXPECT_TRUE(sizeAtOpen == 0 || sizeAtOpen == MiB) << sizeAtOpen;
  EXPECT_EQ(early->Size(), sizeAtOpen);
  EXPECT_FALSE(early->IsFinalized());
  ASSERT_FALSE(early->Close());

  auto cs = bs_->BlobChunkStream(nullptr, w->Name());
  auto& bm = bs_->blobMap();
  auto located = bm.NewChunkStream(nullptr, *fileNameToHash("blob", w->Name()));
  int64_t offset = 0;
  std::string buf;
  while (located->Advance()) {
    const blobmap::Location& loc = located->GetLocation();
    EXPECT_EQ(loc.Offset, offset);
    EXPECT_EQ(located->Value(&buf), Md5(data.substr(loc.Offset, loc.Size)));
    offset += loc.Size;
    ASSERT_TRUE(cs->Advance());
    EXPECT_EQ(cs->Value(&buf), Md5(data.substr(loc.Offset, loc.Size)));
  }
  EXPECT_FALSE(located->Err());
  EXPECT_EQ(offset, static_cast<int64_t>(data.size()));
  EXPECT_FALSE(cs->Advance());

  auto bad = bs_->BlobChunkStream(nullptr, "blob/nonsense");
  EXPECT_FALSE(bad->Advance());
  EXPECT_EQ(yerror::IDOf(bad->Err()), errInvalidBlobName.ID);
}

// The recipe of a chunk stream: chunks held back to back in one local blob
// become one range step, a chunk the store lacks a fetch step.
class VectorChunkStream final : public ChunkStream {
 public:
  explicit VectorChunkStream(std::vector<std::string> v) : v_(std::move(v)) {}
  bool Advance() override { return ++i_ < static_cast<int64_t>(v_.size()); }
  void Cancel() override {}
  base::Error Err() override { return base::Error(); }
  std::string_view Value(std::string* buf) override { return *buf = v_[i_]; }

 private:
  std::vector<std::string> v_;
  int64_t i_ = -1;
};

TEST_F(FsCaBlobStoreTest, Recipes) {
  std::string data = RandomBytes(40000, 11);
  std::string a = WriteBlob(*bs_, data);
  std::vector<std::string> hashes;
  auto cs = bs_->BlobChunkStream(nullptr, a);
  std::string buf;
  while (cs->Advance()) hashes.emplace_back(cs->Value(&buf));
  ASSERT_GE(hashes.size(), 3u);
  std::vector<std::string> in{hashes[0], hashes[1], std::string(16, 'q')};
  auto rs = bs_->RecipeStreamFromChunkStream(nullptr, std::make_unique<VectorChunkStream>(in));
  ASSERT_TRUE(rs->Advance());
  auto loc1 = bs_->LookupChunk(nullptr, hashes[1]);
  ASSERT_TRUE(loc1.ok());
  EXPECT_EQ(rs->Value().Blob, a);
  EXPECT_EQ(rs->Value().Offset, 0);
  EXPECT_EQ(rs->Value().Size, loc1->Offset + loc1->Size);
  EXPECT_TRUE(rs->Value().Chunk.empty());
  ASSERT_TRUE(rs->Advance());
  EXPECT_EQ(rs->Value().Chunk, std::string(16, 'q'));
  EXPECT_TRUE(rs->Value().Blob.empty());
  EXPECT_FALSE(rs->Advance());
  EXPECT_FALSE(rs->Err());

  // The index names a blob whose descriptor is gone: its entries are
  // dropped and the chunk is found in another blob holding it.
  std::string b = WriteBlob(*bs_, data);
  std::string first = a < b ? a : b, second = a < b ? b : a;
  fs::remove(path(first));
  rs = bs_->RecipeStreamFromChunkStream(nullptr, std::make_unique<VectorChunkStream>(hashes));
  ASSERT_TRUE(rs->Advance());
  EXPECT_EQ(rs->Value().Blob, second);
  EXPECT_EQ(rs->Value().Size, static_cast<int64_t>(data.size()));
  EXPECT_FALSE(rs->Advance());
  EXPECT_EQ(yerror::IDOf(bs_->blobMap().DeleteBlob(nullptr, *fileNameToHash("blob", first))),
            blobmap::errNoSuchBlob.ID);
}

TEST_F(FsCaBlobStoreTest, Listing) {
  auto s = bs_->ListBlobIds(nullptr);
  EXPECT_TRUE(testutil::List(*s).empty());
  std::set<std::string> names;
  for (int i = 0; i < 5; ++i) names.insert(WriteBlob(*bs_, "x" + std::to_string(i)));
  s = bs_->ListBlobIds(nullptr);
  std::vector<std::string> got = testutil::List(*s);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), names);
  s = bs_->ListBlobIds(nullptr);
  ASSERT_TRUE(s->Advance());
  s->Cancel();
  EXPECT_FALSE(s->Advance());
  EXPECT_EQ(yerror::IDOf(s->Err()), errStreamCancelled.ID);
}

TEST_F(FsCaBlobStoreTest, AnnotationsForward) {
  BlobMetadata md;
  md.Referenced = base::FromUnix(1000, 0);
  ASSERT_FALSE(bs_->SetBlobMetadata(nullptr, BlobRef("r"), md));
  BlobMetadata got;
  ASSERT_FALSE(bs_->GetBlobMetadata(nullptr, BlobRef("r"), &got));
  EXPECT_EQ(got, md);
}

// ---- Garbage collection ----

TEST_F(FsCaBlobStoreTest, GcTemporaries) {
  auto at = [&](std::string name, int hoursAgo) {
    std::string p = path("tmp/" + name);
    WriteFile(p, "t");
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = time(nullptr) - hoursAgo * 3600;
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  };
  at("old", 11);
  at("young", 9);
  ASSERT_FALSE(bs_->GC(nullptr));
  EXPECT_FALSE(fs::exists(path("tmp/old")));
  EXPECT_TRUE(fs::exists(path("tmp/young")));
}

TEST_F(FsCaBlobStoreTest, GcReclaimsUnsharedFragmentsOnly) {
  std::string shared = RandomBytes(MiB, 12), own = RandomBytes(1000, 13);
  std::string a = WriteBlob(*bs_, shared + own, 2 * MiB);
  std::string b = WriteBlob(*bs_, shared, MiB);
  ASSERT_EQ(casFiles().size(), 2u);
  ASSERT_FALSE(bs_->DeleteBlob(nullptr, a));
  ASSERT_FALSE(bs_->GC(nullptr));
  EXPECT_EQ(casFiles(), std::vector<std::string>{hashToFileName("cas", Md5(shared))});
  EXPECT_EQ(ReadBlob(*bs_, b), shared);

  // A descriptor removed by other means: its index entries go too.
  fs::remove(path(b));
  ASSERT_FALSE(bs_->GC(nullptr));
  EXPECT_TRUE(casFiles().empty());
  auto ids = bs_->blobMap().NewBlobStream(nullptr);
  EXPECT_FALSE(ids->Advance());
}

TEST_F(FsCaBlobStoreTest, GcSparesFragmentsOfOpenReaders) {
  std::string a = WriteBlob(*bs_, "kept while read");
  auto r = bs_->NewBlobReader(nullptr, a);
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(bs_->DeleteBlob(nullptr, a));
  ASSERT_FALSE(bs_->GC(nullptr));
  EXPECT_EQ(casFiles().size(), 1u);
  std::string buf(100, '\0');
  size_t n = 0;
  EXPECT_EQ((*r)->ReadAt(std::span<char>(buf.data(), buf.size()), 0, &n), base::EndOfStream());
  EXPECT_EQ(buf.substr(0, n), "kept while read");
  ASSERT_FALSE((*r)->Close());
  ASSERT_FALSE(bs_->GC(nullptr));
  EXPECT_TRUE(casFiles().empty());
}

// Files the store never makes, and descriptors that do not read, are passed
// over and logged: the collection removes the rest of the garbage, keeps
// every fragment a damaged descriptor names, and removes the directories it
// emptied.
TEST_F(FsCaBlobStoreTest, GcPassesOverStrayFilesAndTornDescriptors) {
  x::lib::ylog::testing::StderrCapture log(*ylog::Log());
  const std::string gone = WriteBlob(*bs_, "garbage");
  const std::string goneFrag = fragmentsOf(gone).at(0);
  const std::string kept = WriteBlob(*bs_, "kept");
  const std::string torn = WriteBlob(*bs_, "torn");
  const std::string bad = WriteBlob(*bs_, "bad line");
  ASSERT_FALSE(bs_->DeleteBlob(nullptr, gone));
  // A descriptor torn inside its last line, and one with a line no store
  // writes.
  std::string tornText = ReadFile(path(torn));
  WriteFile(path(torn), tornText.substr(0, tornText.size() - 12));
  std::string badText = ReadFile(path(bad));
  WriteFile(path(bad), "D bad line\n" + badText);
  const std::string strays[] = {"blob/README", "blob/00/01/02/030405.partial", "cas/notes",
                                newBlobName()};
  for (const std::string& s : strays) {
    fs::create_directories(fs::path(path(s)).parent_path());
    WriteFile(path(s), "stray");
  }
  fs::remove(path(strays[3]));
  fs::create_symlink(path(kept), path(strays[3]));  // a link where a descriptor belongs

  ASSERT_FALSE(bs_->GC(nullptr));
  std::vector<std::string> want{fragmentsOf(kept).at(0), hashToFileName("cas", Md5("torn")),
                                hashToFileName("cas", Md5("bad line")), "cas/notes"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(casFiles(), want);
  for (const std::string& s : strays) EXPECT_TRUE(fs::exists(fs::symlink_status(path(s)))) << s;
  // The damaged blobs keep their index entries.
  for (const std::string& b : {torn, bad}) {
    auto cs = bs_->BlobChunkStream(nullptr, b);
    EXPECT_TRUE(cs->Advance()) << b;
  }
  // The emptied levels of the removed fragment are gone; levels that still
  // hold a kept fragment stay.
  for (std::string level = goneFrag.substr(0, goneFrag.rfind('/')); level != "cas";
       level = level.substr(0, level.rfind('/'))) {
    bool holds = std::any_of(want.begin(), want.end(),
                             [&](const std::string& f) { return f.starts_with(level + "/"); });
    EXPECT_EQ(fs::exists(path(level)), holds) << level;
  }
  EXPECT_TRUE(fs::is_directory(path("cas")));
  const std::string logged = log.Text();
  for (const std::string& s : strays) {
    EXPECT_NE(logged.find("skipping \"" + path(s) + "\""), std::string::npos) << s << logged;
  }
  EXPECT_NE(logged.find("skipping blob " + torn), std::string::npos) << logged;
  EXPECT_NE(logged.find("skipping blob " + bad), std::string::npos) << logged;
}

// Writers commit fragments the collector may be deleting: every blob is
// written from one of two blocks, checked, then deleted, so each commit
// finds its fragment left as garbage by an earlier blob while collections
// run without pause. No blob may lose a byte between its close and its
// check.
TEST_F(FsCaBlobStoreTest, CollectorRacesWriters) {
  std::vector<std::string> pool{RandomBytes(4096, 100), RandomBytes(4096, 101)};
  std::atomic<bool> done{false};
  std::atomic<int> collections{0};
  std::thread collector([&] {
    while (!done.load()) {
      base::Error err = bs_->GC(nullptr);
      ASSERT_FALSE(err) << err.ToString();
      ++collections;
    }
  });
  constexpr int kWriters = 3, kRounds = 60;
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string& block = pool[(t + i) % pool.size()];
        auto w = bs_->NewBlobWriter(nullptr, "");
        ASSERT_TRUE(w.ok());
        // One block per fragment: the close commits it under its digest.
        ASSERT_FALSE((*w)->AppendBytes({Bytes(block)}));
        ASSERT_FALSE((*w)->Close());
        ASSERT_EQ(ReadBlob(*bs_, (*w)->Name()), block) << "round " << i;
        // A collection may drop the index entries between the removal of
        // the descriptor and the deletion's own removal of them.
        base::Error err = bs_->DeleteBlob(nullptr, (*w)->Name());
        if (yerror::IDOf(err) != blobmap::errNoSuchBlob.ID) {
          ASSERT_FALSE(err) << err.ToString();
        }
      }
    });
  }
  for (std::thread& w : writers) w.join();
  done = true;
  collector.join();
  EXPECT_GT(collections.load(), 0);
  ASSERT_FALSE(bs_->GC(nullptr));
  EXPECT_TRUE(casFiles().empty());
}

// The store's pause points: a held point stops the thread that reaches it
// until the test opens it; a watched one only reports that it was reached.
class PausePoints {
 public:
  explicit PausePoints(FsCaBlobStore& bs) : bs_(bs) {
    bs_.SetPausePointForTest([this](std::string_view point) {
      auto it = points_.find(std::string(point));
      if (it == points_.end()) return;
      it->second.reached->Close();
      if (it->second.hold) it->second.open->Wait();
    });
  }
  // Once every thread that may pass a point has been joined.
  ~PausePoints() { bs_.SetPausePointForTest(nullptr); }
  // Hold and Watch come before any thread may pass the point.
  void Hold(const std::string& point) { points_[point].hold = true; }
  void Watch(const std::string& point) { points_[point]; }
  base::SignalPtr Reached(const std::string& point) { return points_.at(point).reached; }
  void Open(const std::string& point) { points_.at(point).open->Close(); }

 private:
  struct point {
    bool hold = false;
    base::SignalPtr reached = base::NewSignal();
    base::SignalPtr open = base::NewSignal();
  };
  FsCaBlobStore& bs_;
  std::map<std::string, point> points_;  // fixed before the store is shared
};

// A blob made and closed while a collection reads descriptors, whose one
// fragment was garbage when the collection counted fragments: its writer
// found the stored copy and used it, and the collection neither read its
// descriptor nor finds it in use. The fragment must stay.
TEST_F(FsCaBlobStoreTest, GcSparesAFragmentTakenUpWhileItReadsDescriptors) {
  const std::string block = RandomBytes(4096, 110);
  ASSERT_FALSE(bs_->DeleteBlob(nullptr, WriteBlob(*bs_, block)));
  PausePoints pp(*bs_);
  pp.Hold("gc:census-done");
  base::Error gcErr;
  std::thread gc([&] { gcErr = bs_->GC(nullptr); });
  pp.Reached("gc:census-done")->Wait();
  const std::string name = WriteBlob(*bs_, block);
  pp.Open("gc:census-done");
  gc.join();
  ASSERT_FALSE(gcErr) << gcErr.ToString();
  EXPECT_EQ(hashToString(Md5(ReadBlob(*bs_, name))), hashToString(Md5(block)));
}

// A commit whose fragment's stored copy a collection is removing: it must
// not take up that copy, but wait until it is gone and store its own.
TEST_F(FsCaBlobStoreTest, CommitWaitsForAGcRemovingItsFragment) {
  const std::string block = RandomBytes(4096, 111);
  ASSERT_FALSE(bs_->DeleteBlob(nullptr, WriteBlob(*bs_, block)));
  PausePoints pp(*bs_);
  pp.Hold("gc:removing");
  pp.Watch("commit:waiting");
  base::Error gcErr;
  std::thread gc([&] { gcErr = bs_->GC(nullptr); });
  pp.Reached("gc:removing")->Wait();
  // The writer either waits for the collection, or (wrongly) closes at once.
  base::SignalPtr writerHeld = pp.Reached("commit:waiting");
  std::string name;
  std::thread writer([&] {
    name = WriteBlob(*bs_, block);
    writerHeld->Close();
  });
  writerHeld->Wait();
  pp.Open("gc:removing");
  writer.join();
  gc.join();
  ASSERT_FALSE(gcErr) << gcErr.ToString();
  EXPECT_EQ(hashToString(Md5(ReadBlob(*bs_, name))), hashToString(Md5(block)));
}

// A store whose transactions never commit: every group of chunks the
// indexer records fails, while single writes go through.
class NoCommitStore final : public store::Store {
 public:
  explicit NoCommitStore(std::shared_ptr<store::Store> st) : st_(std::move(st)) {}
  base::Error Get(std::string_view k, std::string* v) override { return st_->Get(k, v); }
  std::shared_ptr<store::Stream> Scan(std::string_view start, std::string_view limit) override {
    return st_->Scan(start, limit);
  }
  base::Error Put(std::string_view k, std::string_view v) override { return st_->Put(k, v); }
  base::Error Delete(std::string_view k) override { return st_->Delete(k); }
  base::Error Close() override { return st_->Close(); }
  std::shared_ptr<store::Snapshot> NewSnapshot() override { return st_->NewSnapshot(); }
  std::shared_ptr<store::Transaction> NewTransaction() override {
    return std::make_shared<Tx>(st_->NewTransaction());
  }
  static const base::Error& refused() {
    static const base::Error* e = new base::Error(base::NewError("commit refused"));
    return *e;
  }

 private:
  class Tx final : public store::Transaction {
   public:
    explicit Tx(std::shared_ptr<store::Transaction> tx) : tx_(std::move(tx)) {}
    base::Error Get(std::string_view k, std::string* v) override { return tx_->Get(k, v); }
    std::shared_ptr<store::Stream> Scan(std::string_view start, std::string_view limit) override {
      return tx_->Scan(start, limit);
    }
    base::Error Put(std::string_view k, std::string_view v) override { return tx_->Put(k, v); }
    base::Error Delete(std::string_view k) override { return tx_->Delete(k); }
    base::Error Abort() override { return tx_->Abort(); }
    base::Error Commit() override {
      tx_->Abort().IgnoreError();
      return refused();
    }

   private:
    const std::shared_ptr<store::Transaction> tx_;
  };
  const std::shared_ptr<store::Store> st_;
};

// The index's failure stops the indexer and its recorder, without a hang,
// and reaches the writer's close; the blob's bytes are whole.
TEST_F(FsCaBlobStoreTest, CloseReportsAFailedIndexWrite) {
  const std::string dir = store::testutil::TempDir();
  const std::string root = dir + "/blobs";
  for (const char* d : {"tmp", "cas", "chunk", "blob"}) fs::create_directories(root + "/" + d);
  auto st = store::util::OpenStore("memstore", "", {.CreateIfMissing = true});
  ASSERT_TRUE(st.ok());
  FsCaBlobStore bs(root, std::make_unique<blobmap::BlobMap>(root + "/chunk",
                                                            std::make_shared<NoCommitStore>(*st)));
  const std::string data = RandomBytes(5 * MiB + 100, 121);
  auto w = bs.NewBlobWriter(nullptr, "");
  ASSERT_TRUE(w.ok());
  for (size_t i = 0; i < data.size(); i += 256 << 10) {
    ASSERT_FALSE((*w)->AppendBytes({Bytes(data.substr(i, 256 << 10))}));
  }
  EXPECT_EQ((*w)->Close(), NoCommitStore::refused());
  EXPECT_TRUE((*w)->IsFinalized());
  EXPECT_EQ(ReadBlob(bs, (*w)->Name()), data);
  EXPECT_FALSE(bs.Close());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace x::ref::services::tidestore::localblobstore::fs_cablobstore
