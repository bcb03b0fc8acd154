// Helpers of the schema tests: a record's trip through the YOM encoder and
// decoder, and the names of the fields its writer writes.
#ifndef Y42_SERVICES_TIDESTORE_TYPES_TESTUTIL_H_
#define Y42_SERVICES_TIDESTORE_TYPES_TESTUTIL_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "y42/ydl/recording_encoder_testutil.h"
#include "y42/yom/oneshot.h"

namespace y42::services::tidestore::testutil {

// The record encoded and decoded again; failures are test failures.
template <typename R>
R YomRoundTrip(const R& r) {
  base::Result<std::string> bytes = yom::Encode(r);
  EXPECT_TRUE(bytes.ok()) << bytes.error().ToString();
  R back;
  if (bytes.ok()) {
    base::Error err = yom::Decode(*bytes, &back);
    EXPECT_TRUE(err.ok()) << err.ToString();
  }
  return back;
}

// The names of the fields the record's writer writes at its own level, in
// order.
template <typename R>
std::vector<std::string> Fields(const R& r) {
  ydl::RecordingEncoder enc;
  base::Error err = r.YDLWrite(enc);
  EXPECT_TRUE(err.ok()) << err.ToString();
  std::vector<std::string> names;
  int depth = 0;
  for (const std::string& c : enc.calls()) {
    if (c.starts_with("StartValue")) ++depth;
    if (c.starts_with("FinishValue")) --depth;
    if (depth != 1 || !c.starts_with("NextField")) continue;
    size_t q = c.find('"');
    std::string name = c.substr(q + 1, c.find('"', q + 1) - q - 1);
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

}  // namespace y42::services::tidestore::testutil

#endif  // Y42_SERVICES_TIDESTORE_TYPES_TESTUTIL_H_
