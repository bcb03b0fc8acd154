/*
 * Tests flag parsing with and without a launch configuration, repeated logger set-up, and the
 * address chooser. Most cases use a private flag set, so parsed values do not carry over from one
 * test to the next. A base::Error converts to true when it holds an error, so ASSERT_FALSE on a
 * call means that it succeeded.
 */
#include "x/ref/runtime/internal/flags_config.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/base64.h"
#include "base/flag.h"
#include "x/ref/lib/exec/config.h"

namespace x::ref::runtime::internal {
namespace {

namespace flags = ::x::ref::lib::flags;

class FlagsConfigTest : public testing::Test {
 protected:
  // The environment belongs to the whole process, so the variable is cleared before and after each
  // test.
  void SetUp() override { unsetenv(lib::exec::kExecConfigEnv); }
  void TearDown() override { unsetenv(lib::exec::kExecConfigEnv); }
};

TEST_F(FlagsConfigTest, CommandLineAloneWithoutConfiguration) {
  base::FlagSet fs("test");
  auto f = flags::CreateAndRegister(fs, {flags::FlagGroup::Listen});
  ASSERT_FALSE(ParseFlagsFrom(*f, {"--y42.proxy=cmdline"}));
  EXPECT_EQ(f->ListenFlags().Proxy, "cmdline");
}

TEST_F(FlagsConfigTest, ConfigurationComesAfterTheCommandLine) {
  // setenv copies the value, so the temporary encoded string may end with this statement.
  setenv(lib::exec::kExecConfigEnv,
         base::Base64Encode(R"({"y42.proxy":"config","MGMT_PARENT_PROCESS_NAME":"/p"})").c_str(),
         1);
  base::FlagSet fs("test");
  auto f = flags::CreateAndRegister(fs, {flags::FlagGroup::Listen});
  ASSERT_FALSE(ParseFlagsFrom(*f, {"--y42.proxy=cmdline"}));
  // Both sources set the same flag; the configuration is applied last and wins.
  EXPECT_EQ(f->ListenFlags().Proxy, "config");
}

TEST_F(FlagsConfigTest, MalformedConfigurationParsesNothing) {
  // The percent sign is outside the base64 alphabet, so decoding fails.
  setenv(lib::exec::kExecConfigEnv, "%%%", 1);
  base::FlagSet fs("test");
  auto f = flags::CreateAndRegister(fs, {flags::FlagGroup::Listen});
  EXPECT_TRUE(ParseFlagsFrom(*f, {"--y42.proxy=cmdline"}));
  EXPECT_EQ(f->ListenFlags().Proxy, "");
  // The error comes back before Parse is reached, so even the valid argument has no effect.
  EXPECT_FALSE(fs.Parsed());
}

TEST_F(FlagsConfigTest, ProcessArgsBeginWithTheProgram) {
  std::vector<std::string> args = ::x::ref::lib::flags::ProcessArgs();
  ASSERT_FALSE(args.empty());
  // Holds only while the test binary's name contains this text.
  EXPECT_NE(args[0].find("runtime_test"), std::string::npos) << args[0];
}

TEST_F(FlagsConfigTest, ConfiguringTheLoggerTwiceSucceeds) {
  EXPECT_FALSE(SetUpLoggerFromFlags());
  EXPECT_FALSE(SetUpLoggerFromFlags());
}

TEST_F(FlagsConfigTest, AddressChooserAndCloudSetUp) {
  std::shared_ptr<y42::rpc::AddressChooser> chooser = NewAddressChooser(nullptr);
  base::Result<std::vector<y42::rpc::NetworkAddress>> none = chooser->ChooseAddresses("tcp", {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  std::vector<y42::rpc::NetworkAddress> in = {{"tcp", "10.0.0.2:1"}, {"tcp", "127.0.0.1:1"}};
  base::Result<std::vector<y42::rpc::NetworkAddress>> out = chooser->ChooseAddresses("wsh", in);
  ASSERT_TRUE(out.ok());
  // Equality of the vectors checks order as well as content, and the loopback address is kept.
  EXPECT_EQ(*out, in);

  base::Result<std::function<void()>> cleanup = InitCloudVM();
  ASSERT_TRUE(cleanup.ok());
  (*cleanup)();
}

}  // namespace
}  // namespace x::ref::runtime::internal
