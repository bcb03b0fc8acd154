// The RPC interfaces of the store's service, collections and rows, in the
// interface form of y42/rpc/interface.h (the database's are in
// database.h). Each method carries one access tag, which names the access
// list of the guarding permissions (the service's or the collection's) that
// the database service checks; the tags are part of the store's security
// design.
//
// Most collection and row methods take a BatchHandle first: the empty
// handle runs the call outside any batch. Stubs pass it on unchanged.
#ifndef Y42_SERVICES_TIDESTORE_SERVICE_H_
#define Y42_SERVICES_TIDESTORE_SERVICE_H_

#include "base/time.h"
#include "y42/rpc/interface.h"
#include "y42/services/permissions/permissions.h"
#include "y42/services/tidestore/types.h"
#include "y42/ydl/reflect.h"
#include "y42/yom/raw_bytes.h"

namespace y42::services::tidestore {

namespace access = security::access;

// The list is written once and expanded twice: YRPC_INTERFACE below declares from it and
// YRPC_DEFINE_INTERFACE in service.cc defines from it, so an entry added here reaches both.
// Parameters and results sit in an extra pair of parentheses because the preprocessor splits macro
// arguments at bare commas. A // comment must not stand between entries: the backslashes join the
// lines before comments are removed, so it would swallow the rest of the list.
#define Y42_TIDESTORE_SERVICE(M, X)                                                            \
  M(X, DevModeUpdateYClock,                                                                    \
    "// DevModeUpdateYClock updates the virtual clock and its daemon as the options say.\n"    \
    "// Development mode only; otherwise it fails with NotInDevMode.",                         \
    (access::Admin), ((DevModeUpdateYClockOpts, uco)), (), NOSTREAM)                           \
  M(X, DevModeGetTime,                                                                         \
    "// DevModeGetTime returns the current time of the virtual clock. Development mode only.", \
    (access::Admin), (), ((base::Time, )), NOSTREAM)
// The parentheses before the method list name the embedded interfaces. Because permissions::Object
// is embedded here, Init in types.cc runs permissions::Init before it asks for ServiceDesc.
YRPC_INTERFACE(Service, "yx/y42/services/tidestore",
               "// Service represents a store service: the root object of the store.\n"
               "// Globbing it lists its databases by their encoded ids.",
               (permissions::Object), Y42_TIDESTORE_SERVICE);

// The ranges of DeleteRange and Scan are half-open: start "a" with limit "c" takes "a" and "bz"
// but not "c". A limit may well be invalid UTF-8: the range of all keys beginning with "a\x7f"
// ends at "a\x80". Scan has an empty result list, since its rows travel on the stream. A false
// from Exists covers both a missing collection and a refused caller, so it is no proof that the
// collection is absent.
#define Y42_TIDESTORE_COLLECTION(M, X)                                                            \
  M(X, Create, "// Create creates this collection with the given permissions.", (access::Write),  \
    ((BatchHandle, bh), (access::Permissions, perms)), (), NOSTREAM)                              \
  M(X, Destroy, "// Destroy destroys this collection, removing all of its rows for good.",        \
    (access::Write), ((BatchHandle, bh)), (), NOSTREAM)                                           \
  M(X, Exists,                                                                                    \
    "// Exists returns true only if this collection exists. Insufficient permissions\n"           \
    "// give false, not an error.",                                                               \
    (access::Resolve), ((BatchHandle, bh)), ((bool, )), NOSTREAM)                                 \
  M(X, GetPermissions, "// GetPermissions returns the current permissions of the collection.",    \
    (access::Admin), ((BatchHandle, bh)), ((access::Permissions, )), NOSTREAM)                    \
  M(X, SetPermissions, "// SetPermissions replaces the permissions of the collection.",           \
    (access::Admin), ((BatchHandle, bh), (access::Permissions, perms)), (), NOSTREAM)             \
  M(X, DeleteRange,                                                                               \
    "// DeleteRange deletes every row whose key is in [start, limit); an empty limit\n"           \
    "// takes every key from start on.",                                                          \
    (access::Write), ((BatchHandle, bh), (ydl::Bytes, start), (ydl::Bytes, limit)), (), NOSTREAM) \
  M(X, Scan,                                                                                      \
    "// Scan sends every row whose key is in [start, limit) (an empty limit takes every\n"        \
    "// key from start on), one KeyValue per row. The bounds are byte strings because\n"          \
    "// they need not be valid UTF-8.",                                                           \
    (access::Read), ((BatchHandle, bh), (ydl::Bytes, start), (ydl::Bytes, limit)), (),            \
    STREAM(KeyValue, void))
// Nothing is embedded, so GetPermissions and SetPermissions come from the list above. The empty
// parentheses must stay, because the macro takes its arguments by position and the method list has
// to remain the last one.
YRPC_INTERFACE(Collection, "yx/y42/services/tidestore",
               "// Collection represents a set of rows. Globbing it lists the keys of its rows.\n"
               "// Its permission methods are its own: they take a batch handle and have no\n"
               "// version.",
               (), Y42_TIDESTORE_COLLECTION);

// Get and Put carry the value as RawBytes, so the interface fixes no type for row values; a reader
// chooses the type when it decodes with ToValue. There are no permission methods here: access to a
// row is changed through SetPermissions of its collection, and that change covers the collection's
// other rows too.
#define Y42_TIDESTORE_ROW(M, X)                                                              \
  M(X, Exists,                                                                               \
    "// Exists returns true only if this row exists. Insufficient permissions give false,\n" \
    "// not an error. It needs Read, where a collection's or database's needs Resolve,\n"    \
    "// because it tells more.",                                                             \
    (access::Read), ((BatchHandle, bh)), ((bool, )), NOSTREAM)                               \
  M(X, Get, "// Get returns the value of the row.", (access::Read), ((BatchHandle, bh)),     \
    ((yom::RawBytes, )), NOSTREAM)                                                           \
  M(X, Put, "// Put writes the value into the row.", (access::Write),                        \
    ((BatchHandle, bh), (yom::RawBytes, value)), (), NOSTREAM)                               \
  M(X, Delete, "// Delete deletes the row.", (access::Write), ((BatchHandle, bh)), (), NOSTREAM)
// The package path is the same string that Service and Collection pass, and the same that prefixes
// the schema type names in types.h and forms kPkg in types.cc. Change them together or not at all.
YRPC_INTERFACE(Row, "yx/y42/services/tidestore",
               "// Row represents one row of a collection. Every access check of a row is\n"
               "// made against the permissions of its collection.",
               (), Y42_TIDESTORE_ROW);

}  // namespace y42::services::tidestore

#endif  // Y42_SERVICES_TIDESTORE_SERVICE_H_
