// The example at the top of the C header compiles as C as it stands there,
// and does what it says against the service.
#include "x/ref/services/tidestore/bridge/capi/tidestore_c.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "x/ref/services/tidestore/tidestorelib/tidestorelib_testutil.h"

extern "C" int tidestore_header_example(y42_tidestore_String name);

namespace x::ref::services::tidestore::bridge {
namespace {

using namespace tidestorelib::testing;  // NOLINT: the helpers of this test

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The header's example: the run of code lines (indented three spaces after
// the comment's " *") in its first comment that calls y42_tidestore_DbExists,
// with the " *" taken off.
std::string headerExample(const std::string& header) {
  std::istringstream in(header.substr(0, header.find("*/")));
  std::string block, line;
  while (std::getline(in, line)) {
    if (line.starts_with(" *   ")) {
      block += line.substr(3) + "\n";
    } else if (block.find("y42_tidestore_DbExists(") != std::string::npos) {
      return block;
    } else {
      block.clear();
    }
  }
  return "";
}

TEST(TidestoreCHeader, ExampleIsCompiledAsItStands) {
  const std::string dir = TS_SOURCE_DIR "/src/x/ref/services/tidestore/bridge/capi/";
  const std::string example = headerExample(slurp(dir + "tidestore_c.h"));
  ASSERT_NE(example.find("y42_tidestore_DbExists"), std::string::npos) << example;
  EXPECT_NE(slurp(dir + "tidestore_c_example.c").find(example), std::string::npos)
      << "the header's example is not tidestore_c_example.c's:\n"
      << example;
}

class TidestoreCExample : public BridgeTest {};

TEST_F(TidestoreCExample, RunsAsItSays) {
  EXPECT_EQ(tidestore_header_example(CStr(kDb)), 0);
  MakeDbAndCollection();
  EXPECT_EQ(tidestore_header_example(CStr(kDb)), 1);
  // A name the service refuses: the error printed and freed (the leak
  // checker would see it otherwise).
  EXPECT_EQ(tidestore_header_example(CStr("no comma")), 0);
}

}  // namespace
}  // namespace x::ref::services::tidestore::bridge
