// The exported login's error record; the exchange itself is tested with
// bridge::SetBlessings against a local https service.
#include <gtest/gtest.h>

#include "x/ref/services/tidestore/bridge/bridge.h"
#include "x/ref/services/tidestore/bridge/capi/tidestore_c.h"
#include "x/ref/services/tidestore/tidestorelib/tidestorelib_testutil.h"

namespace x::ref::services::tidestore::tidestorelib::testing {
namespace {

class ExportedLoginTest : public BridgeTest {};

TEST_F(ExportedLoginTest, AFailedLoginFillsARecordWithoutIdentifier) {
  y42_tidestore_YError err{};
  y42_tidestore_Login(CStr("Gmail"), CStr("token"), &err);
  EXPECT_EQ(Str(err.id), "yx/y42/yerror.Unknown");
  EXPECT_EQ(err.actionCode, 0u);
  EXPECT_EQ(Str(err.msg),
            "unsupported oauthProvider \"Gmail\"; currently, \"quillon\" is the only supported "
            "provider");
  ASSERT_NE(err.stack.p, nullptr);
  EXPECT_EQ(err.stack.n, 0);
  y42_tidestore_FreeYError(&err);
}

TEST(ExportedLoginBeforeStartTest, IsRefusedAndFreesItsInputs) {
  bridge::Install(nullptr);
  y42_tidestore_YError err{};
  // The inputs are malloc'd: the leak checker sees them freed.
  y42_tidestore_Login(CStr("quillon"), CStr("token"), &err);
  EXPECT_EQ(TakeErrId(&err), "yx/y42/yerror.BadState");
  y42_tidestore_Login(CStr("quillon"), CStr("token"), nullptr);  // tolerated
}

}  // namespace
}  // namespace x::ref::services::tidestore::tidestorelib::testing
