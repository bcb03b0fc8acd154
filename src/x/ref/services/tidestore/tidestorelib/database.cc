// The exported service, database and batch functions.
#include <tuple>
#include <utility>

#include "x/ref/services/tidestore/tidestorelib/call.h"
#include "y42/glob/glob.h"
#include "y42/naming/endpoint.h"
#include "y42/naming/glob_reply.h"
#include "y42/security/blessings.h"
#include "y42/services/permissions/permissions.h"
#include "y42/tidestore/util/util.h"
#include "y42/yerror/yerror.h"

namespace lib = ::x::ref::services::tidestore::tidestorelib;
namespace bridge = ::x::ref::services::tidestore::bridge;
namespace tsapi = ::y42::services::tidestore;
namespace rpc = ::y42::rpc;
namespace yerror = ::y42::yerror;
using Permissions = ::y42::security::access::Permissions;

namespace {

// Setting permissions from an empty text would store an empty map, which
// admits nobody: the caller locks everyone out, itself included. Refused.
base::Error requirePerms(const lib::OptionalPermissions& p, const char* function) {
  // Only absence is refused here. Text that does not parse is a separate error, which the callers
  // return before they ask this function.
  if (p.has_value()) return base::Error();
  return yerror::New(yerror::ErrBadArg, nullptr,
                     std::string(function) + ": permissions must be given");
}

// The glob call of a listing: collects the Id of every child name sent,
// answers everything else from the local server call.
class globChildrenServerCall final : public lib::LocalCall<rpc::GlobChildrenServerCall>,
                                     public rpc::GlobChildrenServerCall::Sender {
 public:
  using LocalCall::LocalCall;

  // The object is its own sender, so each reply the globber streams arrives in Send below.
  rpc::GlobChildrenServerCall::Sender& SendStream() override { return *this; }

  // Handles one reply at a time. A name adds to Ids; a child's error, a name that does not decode
  // and a reply of neither kind each return an Internal error instead.
  base::Error Send(const y42::naming::GlobChildrenReply& reply) override {
    if (const auto* n = reply.Get<y42::naming::GlobChildrenReplyName>()) {
      std::string_view name = n->Value;
      // Keeps only the last component of the name: for "x/app,db" the slash is at 1, two
      // characters are dropped and "app,db" is decoded. A name without a slash is decoded whole.
      size_t slash = name.rfind('/');
      if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
      base::Result<tsapi::Id> id = y42::tidestore::util::DecodeId(name);
      // The name came from the server side and not from the caller's arguments, hence Internal
      // rather than BadArg.
      if (!id.ok()) return yerror::New(yerror::ErrInternal, nullptr, id.error());
      Ids.push_back(std::move(*id));
      return base::Error();
    }
    if (const auto* e = reply.Get<y42::naming::GlobChildrenReplyError>()) {
      // The child's own error becomes an argument of the new one, so the exported record shows the
      // Internal id and not the id of the child's error.
      return yerror::New(yerror::ErrInternal, nullptr, e->Value.Error);
    }
    return yerror::New(yerror::ErrInternal, nullptr, "empty glob reply");
  }

  // Ids in the order in which they were sent. The list is complete only once GlobChildren__ has
  // returned without an error.
  std::vector<tsapi::Id> Ids;
};

// Shared path of the service-level permission calls: builds a context and a server call for the
// named method, fetches the service and hands all three to fn. The first error ends it, so fn runs
// only with a usable service. fn receives references into this frame and must not keep them after
// it returns. The method name must be the one that fn goes on to call, since the call's
// description is looked up by it.
base::Error onService(const bridge::Bridge& b, std::string_view method, auto&& fn) {
  auto [ctx, call] =
      b.NewCtxCall("", bridge::MethodDesc(y42::services::permissions::ObjectDesc(), method));
  auto svc = b.GetService(ctx, *call);
  if (!svc.ok()) return svc.error();
  return fn(ctx, *call, *svc);
}

}  // namespace

