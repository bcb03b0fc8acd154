#include "x/ref/services/tidestore/store/store_testutil.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::store::testutil {

Pairs Drain(Stream& s) {
  Pairs out;
  std::string k, v;
  while (s.Advance()) out.emplace_back(std::string(s.Key(&k)), std::string(s.Value(&v)));
  base::Error err = s.Err();
  EXPECT_FALSE(err) << err.ToString();
  return out;
}

Pairs ScanAll(StoreReader& r, std::string_view start, std::string_view limit) {
  return Drain(*r.Scan(start, limit));
}

void ExpectErr(const base::Error& err, std::string_view id, std::string_view contains) {
  ASSERT_TRUE(err) << "no error, want " << id;
  EXPECT_EQ(y42::yerror::IDOf(err), id) << err.ToString();
  EXPECT_NE(err.ToString().find(contains), std::string::npos)
      << err.ToString() << " lacks " << contains;
}

std::string TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "storetest-XXXXXX").string();
  char* dir = mkdtemp(tmpl.data());
  EXPECT_NE(dir, nullptr);
  return tmpl;
}

}  // namespace x::ref::services::tidestore::store::testutil
