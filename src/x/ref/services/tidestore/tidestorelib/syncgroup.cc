// The exported syncgroup functions: methods of the database object.
#include <tuple>
#include <utility>

#include "x/ref/services/tidestore/tidestorelib/call.h"

namespace lib = ::x::ref::services::tidestore::tidestorelib;
namespace bridge = ::x::ref::services::tidestore::bridge;
namespace tsapi = ::y42::services::tidestore;

namespace {

// Fixes the interface descriptor to the syncgroup manager's, so each exported function passes just
// its database name, the method name and a callable. The callable is generic because OnDb supplies
// the context, the call and the database, and its result becomes the error that reaches Serve.
base::Error onSg(const bridge::Bridge& b, const std::string& name, std::string_view method,
                 auto&& fn) {
  return lib::OnDb(b, name, tsapi::SyncgroupManagerDesc(), method, fn);
}

}  // namespace

extern "C" {

// Converts the host's name first, then does the rest inside Serve, which is given cErr to report
// through. The closures here and in the functions below capture locals by reference, so they rely
// on Serve and OnDb running them before they return.
void y42_tidestore_DbListSyncgroups(y42_tidestore_String cName, y42_tidestore_Ids* cIds,
                                    y42_tidestore_YError* cErr) {
  // Taken outside the closure, so the host's buffer is taken over even when a later step ends the
  // call early.
  std::string name = lib::TakeString(cName);
  lib::Serve(cErr, [&](const bridge::Bridge& b) -> base::Error {
    // A failed output check returns before the database is looked up, so no listing is made that
    // could not be handed back.
    if (base::Error err = lib::CheckOutputs("DbListSyncgroups", {cIds})) return err;
    return onSg(b, name, "ListSyncgroups", [&](auto& ctx, auto& call, auto& db) -> base::Error {
      auto got = db->ListSyncgroups(ctx, call);
      // On failure the function returns without filling cIds; the host then has only cErr to read.
      if (!got.ok()) return got.error();
      lib::PutIds(*got, cIds);
      return base::Error();
    });
  });
}

// Creates a syncgroup from a spec and the caller's own member info. All four inputs are taken
// before any error is looked at, since each may carry buffers the host has handed over.
void y42_tidestore_DbCreateSyncgroup(y42_tidestore_String cName, y42_tidestore_Id cSgId,
                                     y42_tidestore_SyncgroupSpec cSpec,
                                     y42_tidestore_SyncgroupMemberInfo cMyInfo,
                                     y42_tidestore_YError* cErr) {
  std::string name = lib::TakeString(cName);
  tsapi::Id sgId = lib::TakeId(cSgId);
  // This conversion can fail, but cErr is filled through Serve, so the Result is kept and examined
  // in there instead of returning here, which would also skip taking cMyInfo.
  base::Result<tsapi::SyncgroupSpec> spec = lib::TakeSpec(cSpec);
  tsapi::SyncgroupMemberInfo info = lib::TakeMemberInfo(cMyInfo);
  lib::Serve(cErr, [&](const bridge::Bridge& b) -> base::Error {
    // Has to come before onSg: the inner closure dereferences spec, which is valid only when ok()
    // holds.
    if (!spec.ok()) return spec.error();
    return onSg(b, name, "CreateSyncgroup", [&](auto& ctx, auto& call, auto& db) {
      return db->CreateSyncgroup(ctx, call, sgId, *spec, info);
    });
  });
}

// Joins through the database object and hands back the syncgroup's spec. It has both taken inputs
// and an output record, so it takes all five inputs first, checks the output next and calls the
// database last.
void y42_tidestore_DbJoinSyncgroup(y42_tidestore_String cName,
                                   y42_tidestore_String cRemoteTidestoreName,
                                   y42_tidestore_Strings cExpectedTidestoreBlessings,
                                   y42_tidestore_Id cSgId,
                                   y42_tidestore_SyncgroupMemberInfo cMyInfo,
                                   y42_tidestore_SyncgroupSpec* cSpec, y42_tidestore_YError* cErr) {
  std::string name = lib::TakeString(cName);
  std::string remote = lib::TakeString(cRemoteTidestoreName);
  std::vector<std::string> expected = lib::TakeStrings(cExpectedTidestoreBlessings);
  tsapi::Id sgId = lib::TakeId(cSgId);
  tsapi::SyncgroupMemberInfo info = lib::TakeMemberInfo(cMyInfo);
  lib::Serve(cErr, [&](const bridge::Bridge& b) -> base::Error {
    // Checked before the join, not after it, because joining has an effect: a failure found later
    // would leave the syncgroup joined and the host without its spec.
    if (base::Error err = lib::CheckOutputs("DbJoinSyncgroup", {cSpec})) return err;
    return onSg(b, name, "JoinSyncgroup", [&](auto& ctx, auto& call, auto& db) -> base::Error {
      auto got = db->JoinSyncgroup(ctx, call, remote, expected, sgId, info);
      if (!got.ok()) return got.error();
      lib::PutSpec(*got, cSpec);
      return base::Error();
    });
  });
}

// With no output record and no input whose conversion can fail, the database's error is the whole
// result and passes straight through onSg to Serve.
void y42_tidestore_DbLeaveSyncgroup(y42_tidestore_String cName, y42_tidestore_Id cSgId,
                                    y42_tidestore_YError* cErr) {
  std::string name = lib::TakeString(cName);
  tsapi::Id sgId = lib::TakeId(cSgId);
  lib::Serve(cErr, [&](const bridge::Bridge& b) {
    return onSg(b, name, "LeaveSyncgroup", [&](auto& ctx, auto& call, auto& db) {
      return db->LeaveSyncgroup(ctx, call, sgId);
    });
  });
}

void y42_tidestore_DbDestroySyncgroup(y42_tidestore_String cName, y42_tidestore_Id cSgId,
                                      y42_tidestore_YError* cErr) {
  std::string name = lib::TakeString(cName);
  tsapi::Id sgId = lib::TakeId(cSgId);
  lib::Serve(cErr, [&](const bridge::Bridge& b) {
    return onSg(b, name, "DestroySyncgroup", [&](auto& ctx, auto& call, auto& db) {
      return db->DestroySyncgroup(ctx, call, sgId);
    });
  });
}

// Both the syncgroup id and the member are taken before Serve, so an early error inside it leaves
// neither with the host.
void y42_tidestore_DbEjectFromSyncgroup(y42_tidestore_String cName, y42_tidestore_Id cSgId,
                                        y42_tidestore_String cMember, y42_tidestore_YError* cErr) {
  std::string name = lib::TakeString(cName);
  tsapi::Id sgId = lib::TakeId(cSgId);
  std::string member = lib::TakeString(cMember);
  lib::Serve(cErr, [&](const bridge::Bridge& b) {
    return onSg(b, name, "EjectFromSyncgroup", [&](auto& ctx, auto& call, auto& db) {
      return db->EjectFromSyncgroup(ctx, call, sgId, member);
    });
  });
}

// Returns two outputs from one database call, so the spec and the version belong to the same read.
void y42_tidestore_DbGetSyncgroupSpec(y42_tidestore_String cName, y42_tidestore_Id cSgId,
                                      y42_tidestore_SyncgroupSpec* cSpec,
                                      y42_tidestore_String* cVersion, y42_tidestore_YError* cErr) {
  std::string name = lib::TakeString(cName);
  tsapi::Id sgId = lib::TakeId(cSgId);
  lib::Serve(cErr, [&](const bridge::Bridge& b) -> base::Error {
    // Both pointers are checked together up front, so a bad cVersion cannot surface after cSpec
    // has been filled.
    if (base::Error err = lib::CheckOutputs("DbGetSyncgroupSpec", {cSpec, cVersion})) return err;
    return onSg(b, name, "GetSyncgroupSpec", [&](auto& ctx, auto& call, auto& db) -> base::Error {
      auto got = db->GetSyncgroupSpec(ctx, call, sgId);
      if (!got.ok()) return got.error();
      // The result is a tuple with the spec at index 0 and the version at index 1; neither output
      // is written when the call fails.
      lib::PutSpec(std::get<0>(*got), cSpec);
      lib::PutString(std::get<1>(*got), cVersion);
      return base::Error();
    });
  });
}

// Passes the version on as a plain string beside the new spec; nothing here compares or parses it,
// so any check on it is left to the database's SetSyncgroupSpec.
void y42_tidestore_DbSetSyncgroupSpec(y42_tidestore_String cName, y42_tidestore_Id cSgId,
                                      y42_tidestore_SyncgroupSpec cSpec,
                                      y42_tidestore_String cVersion, y42_tidestore_YError* cErr) {
  std::string name = lib::TakeString(cName);
  tsapi::Id sgId = lib::TakeId(cSgId);
  base::Result<tsapi::SyncgroupSpec> spec = lib::TakeSpec(cSpec);
  // Taken even if the spec above failed to convert, which is why that failure is reported only
  // inside Serve.
  std::string version = lib::TakeString(cVersion);
  lib::Serve(cErr, [&](const bridge::Bridge& b) -> base::Error {
    if (!spec.ok()) return spec.error();
    return onSg(b, name, "SetSyncgroupSpec", [&](auto& ctx, auto& call, auto& db) {
      return db->SetSyncgroupSpec(ctx, call, sgId, *spec, version);
    });
  });
}

// Follows the same order as the other reading functions: check cMembers, call the database, and
// fill the map only on success.
void y42_tidestore_DbGetSyncgroupMembers(y42_tidestore_String cName, y42_tidestore_Id cSgId,
                                         y42_tidestore_SyncgroupMemberInfoMap* cMembers,
                                         y42_tidestore_YError* cErr) {
  std::string name = lib::TakeString(cName);
  tsapi::Id sgId = lib::TakeId(cSgId);
  lib::Serve(cErr, [&](const bridge::Bridge& b) -> base::Error {
    if (base::Error err = lib::CheckOutputs("DbGetSyncgroupMembers", {cMembers})) return err;
    return onSg(b, name, "GetSyncgroupMembers",
                [&](auto& ctx, auto& call, auto& db) -> base::Error {
                  auto got = db->GetSyncgroupMembers(ctx, call, sgId);
                  if (!got.ok()) return got.error();
                  lib::PutMemberInfoMap(*got, cMembers);
                  return base::Error();
                });
  });
}

}  // extern "C"