extern "C" {

void y42_tidestore_ServiceGetPermissions(y42_tidestore_Permissions* cPerms,
                                         y42_tidestore_String* cVersion,
                                         y42_tidestore_YError* cErr) {
  lib::Serve(cErr, [&](const bridge::Bridge& b) -> base::Error {
    // Output pointers are checked before the service is contacted, so a bad argument costs no
    // call.
    if (base::Error err = lib::CheckOutputs("ServiceGetPermissions", {cPerms, cVersion})) {
      return err;
    }
    return onService(b, "GetPermissions", [&](auto& ctx, auto& call, auto& svc) -> base::Error {
      auto got = svc->GetPermissions(ctx, call);
      if (!got.ok()) return got.error();
      // The result pairs the permissions with their version. Both records are written only after
      // success; on an error they stay as the caller passed them.
      lib::PutPermissions(std::get<0>(*got), cPerms);
      lib::PutString(std::get<1>(*got), cVersion);
      return base::Error();
    });
  });
}

void y42_tidestore_ServiceSetPermissions(y42_tidestore_Permissions cPerms,
                                         y42_tidestore_String cVersion,
                                         y42_tidestore_YError* cErr) {
  // Inputs are taken before Serve so that their buffers are freed whatever happens later. A parse
  // failure is kept in perms rather than returned at once, because the version must still be
  // consumed and the error has to go through Serve to reach cErr.
  base::Result<lib::OptionalPermissions> perms = lib::TakePermissions(cPerms);
  std::string version = lib::TakeString(cVersion);
  lib::Serve(cErr, [&](const bridge::Bridge& b) -> base::Error {
    // The order matters: requirePerms dereferences the result, which is allowed only after the
    // parse is known to have succeeded.
    if (!perms.ok()) return perms.error();
    if (base::Error err = requirePerms(*perms, "ServiceSetPermissions")) return err;
    return onService(b, "SetPermissions", [&](auto& ctx, auto& call, auto& svc) {
      // The first star unwraps the Result and the second the optional; the two checks above
      // guarantee that both hold a value.
      return svc->SetPermissions(ctx, call, **perms, version);
    });
  });
}

void y42_tidestore_ServiceListDatabases(y42_tidestore_Ids* cIds, y42_tidestore_YError* cErr) {
  // Lists databases by globbing the children of the root: the globber streams names into a
  // collecting call object, and the Ids gathered there are copied out at the end.
  lib::Serve(cErr, [&](const bridge::Bridge& b) -> base::Error {
    if (base::Error err = lib::CheckOutputs("ServiceListDatabases", {cIds})) return err;
    // The call reads the description for as long as it lives.
    static const rpc::MethodDesc* desc = [] {
      // Built once, on first use, and never freed, so the description outlives every call that
      // refers to it. Initialisation of a local static is thread-safe, so concurrent first calls
      // are fine.
      auto* d = new rpc::MethodDesc;
      d->Name = "GlobChildren__";
      return d;
    }();
    auto [ctx, call] = b.NewCtxCall("", *desc);
    auto globber = b.GetGlobber(ctx, *call, "");
    if (!globber.ok()) return globber.error();
    // Wraps the local call so that the streamed replies end up in gcall.Ids, while other questions
    // about the call are still answered by the local one.
    globChildrenServerCall gcall(call);
    base::Result<y42::glob::Glob> g = y42::glob::Parse("*");
    if (!g.ok()) return g.error();
    // Head is the first element of the pattern, here the single "*", which matches any child name.
    // It is kept in a local variable because the globber takes a pointer to it.
    y42::glob::Element all = g->Head();
    // If the listing fails part of the way through, the Ids gathered so far are discarded and cIds
    // is not written.
    if (base::Error err = (*globber)->GlobChildren__(ctx, gcall, &all)) return err;
    // With no databases the list is empty, and the caller still gets a non-null buffer with a
    // count of 0, which it has to free.
    lib::PutIds(gcall.Ids, cIds);
    return base::Error();
  });
}

// Unlike the functions that set permissions, creation accepts absent permissions; only text that
// does not parse is refused.
void y42_tidestore_DbCreate(y42_tidestore_String cName, y42_tidestore_Permissions cPerms,
                            y42_tidestore_YError* cErr) {
  std::string name = lib::TakeString(cName);
  base::Result<lib::OptionalPermissions> perms = lib::TakePermissions(cPerms);
  lib::Serve(cErr, [&](const bridge::Bridge& b) -> base::Error {
    if (!perms.ok()) return perms.error();
    // OnDb does for a named database what onService does for the service: it supplies the context,
    // the call and the database object to the lambda, and its error becomes the result of the
    // exported function.
    return lib::OnDb(b, name, tsapi::DatabaseDesc(), "Create",
                     [&](auto& ctx, auto& call, auto& db) {
                       // Absent permissions go on as an empty map: the service then gives
                       // the database its own permissions.
                       return db->Create(ctx, call, std::nullopt, perms->value_or(Permissions()));
                     });
  });
}

void y42_tidestore_DbDestroy(y42_tidestore_String cName, y42_tidestore_YError* cErr) {
  std::string name = lib::TakeString(cName);
  // The lambda captures the local name by reference, as the other functions here do with their
  // inputs, so this relies on Serve finishing the lambda before it returns.
  lib::Serve(cErr, [&](const bridge::Bridge& b) {
    return lib::OnDb(b, name, tsapi::DatabaseDesc(), "Destroy",
                     [&](auto& ctx, auto& call, auto& db) { return db->Destroy(ctx, call); });
  });
}

void y42_tidestore_DbExists(y42_tidestore_String cName, y42_tidestore_Bool* cExists,
                            y42_tidestore_YError* cErr) {
  std::string name = lib::TakeString(cName);
  lib::Serve(cErr, [&](const bridge::Bridge& b) -> base::Error {
    if (base::Error err = lib::CheckOutputs("DbExists", {cExists})) return err;
    return lib::OnDb(b, name, tsapi::DatabaseDesc(), "Exists",
                     [&](auto& ctx, auto& call, auto& db) -> base::Error {
                       // Two answers are layered here: ok() tells whether the question could be
                       // answered, and the bool inside tells whether the database exists. A
                       // missing database reported as false is therefore a success that stores 0,
                       // while a failure leaves *cExists unwritten.
                       base::Result<bool> got = db->Exists(ctx, call);
                       if (!got.ok()) return got.error();
                       *cExists = *got ? 1 : 0;
                       return base::Error();
                     });
  });
}

void y42_tidestore_DbListCollections(y42_tidestore_String cName, y42_tidestore_String cBatchHandle,
                                     y42_tidestore_Ids* cIds, y42_tidestore_YError* cErr) {
  std::string name = lib::TakeString(cName);
  // The handle is wrapped whatever its text, so a null or empty string gives a handle with empty
  // text rather than an absent one.
  tsapi::BatchHandle bh(lib::TakeString(cBatchHandle));
  lib::Serve(cErr, [&](const bridge::Bridge& b) -> base::Error {
    if (base::Error err = lib::CheckOutputs("DbListCollections", {cIds})) return err;
    return lib::OnDb(b, name, tsapi::DatabaseDesc(), "ListCollections",
                     [&](auto& ctx, auto& call, auto& db) -> base::Error {
                       auto got = db->ListCollections(ctx, call, bh);
                       if (!got.ok()) return got.error();
                       // Copies the ids into fresh buffers owned by the caller, so nothing in cIds
                       // points into got, which ends with this lambda.
                       lib::PutIds(*got, cIds);
                       return base::Error();
                     });
  });
}

void y42_tidestore_DbBeginBatch(y42_tidestore_String cName, y42_tidestore_BatchOptions cOpts,
                                y42_tidestore_String* cBatchHandle, y42_tidestore_YError* cErr) {
  std::string name = lib::TakeString(cName);
  // Frees the hint buffer as well, so the caller must not touch cOpts.hint after the call, even
  // when the batch could not be started.
  tsapi::BatchOptions opts = lib::TakeBatchOptions(cOpts);
  lib::Serve(cErr, [&](const bridge::Bridge& b) -> base::Error {
    if (base::Error err = lib::CheckOutputs("DbBeginBatch", {cBatchHandle})) return err;
    return lib::OnDb(b, name, tsapi::DatabaseDesc(), "BeginBatch",
                     [&](auto& ctx, auto& call, auto& db) -> base::Error {
                       auto got = db->BeginBatch(ctx, call, opts);
                       if (!got.ok()) return got.error();
                       // The caller owns this handle string. Functions that take a handle as input
                       // free the buffer they are given, so a caller using one batch in several
                       // calls has to pass a new copy each time and keep its own.
                       lib::PutString(*got, cBatchHandle);
                       return base::Error();
                     });
  });
}

void y42_tidestore_DbCommit(y42_tidestore_String cName, y42_tidestore_String cBatchHandle,
                            y42_tidestore_YError* cErr) {
  std::string name = lib::TakeString(cName);
  // The handle's buffer is consumed even when the commit fails; a caller that wants to go on using
  // the batch handle needs another copy.
  tsapi::BatchHandle bh(lib::TakeString(cBatchHandle));
  lib::Serve(cErr, [&](const bridge::Bridge& b) {
    return lib::OnDb(b, name, tsapi::DatabaseDesc(), "Commit",
                     [&](auto& ctx, auto& call, auto& db) { return db->Commit(ctx, call, bh); });
  });
}

void y42_tidestore_DbAbort(y42_tidestore_String cName, y42_tidestore_String cBatchHandle,
                           y42_tidestore_YError* cErr) {
  std::string name = lib::TakeString(cName);
  tsapi::BatchHandle bh(lib::TakeString(cBatchHandle));
  lib::Serve(cErr, [&](const bridge::Bridge& b) {
    // There is no output record to fill, so the error of Abort, or its absence, is the whole
    // result.
    return lib::OnDb(b, name, tsapi::DatabaseDesc(), "Abort",
                     [&](auto& ctx, auto& call, auto& db) { return db->Abort(ctx, call, bh); });
  });
}

void y42_tidestore_DbGetPermissions(y42_tidestore_String cName, y42_tidestore_Permissions* cPerms,
                                    y42_tidestore_String* cVersion, y42_tidestore_YError* cErr) {
  std::string name = lib::TakeString(cName);
  lib::Serve(cErr, [&](const bridge::Bridge& b) -> base::Error {
    if (base::Error err = lib::CheckOutputs("DbGetPermissions", {cPerms, cVersion})) return err;
    // The description comes from the permissions interface, not from DatabaseDesc, because that is
    // where GetPermissions is declared. The description and the method name have to be changed
    // together.
    return lib::OnDb(b, name, y42::services::permissions::ObjectDesc(), "GetPermissions",
                     [&](auto& ctx, auto& call, auto& db) -> base::Error {
                       auto got = db->GetPermissions(ctx, call);
                       if (!got.ok()) return got.error();
                       lib::PutPermissions(std::get<0>(*got), cPerms);
                       // This version text can be handed back to DbSetPermissions, which passes it
                       // on to the database along with the new permissions.
                       lib::PutString(std::get<1>(*got), cVersion);
                       return base::Error();
                     });
  });
}

void y42_tidestore_DbSetPermissions(y42_tidestore_String cName, y42_tidestore_Permissions cPerms,
                                    y42_tidestore_String cVersion, y42_tidestore_YError* cErr) {
  std::string name = lib::TakeString(cName);
  // All three inputs are consumed before any of them is judged, so a bad permissions text still
  // frees the version that follows it.
  base::Result<lib::OptionalPermissions> perms = lib::TakePermissions(cPerms);
  std::string version = lib::TakeString(cVersion);
  lib::Serve(cErr, [&](const bridge::Bridge& b) -> base::Error {
    if (!perms.ok()) return perms.error();
    // Both refusals come before OnDb, so unusable permissions are reported without looking up the
    // database.
    if (base::Error err = requirePerms(*perms, "DbSetPermissions")) return err;
    return lib::OnDb(b, name, y42::services::permissions::ObjectDesc(), "SetPermissions",
                     [&](auto& ctx, auto& call, auto& db) {
                       return db->SetPermissions(ctx, call, **perms, version);
                     });
  });
}

void y42_tidestore_DbGetResumeMarker(y42_tidestore_String cName, y42_tidestore_String cBatchHandle,
                                     y42_tidestore_Bytes* cMarker, y42_tidestore_YError* cErr) {
  std::string name = lib::TakeString(cName);
  tsapi::BatchHandle bh(lib::TakeString(cBatchHandle));
  lib::Serve(cErr, [&](const bridge::Bridge& b) -> base::Error {
    if (base::Error err = lib::CheckOutputs("DbGetResumeMarker", {cMarker})) return err;
    // Uses the watcher interface's description, since GetResumeMarker belongs to that interface,
    // although the method is called on the same database object.
    return lib::OnDb(
        b, name, tsapi::DatabaseWatcherDesc(), "GetResumeMarker",
        [&](auto& ctx, auto& call, auto& db) -> base::Error {
          auto got = db->GetResumeMarker(ctx, call, bh);
          if (!got.ok()) return got.error();
          // The marker is raw bytes, so it is viewed as characters with an explicit size, which
          // keeps any zero bytes inside it. The view borrows from got and is valid only while got
          // lives; PutBytes copies it into a buffer for the caller within that time.
          lib::PutBytes(std::string_view(reinterpret_cast<const char*>(got->data()), got->size()),
                        cMarker);
          return base::Error();
        });
  });
}

}  // extern "C"
