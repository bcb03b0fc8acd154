/*
 * Turns a name suffix into the object that serves it. Both lookups run the same steps: split the
 * suffix at its first two slashes, set the empty and the sync name apart, decode and validate the
 * parts, and only then open the database. Lookup wraps what it built in a server stub; LookupRow
 * stops at the bare row. Collection and row objects are made anew for a request, without asking
 * whether the collection or row exists, so that question is left to their methods.
 */
#include "x/ref/services/tidestore/server/dispatcher.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "x/ref/services/tidestore/server/collection.h"
#include "x/ref/services/tidestore/server/database.h"
#include "x/ref/services/tidestore/server/interfaces/sync.h"
#include "x/ref/services/tidestore/server/row.h"
#include "x/ref/services/tidestore/server/service.h"
#include "y42/rpc/invoker.h"
#include "y42/rpc/reflect.h"
#include "y42/security/authorizer.h"
#include "y42/services/tidestore/database.h"
#include "y42/services/tidestore/service.h"
#include "y42/tidestore/util/util.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::server {

namespace {

namespace rpc = ::y42::rpc;
namespace yerror = ::y42::yerror;
namespace nameutil = ::y42::tidestore::util;
using Found = std::pair<rpc::Object, std::shared_ptr<y42::security::Authorizer>>;

// Cannot hide a database: "%" has to begin a valid escape, and "%%" does not, which is why
// "%%syncx" ends as InvalidName.
constexpr std::string_view kSyncPrefix = "%%sync";

// The authorizer of every object: each checks its own permissions.
const std::shared_ptr<y42::security::Authorizer>& auth() {
  // Made once, on first use, and never deleted, so a lookup that still runs while the process
  // exits finds it alive.
  static const auto* a = new std::shared_ptr<y42::security::Authorizer>(
      std::const_pointer_cast<y42::security::Authorizer>(y42::security::AllowEveryone()));
  return *a;
}

// At most three parts; the last keeps any further "/".
std::vector<std::string_view> splitSuffix(std::string_view suffix) {
  // The parts are views into the caller's string, which must outlive them. "svc,db/svc,c/a/b"
  // gives "svc,db", "svc,c" and "a/b".
  std::vector<std::string_view> parts;
  while (parts.size() < 2) {
    size_t slash = suffix.find('/');
    if (slash == std::string_view::npos) break;
    parts.push_back(suffix.substr(0, slash));
    suffix.remove_prefix(slash + 1);
  }
  // The rest is pushed even when empty, so there is at least one part, and "svc,db/" gives an
  // empty second part that fails to decode instead of passing for the database.
  parts.push_back(suffix);
  return parts;
}

// Returns the bare cause; parseName adds the suffix to it.
base::Result<tsapi::Id> decodeId(std::string_view part) {
  base::Result<tsapi::Id> id = nameutil::DecodeId(part);
  if (!id.ok()) return id.error();
  if (base::Error err = nameutil::ValidateId(*id)) return err;
  return id;
}

// A name of a database and beyond, every part decoded and validated.
struct parsedName {
  // A key is set only together with a collection, so callers test the collection first.
  tsapi::Id db;
  std::optional<tsapi::Id> collection;
  std::optional<std::string> key;
};

base::Result<parsedName> parseName(const y42::context::Ptr& ctx, const std::string& suffix,
                                   const std::vector<std::string_view>& parts) {
  auto invalid = [&](const base::Error& cause) {
    return yerror::New(tsapi::ErrInvalidName, ctx, suffix, cause);
  };
  parsedName n;
  base::Result<tsapi::Id> dbId = decodeId(parts[0]);
  if (!dbId.ok()) return invalid(dbId.error());
  n.db = std::move(*dbId);
  if (parts.size() >= 2) {
    base::Result<tsapi::Id> collectionId = decodeId(parts[1]);
    if (!collectionId.ok()) return invalid(collectionId.error());
    n.collection = std::move(*collectionId);
  }
  if (parts.size() == 3) {
    base::Result<std::string> decoded = nameutil::Decode(parts[2]);
    if (!decoded.ok()) return invalid(decoded.error());
    // Checked after decoding, so the rule applies to the key itself and not to its escaped form.
    // The empty key of "svc,db/svc,c/" is refused here.
    if (base::Error err = nameutil::ValidateRowKey(*decoded)) return invalid(err);
    n.key = std::move(*decoded);
  }
  return n;
}

}  // namespace

base::Result<Found> dispatcher::Lookup(const y42::context::Ptr& ctx,
                                       const std::string& suffix) const {
  // Has to come before the split, which would give one empty part and so an invalid database Id.
  if (suffix.empty()) return Found(rpc::ObjectOf(tsapi::ServiceServer(s)), auth());
  std::vector<std::string_view> parts = splitSuffix(suffix);
  // Every caller reaches the sync engine, which checks its callers itself.
  if (parts[0] == kSyncPrefix) {
    // Only the first part was compared, so whatever follows it in the suffix is ignored.
    return Found(rpc::ObjectOf(interfaces::SyncServer(sync_ ? sync_ : s->Sync())), auth());
  }
  base::Result<parsedName> n = parseName(ctx, suffix, parts);
  if (!n.ok()) return n.error();

  std::shared_ptr<database> d = s->openDb(n->db);
  if (!n->collection.has_value()) {
    // An absent object for a missing database: Exists and Create work on it.
    if (d == nullptr) d = std::make_shared<database>(s.get(), n->db);
    return Found(rpc::ObjectOf(tsapi::DatabaseServer(d)), auth());
  }
  if (d == nullptr) return yerror::New(yerror::ErrNoExist, ctx, n->db);
  // Moves the collection Id out of n but leaves the key, which is still read below.
  auto c = std::make_shared<collectionReq>(std::move(*n->collection), d);
  if (!n->key.has_value()) return Found(rpc::ObjectOf(tsapi::CollectionServer(c)), auth());
  auto r = std::make_shared<rowReq>(std::move(*n->key), c);
  return Found(rpc::ObjectOf(tsapi::RowServer(r)), auth());
}

base::Result<std::shared_ptr<rowReq>> dispatcher::LookupRow(const y42::context::Ptr& ctx,
                                                            const std::string& suffix) const {
  // Step for step as Lookup, with Internal where it finds no row.
  auto notRow = [&] { return yerror::New(yerror::ErrInternal, ctx); };
  if (suffix.empty()) return notRow();
  std::vector<std::string_view> parts = splitSuffix(suffix);
  if (parts[0] == kSyncPrefix) return notRow();
  base::Result<parsedName> n = parseName(ctx, suffix, parts);
  if (!n.ok()) return n.error();
  // Tested before the database is opened: a plain database name is Internal whether or not the
  // database exists.
  if (!n->collection.has_value()) return notRow();
  std::shared_ptr<database> d = s->openDb(n->db);
  if (d == nullptr) return yerror::New(yerror::ErrNoExist, ctx, n->db);
  // Tested after the database is opened, as in Lookup: a collection name under a missing database
  // is NoExist, and Internal only when the database is there.
  if (!n->key.has_value()) return notRow();
  return std::make_shared<rowReq>(std::move(*n->key),
                                  std::make_shared<collectionReq>(std::move(*n->collection), d));
}

}  // namespace x::ref::services::tidestore::server
