/*
 * Runs the internal overloads over flag groups built in the test, one for each combination of file
 * and literal. Every group has its own flag set, so no case sees another's values or the process's
 * command line. The results run from null, through a granting and a denying authorizer, to errors
 * and process death.
 */
#include "x/ref/lib/security/securityflag/securityflag.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "y42/security/security_testutil.h"

namespace x::ref::lib::security::securityflag {
namespace {

namespace access = y42::security::access;
using y42::security::testing::Ctx;

// The order of the members matters: fs must be constructed before f, whose initializer registers
// flags on it.
struct Flags {
  base::FlagSet fs{"test"};
  std::shared_ptr<flags::PermissionsFlags> f = flags::CreateAndRegisterPermissionsFlags(fs);
};

std::shared_ptr<const y42::security::Call> TaggedCall() {
  y42::security::CallParams p;
  p.Method = "Get";
  p.MethodTags = {y42::ydl::StringValue(access::TypicalTagType(), "Read")};
  return y42::security::NewCall(std::move(p));
}

TEST(SecurityFlagTest, AuthorizerFromFlags) {
  Init();
  Flags none;
  EXPECT_EQ(internal::NewAuthorizerOrDie(*none.f), nullptr);
  auto p = internal::PermissionsFromFlag(*none.f);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, nullptr);

  // The file is registered under "debug" while the code asks for "runtime", so both strings come
  // back empty and the result is null.
  Flags other;
  ASSERT_FALSE(other.fs.Set("y42.permissions.file", "debug:/nonexistent"));
  EXPECT_EQ(internal::NewAuthorizerOrDie(*other.f), nullptr);

  // The literal wins; the file is never read.
  Flags both;
  ASSERT_FALSE(both.fs.Set("y42.permissions.file", "runtime:/nonexistent/perms.json"));
  ASSERT_FALSE(both.fs.Set("y42.permissions.literal", "{\"Read\":{\"In\":[\"...\"]}}"));
  auto authz = internal::NewAuthorizerOrDie(*both.f);
  ASSERT_NE(authz, nullptr);
  EXPECT_FALSE(authz->Authorize(Ctx(), *TaggedCall()));
  p = internal::PermissionsFromFlag(*both.f);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)->at("Read").In.size(), 1u);

  // The text null is a non-empty literal, so an authorizer is made, and it refuses the call.
  Flags null;
  ASSERT_FALSE(null.fs.Set("y42.permissions.literal", "null"));
  authz = internal::NewAuthorizerOrDie(*null.f);
  ASSERT_NE(authz, nullptr);
  EXPECT_EQ(y42::yerror::IDOf(authz->Authorize(Ctx(), *TaggedCall())), access::NoPermissions.ID);

  // A missing file does not keep the authorizer from being made, whereas PermissionsFromFlag opens
  // the file at once and reports its path.
  Flags fileOnly;
  ASSERT_FALSE(fileOnly.fs.Set("y42.permissions.file", "runtime:/nonexistent/perms.json"));
  ASSERT_NE(internal::NewAuthorizerOrDie(*fileOnly.f), nullptr);
  p = internal::PermissionsFromFlag(*fileOnly.f);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(y42::yerror::IDOf(p.error()), errCantOpenPermissionsFile.ID);
  EXPECT_NE(p.error().ToString().find("/nonexistent/perms.json"), std::string::npos);

  std::string path = "/tmp/securityflag_test_" + std::to_string(getpid());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read below.
  std::ofstream(path) << "{broken";
  Flags broken;
  ASSERT_FALSE(broken.fs.Set("y42.permissions.file", "runtime:" + path));
  EXPECT_FALSE(internal::PermissionsFromFlag(*broken.f).ok());
  std::remove(path.c_str());

  Flags bad;
  ASSERT_FALSE(bad.fs.Set("y42.permissions.literal", "{oops"));
  // The statement runs in a child process, so the fatal exit leaves the test itself running.
  EXPECT_DEATH(internal::NewAuthorizerOrDie(*bad.f), "y42.permissions.literal");
}

}  // namespace
}  // namespace x::ref::lib::security::securityflag
