/*
 * Builds the C records that tests pass to the exported functions, reads their outputs back, and
 * runs the fixture that gives those functions a service to reach. SetUp goes from principal to
 * context to service to bridge, each step using the one before, and installs the bridge last. The
 * fixture's helpers then go through the exported calls themselves, so they work only between SetUp
 * and TearDown.
 */
#include "x/ref/services/tidestore/tidestorelib/tidestorelib_testutil.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "x/ref/lib/flags/ytrace_flags.h"
#include "x/ref/lib/security/principal.h"
#include "x/ref/runtime/internal/modules.h"
#include "x/ref/runtime/internal/ytrace/ytrace.h"
#include "x/ref/services/tidestore/server/dispatcher.h"
#include "x/ref/services/tidestore/server/service.h"
#include "x/ref/services/tidestore/store/store_testutil.h"
#include "x/ref/services/tidestore/tidestorelib/stream.h"
#include "y42/runtime.h"
#include "y42/security/blessings.h"
#include "y42/security/names.h"
#include "y42/security/principal.h"
#include "y42/yom/oneshot.h"

namespace x::ref::services::tidestore::tidestorelib::testing {

namespace {
// Copies without a terminating NUL, so the length must travel with the pointer. The spare byte
// keeps the request above zero bytes for an empty view, and memcpy is skipped then because the
// view's data may be null.
char* dup(std::string_view s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return p;
}
}  // namespace

// The "app" pattern matches the name SetUp passes to BlessSelf; the two must change together.
const char* const kAllJson =
    R"({"Admin":{"In":["app"]},"Read":{"In":["app"]},"Write":{"In":["app"]},)"
    R"("Resolve":{"In":["app"]},"Debug":{"In":["app"]}})";

// The length leaves out the spare byte: "abc" gives a 4-byte buffer and a length of 3.
y42_tidestore_String CStr(std::string_view s) { return {dup(s), static_cast<int>(s.size())}; }
y42_tidestore_Bytes CBytes(std::string_view b) {
  return {reinterpret_cast<uint8_t*>(dup(b)), static_cast<int>(b.size())};
}
y42_tidestore_Permissions CPerms(std::string_view json) { return {CBytes(json)}; }
y42_tidestore_Id CId(std::string_view blessing, std::string_view name) {
  return {CStr(blessing), CStr(name)};
}
// Each string has a buffer of its own besides the array. Two strings make three allocations, with
// room for 3 slots and a count of 2; the last slot is never set.
y42_tidestore_Strings CStrs(const std::vector<std::string>& s) {
  auto* p = static_cast<y42_tidestore_String*>(
      std::malloc(sizeof(y42_tidestore_String) * (s.size() + 1)));
  for (size_t i = 0; i < s.size(); ++i) p[i] = CStr(s[i]);
  return {p, static_cast<int>(s.size())};
}
y42_tidestore_Ids CIds(const std::vector<std::pair<std::string, std::string>>& ids) {
  auto* p =
      static_cast<y42_tidestore_Id*>(std::malloc(sizeof(y42_tidestore_Id) * (ids.size() + 1)));
  for (size_t i = 0; i < ids.size(); ++i) p[i] = CId(ids[i].first, ids[i].second);
  return {p, static_cast<int>(ids.size())};
}

// Copies the text and leaves the record to be freed by the caller; a null pointer reads as empty.
std::string Str(const y42_tidestore_String& s) {
  return s.p == nullptr ? std::string() : std::string(s.p, s.n);
}
std::string Bytes(const y42_tidestore_Bytes& b) {
  return b.p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(b.p), b.n);
}
// The identifier is copied out before the record that holds it is freed.
std::string TakeErrId(y42_tidestore_YError* err) {
  std::string id = Str(err->id);
  y42_tidestore_FreeYError(err);
  return id;
}

