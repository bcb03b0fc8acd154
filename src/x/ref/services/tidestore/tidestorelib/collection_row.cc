// The exported collection, row and utility functions.
#include <memory>
#include <type_traits>
#include <utility>

#include "x/ref/services/tidestore/bridge/value_form.h"
#include "x/ref/services/tidestore/tidestorelib/call.h"
#include "y42/naming/naming.h"
#include "y42/runtime.h"
#include "y42/security/principal.h"
#include "y42/tidestore/util/util.h"
#include "y42/yom/oneshot.h"
#include "y42/yom/raw_bytes.h"

namespace lib = ::x::ref::services::tidestore::tidestorelib;
namespace bridge = ::x::ref::services::tidestore::bridge;
namespace tsapi = ::y42::services::tidestore;
namespace server = ::x::ref::services::tidestore::server;
using Permissions = ::y42::security::access::Permissions;

namespace {

// The range ends are held as std::string after TakeBytes, while DeleteRange takes ydl::Bytes.
y42::ydl::Bytes bytesOf(const std::string& s) { return y42::ydl::Bytes(s); }

}  // namespace

extern "C" {

// The inputs are taken before Serve because Serve does not run its function before start-up: taken
// inside it, the host's buffers would leak on that path. The other functions here with inputs keep
// the same order.
void y42_tidestore_CollectionCreate(y42_tidestore_String cName, y42_tidestore_String cBatchHandle,
                                    y42_tidestore_Permissions cPerms, y42_tidestore_YError* cErr) {
  std::string name = lib::TakeString(cName);
  tsapi::BatchHandle bh(lib::TakeString(cBatchHandle));
  base::Result<lib::OptionalPermissions> perms = lib::TakePermissions(cPerms);
  lib::Serve(cErr, [&](const bridge::Bridge& b) -> base::Error {
    // A parse error waits in perms until here, since Serve is what fills cErr. Before start-up the
    // host therefore gets NotStarted, even when its permissions text is also bad.
    if (!perms.ok()) return perms.error();
    // An empty map is the service's "absent": the database's permissions.
    return lib::OnCollection(b, name, "Create", [&](auto& ctx, auto& call, auto& c) {
      return c->Create(ctx, call, bh, perms->value_or(Permissions()));
    });
  });
}

// There is no output to check, so the method's own error is the whole result.
void y42_tidestore_CollectionDestroy(y42_tidestore_String cName, y42_tidestore_String cBatchHandle,
                                     y42_tidestore_YError* cErr) {
  std::string name = lib::TakeString(cName);
  tsapi::BatchHandle bh(lib::TakeString(cBatchHandle));
  lib::Serve(cErr, [&](const bridge::Bridge& b) {
    return lib::OnCollection(b, name, "Destroy", [&](auto& ctx, auto& call, auto& c) {
      return c->Destroy(ctx, call, bh);
    });
  });
}

// cExists is written only on success. After an error it keeps whatever the host had in it, so the
// host must look at cErr first.
void y42_tidestore_CollectionExists(y42_tidestore_String cName, y42_tidestore_String cBatchHandle,
                                    y42_tidestore_Bool* cExists, y42_tidestore_YError* cErr) {
  std::string name = lib::TakeString(cName);
  tsapi::BatchHandle bh(lib::TakeString(cBatchHandle));
  lib::Serve(cErr, [&](const bridge::Bridge& b) -> base::Error {
    // The check sits inside Serve, so a null output before start-up is reported as NotStarted and
    // not as a bad argument.
    if (base::Error err = lib::CheckOutputs("CollectionExists", {cExists})) return err;
    return lib::OnCollection(b, name, "Exists", [&](auto& ctx, auto& call, auto& c) -> base::Error {
      base::Result<bool> got = c->Exists(ctx, call, bh);
      if (!got.ok()) return got.error();
      *cExists = *got ? 1 : 0;
      return base::Error();
    });
  });
}

// On success cPerms gets a fresh buffer that the host releases with y42_tidestore_FreePermissions.
// On failure nothing is allocated.
void y42_tidestore_CollectionGetPermissions(y42_tidestore_String cName,
                                            y42_tidestore_String cBatchHandle,
                                            y42_tidestore_Permissions* cPerms,
                                            y42_tidestore_YError* cErr) {
  std::string name = lib::TakeString(cName);
  tsapi::BatchHandle bh(lib::TakeString(cBatchHandle));
  lib::Serve(cErr, [&](const bridge::Bridge& b) -> base::Error {
    if (base::Error err = lib::CheckOutputs("CollectionGetPermissions", {cPerms})) return err;
    return lib::OnCollection(b, name, "GetPermissions",
                             [&](auto& ctx, auto& call, auto& c) -> base::Error {
                               auto got = c->GetPermissions(ctx, call, bh);
                               if (!got.ok()) return got.error();
                               // This comes after the error check, because the record must be
                               // filled either here or in cErr, not in both.
                               lib::PutPermissions(*got, cPerms);
                               return base::Error();
                             });
  });
}

// Empty permissions text reaches the service as an empty map. Text that does not parse stops at
// the check below, so the stored permissions are not touched.
void y42_tidestore_CollectionSetPermissions(y42_tidestore_String cName,
                                            y42_tidestore_String cBatchHandle,
                                            y42_tidestore_Permissions cPerms,
                                            y42_tidestore_YError* cErr) {
  std::string name = lib::TakeString(cName);
  tsapi::BatchHandle bh(lib::TakeString(cBatchHandle));
  base::Result<lib::OptionalPermissions> perms = lib::TakePermissions(cPerms);
  lib::Serve(cErr, [&](const bridge::Bridge& b) -> base::Error {
    if (!perms.ok()) return perms.error();
    return lib::OnCollection(b, name, "SetPermissions", [&](auto& ctx, auto& call, auto& c) {
      return c->SetPermissions(ctx, call, bh, perms->value_or(Permissions()));
    });
  });
}

// Start is included and an empty limit means no upper end: with rows a, b and c, start "b" and
// limit "" remove b and c and keep a. Both ends are taken by length, so they may hold zero bytes.
void y42_tidestore_CollectionDeleteRange(y42_tidestore_String cName,
                                         y42_tidestore_String cBatchHandle,
                                         y42_tidestore_Bytes cStart, y42_tidestore_Bytes cLimit,
                                         y42_tidestore_YError* cErr) {
  std::string name = lib::TakeString(cName);
  tsapi::BatchHandle bh(lib::TakeString(cBatchHandle));
  std::string start = lib::TakeBytes(cStart);
  std::string limit = lib::TakeBytes(cLimit);
  lib::Serve(cErr, [&](const bridge::Bridge& b) {
    return lib::OnCollection(b, name, "DeleteRange", [&](auto& ctx, auto& call, auto& c) {
      return c->DeleteRange(ctx, call, bh, bytesOf(start), bytesOf(limit));
    });
  });
}

// OnRow hands the inner function either the row object or a stub. The auto& parameters let one
// body compile for both, so it may use only what the two have in common unless it branches on the
// type.
void y42_tidestore_RowExists(y42_tidestore_String cName, y42_tidestore_String cBatchHandle,
                             y42_tidestore_Bool* cExists, y42_tidestore_YError* cErr) {
  std::string name = lib::TakeString(cName);
  tsapi::BatchHandle bh(lib::TakeString(cBatchHandle));
  lib::Serve(cErr, [&](const bridge::Bridge& b) -> base::Error {
    if (base::Error err = lib::CheckOutputs("RowExists", {cExists})) return err;
    return lib::OnRow(b, name, "Exists", [&](auto& ctx, auto& call, auto& r) -> base::Error {
      base::Result<bool> got = r->Exists(ctx, call, bh);
      if (!got.ok()) return got.error();
      *cExists = *got ? 1 : 0;
      return base::Error();
    });
  });
}

// Gives the value in its encoded form, not decoded. The host owns the buffer in cValue and
// releases it with y42_tidestore_FreeBytes.
void y42_tidestore_RowGet(y42_tidestore_String cName, y42_tidestore_String cBatchHandle,
                          y42_tidestore_Bytes* cValue, y42_tidestore_YError* cErr) {
  std::string name = lib::TakeString(cName);
  tsapi::BatchHandle bh(lib::TakeString(cBatchHandle));
  lib::Serve(cErr, [&](const bridge::Bridge& b) -> base::Error {
    if (base::Error err = lib::CheckOutputs("RowGet", {cValue})) return err;
    return lib::OnRow(b, name, "Get", [&](auto& ctx, auto& call, auto& r) -> base::Error {
      // The lambda is instantiated once for the row object and once for the stub, and the branch
      // not chosen is discarded, so the stub needs no getEncoded. The decay is needed because r is
      // a reference: decltype(r) is shared_ptr<rowReq>&, which would not compare equal to
      // shared_ptr<rowReq>.
      if constexpr (std::is_same_v<std::decay_t<decltype(r)>, std::shared_ptr<server::rowReq>>) {
        // The stored encoding as it is: what encoding its RawBytes again gives.
        base::Result<std::string> got = r->getEncoded(ctx, call, bh);
        if (!got.ok()) return got.error();
        lib::PutBytes(*got, cValue);
      } else {
        // The stub gives a RawBytes, which has to be encoded again for the host. Both steps can
        // fail, and cValue is written only after both have succeeded.
        base::Result<y42::yom::RawBytes> got = r->Get(ctx, call, bh);
        if (!got.ok()) return got.error();
        base::Result<std::string> enc = y42::yom::Encode(*got);
        if (!enc.ok()) return enc.error();
        lib::PutBytes(*enc, cValue);
      }
      return base::Error();
    });
  });
}

// The value must be exactly one encoded value. Empty input, a lone 0x81 byte or plain text is
// refused, and the row keeps what it had.
void y42_tidestore_RowPut(y42_tidestore_String cName, y42_tidestore_String cBatchHandle,
                          y42_tidestore_Bytes cValue, y42_tidestore_YError* cErr) {
  std::string name = lib::TakeString(cName);
  tsapi::BatchHandle bh(lib::TakeString(cBatchHandle));
  std::string value = lib::TakeBytes(cValue);
  lib::Serve(cErr, [&](const bridge::Bridge& b) {
    return lib::OnRow(b, name, "Put", [&](auto& ctx, auto& call, auto& r) -> base::Error {
      // Filled by whichever branch below is compiled in, and used by the Put at the end.
      y42::yom::RawBytes raw;
      if constexpr (std::is_same_v<std::decay_t<decltype(r)>, std::shared_ptr<server::rowReq>>) {
        // Bytes already in the form Put would store go in as they are.
        base::Result<bool> same = bridge::DecodeStoredForm(value, &raw);
        // An error means the bytes do not decode at all. That differs from a false result, which
        // means they decode but are not in stored form.
        if (!same.ok()) return same.error();
        // On false, control falls through to Put with the decoded raw, which costs another
        // encoding but stores the right form.
        if (*same) return r->putEncoded(ctx, call, bh, value);
      } else {
        // Decoding comes before Put is called, so bad bytes end the call without a write.
        if (base::Error err = y42::yom::Decode(value, &raw)) return err;
      }
      return r->Put(ctx, call, bh, raw);
    });
  });
}

// Deleting a row that does not exist is no error, so a host may repeat a delete.
void y42_tidestore_RowDelete(y42_tidestore_String cName, y42_tidestore_String cBatchHandle,
                             y42_tidestore_YError* cErr) {
  std::string name = lib::TakeString(cName);
  tsapi::BatchHandle bh(lib::TakeString(cBatchHandle));
  lib::Serve(cErr, [&](const bridge::Bridge& b) {
    return lib::OnRow(b, name, "Delete",
                      [&](auto& ctx, auto& call, auto& r) { return r->Delete(ctx, call, bh); });
  });
}

// Works without Serve, so it can be called before start-up. The input is taken before the pointer
// check, so its buffer is freed even when cEncoded is null. "a/b%c" becomes "a%2Fb%25c", which
// makes a row key fit into one part of a name.
void y42_tidestore_Encode(y42_tidestore_String cName, y42_tidestore_String* cEncoded) {
  std::string s = lib::TakeString(cName);
  if (cEncoded != nullptr) lib::PutString(y42::tidestore::util::Encode(s), cEncoded);
}

// Joins the two parts with a comma: blessing "root:dev" and name "db1" give "root:dev,db1".
void y42_tidestore_EncodeId(y42_tidestore_Id cId, y42_tidestore_String* cEncoded) {
  tsapi::Id id = lib::TakeId(cId);
  if (cEncoded != nullptr) lib::PutString(y42::tidestore::util::EncodeId(id), cEncoded);
}

// "a", "b" and "c" give "a/b/c". An empty list gives an empty string with a non-null pointer,
// which the host still has to free.
void y42_tidestore_NamingJoin(y42_tidestore_Strings cElements, y42_tidestore_String* cJoined) {
  std::vector<std::string> elems = lib::TakeStrings(cElements);
  if (cJoined != nullptr) lib::PutString(y42::naming::Join(elems), cJoined);
}

// There is no error record here, so a library that is not started, or a context without a
// principal, shows up as an empty string.
void y42_tidestore_BlessingStoreDebugString(y42_tidestore_String* cDebugString) {
  if (cDebugString == nullptr) return;
  // The shared pointer keeps the bridge record alive until the end of the function, while its
  // context is in use.
  std::shared_ptr<const bridge::Bridge> b = bridge::Current();
  std::shared_ptr<y42::security::Principal> p = b == nullptr ? nullptr : y42::GetPrincipal(b->Ctx);
  lib::PutString(p == nullptr ? std::string() : p->BlessingStore()->DebugString(), cDebugString);
}

// The error record is left as it was, so one passed in zeroed still has a null id afterwards.
void y42_tidestore_AppBlessingFromContext(y42_tidestore_String* cAppBlessing,
                                          y42_tidestore_YError* /*cErr*/) {
  if (cAppBlessing != nullptr) lib::PutString("yx:a:xyz", cAppBlessing);
}

void y42_tidestore_UserBlessingFromContext(y42_tidestore_String* cUserBlessing,
                                           y42_tidestore_YError* /*cErr*/) {
  if (cUserBlessing != nullptr) lib::PutString("yx:u:wux", cUserBlessing);
}

}  // extern "C"
