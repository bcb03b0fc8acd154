#include "x/ref/runtime/internal/flow/conn/blessings_encryption.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "x/ref/runtime/internal/flow/conn/errors.h"
#include "y42/yerror/yerror.h"

namespace x::ref::runtime::internal::flow::conn {
namespace {

using ::x::ref::lib::security::bcrypter::WireCiphertext;

// No crypter is ever attached to a context: both directions refuse at once.
TEST(BlessingsEncryptionTest, WithoutACrypterBothFail) {
  Init();
  base::Result<std::vector<WireCiphertext>> cts =
      encrypt(nullptr, {::y42::security::BlessingPattern("alice")}, std::string("value"));
  ASSERT_FALSE(cts.ok());
  EXPECT_EQ(::y42::yerror::IDOf(cts.error()), ErrNoCrypter.ID);

  std::string target = "untouched";
  WireCiphertext ct;
  ct.PatternId = std::string(16, '\x01');
  base::Error err = decrypt(nullptr, {ct}, &target);
  EXPECT_EQ(::y42::yerror::IDOf(err), ErrNoCrypter.ID);
  EXPECT_EQ(target, "untouched");
  // An empty list too: the missing crypter is reported before anything else.
  EXPECT_EQ(::y42::yerror::IDOf(decrypt(nullptr, {}, &target)), ErrNoCrypter.ID);
}

}  // namespace
}  // namespace x::ref::runtime::internal::flow::conn
