/*
 * Builds test data and moves whole blobs and files in and out of a store under test. WriteBlob
 * passes data through a writer as Bytes items and returns the blob's name, which ReadBlob takes to
 * read it back for comparison. Failures of the store are recorded as gtest failures, so a helper
 * can still return an empty or partial result.
 */
#include "x/ref/services/tidestore/localblobstore/fs_cablobstore/fs_cablobstore_testutil.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "x/ref/services/tidestore/localblobstore/fs_cablobstore/internal.h"

namespace x::ref::services::tidestore::localblobstore::fs_cablobstore::testutil {

BlockOrFile Bytes(std::string block) {
  BlockOrFile b;
  b.Block = std::move(block);
  return b;
}

BlockOrFile Region(std::string fileName, int64_t size, int64_t offset) {
  BlockOrFile b;
  b.FileName = std::move(fileName);
  b.Size = size;
  b.Offset = offset;
  return b;
}

// The mt19937 sequence is fixed by the C++ standard, so a given seed reproduces the same bytes.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string Md5(std::string_view data) { return internal::md5Of(data); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  ASSERT_TRUE(out.good()) << path;
}

std::string ReadBlob(BlobStore& bs, std::string_view name) {
  auto r = bs.NewBlobReader(nullptr, name);
  EXPECT_TRUE(r.ok()) << r.error().ToString();
  if (!r.ok()) return "";
  std::string out;
  std::string buf(10000, '\0');
  for (;;) {
    size_t n = 0;
    base::Error err = (*r)->Read(std::span<char>(buf.data(), buf.size()), &n);
    // Appended before err is looked at, because the last bytes can arrive together with
    // EndOfStream.
    out.append(buf.data(), n);
    if (err == base::EndOfStream()) break;
    if (err) {
      ADD_FAILURE() << err.ToString();
      break;
    }
    // Without this check a reader that makes no progress would keep the loop running forever.
    if (n == 0) {
      ADD_FAILURE() << "empty read without an error";
      break;
    }
  }
  EXPECT_FALSE((*r)->Close());
  return out;
}

std::string WriteBlob(BlobStore& bs, std::string_view data, size_t block) {
  auto w = bs.NewBlobWriter(nullptr, "");
  EXPECT_TRUE(w.ok()) << w.error().ToString();
  if (!w.ok()) return "";
  // block must not be 0, or i would never move. With the default of 65,536, 150,000 bytes go out
  // as 65,536, 65,536 and 18,928.
  for (size_t i = 0; i < data.size(); i += block) {
    EXPECT_FALSE((*w)->AppendBytes({Bytes(std::string(data.substr(i, block)))}));
  }
  base::Error err = (*w)->Close();
  EXPECT_FALSE(err) << err.ToString();
  return (*w)->Name();
}

std::vector<std::string> List(Stream& s) {
  std::vector<std::string> out;
  while (s.Advance()) out.push_back(s.Value());
  base::Error err = s.Err();
  EXPECT_FALSE(err) << err.ToString();
  return out;
}

}  // namespace x::ref::services::tidestore::localblobstore::fs_cablobstore::testutil