// Uses EXPECT because gtest's ASSERT macros return without a value, which a function returning a
// string cannot do.
std::string EncodeString(const std::string& v) {
  base::Result<std::string> b = y42::yom::Encode(v);
  EXPECT_TRUE(b.ok());
  return b.ok() ? *b : std::string();
}
std::string DecodeString(std::string_view bytes) {
  std::string v;
  base::Error err = y42::yom::Decode(bytes, &v);
  EXPECT_FALSE(err) << err.ToString();
  return v;
}

// A failed ASSERT leaves SetUp early, and gtest still calls TearDown, so later members may be
// unset there.
void BridgeTest::SetUp() {
  x::ref::runtime::internal::InitModules();
  auto p = x::ref::lib::security::NewPrincipal();
  ASSERT_TRUE(p.ok());
  base::Result<y42::security::Blessings> self = (*p)->BlessSelf("app");
  ASSERT_TRUE(self.ok());
  // A base::Error tests true when it holds a failure, so ASSERT_FALSE means success here and on
  // the next line.
  ASSERT_FALSE((*p)->BlessingStore()->SetDefault(*self));
  ASSERT_FALSE(y42::security::AddToRoots(**p, *self));
  auto [root, cancel] = y42::context::RootContext();
  cancel_ = cancel;
  ctx_ = y42::WithPrincipal(root, *p);
  // Tracing as the runtime installs it, so every call gets a trace of its own.
  base::Result<y42::context::Ptr> traced =
      x::ref::runtime::internal::ytrace::Init(ctx_, x::ref::lib::flags::YtraceFlags{});
  ASSERT_TRUE(traced.ok());
  ctx_ = *traced;
  dir_ = store::testutil::TempDir();
  // The service in process, without a runtime or an RPC server: the
  // exported functions reach it through the dispatcher alone.
  server::ServiceOptions so;
  so.RootDir = dir_;
  so.NtpHost = "";  // no test reaches a public NTP server
  base::Result<std::shared_ptr<server::service>> svc = server::NewService(ctx_, so);
  ASSERT_TRUE(svc.ok()) << svc.error().ToString();
  svc_ = *svc;
  bridge_ =
      std::make_shared<bridge::Bridge>(ctx_, nullptr, std::make_shared<server::dispatcher>(svc_));
  bridge::Install(bridge_);
}

void BridgeTest::TearDown() {
  // The order matters: the bridge is withdrawn, the context cancelled so that work under it can
  // end, the streams waited for, and only then is the service closed.
  bridge::Install(nullptr);
  if (cancel_) cancel_();
  WaitForStreams();
  if (svc_) svc_->Close();
  // The error_code form does not throw, so a leftover directory does not fail the test.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void BridgeTest::MakeDbAndCollection() {
  y42_tidestore_YError err{};
  y42_tidestore_DbCreate(CStr(kDb), CPerms(kAllJson), &err);
  ASSERT_EQ(TakeErrId(&err), "");
  y42_tidestore_CollectionCreate(CStr(kCollection), CStr(""), CPerms(""), &err);
  ASSERT_EQ(TakeErrId(&err), "");
}

// The key is encoded before it joins the collection name, giving "app,db/app,c/" plus the encoded
// key.
void BridgeTest::PutRow(const std::string& key, const std::string& value) {
  y42_tidestore_String name{};
  y42_tidestore_Encode(CStr(key), &name);
  y42_tidestore_YError err{};
  y42_tidestore_RowPut(CStr(std::string(kCollection) + "/" + Str(name)), CStr(""),
                       CBytes(EncodeString(value)), &err);
  // Freed before the ASSERT, which would return past it on failure.
  y42_tidestore_FreeString(&name);
  ASSERT_EQ(TakeErrId(&err), "");
}

std::string BridgeTest::BeginBatch(bool readOnly) {
  y42_tidestore_String bh{};
  y42_tidestore_YError err{};
  y42_tidestore_DbBeginBatch(CStr(kDb), {CStr("h"), readOnly}, &bh, &err);
  EXPECT_EQ(TakeErrId(&err), "");
  std::string out = Str(bh);
  y42_tidestore_FreeString(&bh);
  return out;
}

}  // namespace x::ref::services::tidestore::tidestorelib::testing
