// Test helpers of the exported interface: a bridge record installed over a
// service opened in a temporary directory, and C records built the way a
// host builds them (every buffer from malloc, handed over to the library).
//
//   class MyTest : public testing::BridgeTest {};
//   TEST_F(MyTest, X) {
//     y42_tidestore_YError err{};
//     y42_tidestore_DbCreate(CStr(kDb), CPerms(kAllJson), &err);
//     EXPECT_EQ(ErrId(err), "");
//   }
#ifndef X_REF_SERVICES_TIDESTORE_TIDESTORELIB_TIDESTORELIB_TESTUTIL_H_
#define X_REF_SERVICES_TIDESTORE_TIDESTORELIB_TIDESTORELIB_TESTUTIL_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "x/ref/services/tidestore/bridge/bridge.h"
#include "x/ref/services/tidestore/bridge/capi/tidestore_c.h"
#include "y42/context/context.h"

namespace x::ref::services::tidestore::server {
class service;
}  // namespace x::ref::services::tidestore::server

namespace x::ref::services::tidestore::tidestorelib::testing {

// Malloc'd records, owned by whoever receives them.
y42_tidestore_String CStr(std::string_view s);
y42_tidestore_Bytes CBytes(std::string_view b);
y42_tidestore_Permissions CPerms(std::string_view json);
y42_tidestore_Id CId(std::string_view blessing, std::string_view name);
y42_tidestore_Strings CStrs(const std::vector<std::string>& s);
y42_tidestore_Ids CIds(const std::vector<std::pair<std::string, std::string>>& ids);

// The text of an output record; FreeYError'd by the Take forms.
std::string Str(const y42_tidestore_String& s);
std::string Bytes(const y42_tidestore_Bytes& b);
// The error's identifier ("" for none); frees the record.
std::string TakeErrId(y42_tidestore_YError* err);
// A string value's one-shot encoding, and back.
std::string EncodeString(const std::string& v);
std::string DecodeString(std::string_view bytes);

// Permissions that admit the library's own blessings to every tag.
extern const char* const kAllJson;

// A bridge over a fresh service (leveldb in a temporary directory),
// installed for the test and removed after it; stream threads are waited
// for before the service closes.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Creates the database "app,db" and its collection "app,c"; fails the
  // test on an error.
  void MakeDbAndCollection();
  // Puts the string value under the key of collection "app,db/app,c".
  void PutRow(const std::string& key, const std::string& value);
  // A new batch of "app,db"; fails the test on an error.
  std::string BeginBatch(bool readOnly = false);

  static constexpr const char* kDb = "app,db";
  static constexpr const char* kCollection = "app,db/app,c";

  std::string dir_;
  y42::context::Ptr ctx_;
  y42::context::CancelFunc cancel_;
  std::shared_ptr<server::service> svc_;
  std::shared_ptr<const bridge::Bridge> bridge_;
};

}  // namespace x::ref::services::tidestore::tidestorelib::testing

#endif  // X_REF_SERVICES_TIDESTORE_TIDESTORELIB_TIDESTORELIB_TESTUTIL_H_
