#include "x/ref/runtime/internal/modules.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "y42/yerror/yerror.h"
#include "y42/yom/oneshot.h"

namespace x::ref::runtime::internal {
namespace {

TEST(InitModulesTest, StartsEveryModuleOnceFromAnyThread) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(InitModules);
  for (auto& t : threads) t.join();
  InitModules();

  // The standard errors are registered: a message comes from their format.
  base::Error err = y42::yerror::New(y42::yerror::ErrNoExist, nullptr, "x");
  EXPECT_NE(err.ToString().find("Does not exist: x"), std::string::npos) << err.ToString();

  // The encoding works end to end.
  base::Result<std::string> bytes = y42::yom::Encode(std::string("hello"));
  ASSERT_TRUE(bytes.ok()) << bytes.error().ToString();
  std::string back;
  ASSERT_TRUE(y42::yom::Decode(*bytes, &back).ok());
  EXPECT_EQ(back, "hello");
}

}  // namespace
}  // namespace x::ref::runtime::internal
