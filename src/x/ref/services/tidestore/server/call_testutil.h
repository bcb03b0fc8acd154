// Server calls for tests of the service's objects: a caller that is the
// service itself (same key, admitted by every permissions check) or a remote
// caller "org:alice", each carrying the tags a method's interface
// description gives it; and calls that record what a scan or a glob sends.
#ifndef X_REF_SERVICES_TIDESTORE_SERVER_CALL_TESTUTIL_H_
#define X_REF_SERVICES_TIDESTORE_SERVER_CALL_TESTUTIL_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "x/ref/services/tidestore/server/collection.h"
#include "x/ref/services/tidestore/server/database.h"
#include "x/ref/services/tidestore/server/dispatcher.h"
#include "x/ref/services/tidestore/server/service.h"
#include "x/ref/services/tidestore/ysync/sync_testutil.h"
#include "y42/context/context.h"
#include "y42/rpc/desc.h"
#include "y42/rpc/rpc_testutil.h"
#include "y42/rpc/stream.h"
#include "y42/security/blessings.h"
#include "y42/security/call.h"
#include "y42/security/principal.h"
#include "y42/services/tidestore/types.h"
#include "y42/ydl/value.h"

namespace x::ref::services::tidestore::server::testing {

// The service's principal (blessed "svc") and a remote client's, blessed
// "org:alice" by a root "org" that the service recognizes, made once; a
// root context carrying the service's principal; server calls carrying a
// security call. The sync engine's tests use the same ones.
using ::x::ref::services::tidestore::ysync::testutil::Call;
using ::x::ref::services::tidestore::ysync::testutil::Ctx;
using ::x::ref::services::tidestore::ysync::testutil::P;
using ::x::ref::services::tidestore::ysync::testutil::Principals;
using ::x::ref::services::tidestore::ysync::testutil::ServerCall;

// The typical access tag of that name ("Read", "Write", ...).
y42::ydl::Value Tag(std::string_view name);
// The tags of method in the description (not in its embedded interfaces).
std::vector<y42::ydl::Value> TagsOf(const y42::rpc::InterfaceDesc& desc, std::string_view method);
// The text of a typical access tag.
std::string TagName(const y42::ydl::Value& tag);

// A call by the service itself (local) or by alice, carrying tags.
std::shared_ptr<const y42::security::Call> SecurityCall(bool local,
                                                        std::vector<y42::ydl::Value> tags);

// A streaming call that sends T and keeps what is sent; sendErr fails
// every send after the first sendOk ones.
template <typename T>
class SendingCall final : public Call<y42::rpc::TypedServerCall<T, void>>,
                          public y42::rpc::Sender<T> {
 public:
  using Call<y42::rpc::TypedServerCall<T, void>>::Call;
  explicit SendingCall(const Call<y42::rpc::ServerCall>& c)
      : Call<y42::rpc::TypedServerCall<T, void>>(c.sec) {}
  y42::rpc::Sender<T>& SendStream() override { return *this; }
  base::Error Send(const T& item) override {
    if (sent.size() >= sendOk) return sendErr;
    sent.push_back(item);
    return base::Error();
  }

  std::vector<T> sent;
  size_t sendOk = SIZE_MAX;
  base::Error sendErr;
};
// Collection.Scan and Database.Exec.
using ScanCall = SendingCall<y42::services::tidestore::KeyValue>;
using ExecCall = SendingCall<y42::services::tidestore::RawValues>;

// What a query's TableCantAccess wraps (the failure of resolving the
// table); any other error unchanged.
base::Error QueryCause(const base::Error& err);

// A StartConflictResolver call whose streams carry nothing.
class ResolverCall final
    : public Call<y42::services::tidestore::ConflictManagerStartConflictResolverServerCall>,
      public y42::rpc::Sender<y42::services::tidestore::ConflictInfo>,
      public y42::rpc::Receiver<y42::services::tidestore::ResolutionInfo> {
 public:
  using Call::Call;
  y42::rpc::Sender<y42::services::tidestore::ConflictInfo>& SendStream() override { return *this; }
  y42::rpc::Receiver<y42::services::tidestore::ResolutionInfo>& RecvStream() override {
    return *this;
  }
  base::Error Send(const y42::services::tidestore::ConflictInfo&) override { return {}; }
  bool Advance() override { return false; }
  const y42::services::tidestore::ResolutionInfo& Value() const override { return none_; }
  base::Error Err() const override { return {}; }

 private:
  y42::services::tidestore::ResolutionInfo none_;
};

// A glob-children call that keeps the names and the error replies sent.
class GlobCall final : public Call<y42::rpc::GlobChildrenServerCall>,
                       public y42::rpc::GlobChildrenServerCall::Sender {
 public:
  using Call::Call;
  explicit GlobCall(const Call<y42::rpc::ServerCall>& c) : Call(c.sec) {}
  y42::rpc::GlobChildrenServerCall::Sender& SendStream() override { return *this; }
  base::Error Send(const y42::naming::GlobChildrenReply& reply) override;

  std::vector<std::string> names;
  std::vector<std::string> errors;
};

// Calls by the service itself and by alice, carrying one typical tag.
ServerCall Local(std::string_view tag);
ServerCall Alice(std::string_view tag);

// A service on the in-memory engine, with a dispatcher over it. The service
// record admits "svc" (the service) to every tag.
class ServiceTest : public ::testing::Test {
 protected:
  using Permissions = y42::security::access::Permissions;

  void SetUp() override;
  void TearDown() override;
  // Whether the service runs in development mode.
  virtual bool DevMode() const { return false; }

  // "svc" to every tag, and alice to the tags given.
  static Permissions AlicePerms(const std::vector<std::string>& tags);
  // What MakeDb gives by default: AlicePerms({}).
  static Permissions DbPerms() { return AlicePerms({}); }

  // Creates the database, as the service, and returns its object.
  std::shared_ptr<database> MakeDb(const y42::services::tidestore::Id& id,
                                   const Permissions& perms = DbPerms());
  // Creates the collection, as the service; no perms: the database's.
  std::shared_ptr<collectionReq> MakeCollection(const std::shared_ptr<database>& d,
                                                const y42::services::tidestore::Id& id,
                                                std::optional<Permissions> perms = std::nullopt);
  // Puts the string value, as the service, outside any batch.
  void PutRow(const std::shared_ptr<collectionReq>& c, const std::string& key,
              const std::string& value);
  y42::services::tidestore::BatchHandle Begin(const std::shared_ptr<database>& d, bool readOnly,
                                              const ServerCall& call = Local("Read"));

  std::string dir_;
  std::shared_ptr<service> svc_;
  std::shared_ptr<dispatcher> disp_;
};

}  // namespace x::ref::services::tidestore::server::testing

#endif  // X_REF_SERVICES_TIDESTORE_SERVER_CALL_TESTUTIL_H_
