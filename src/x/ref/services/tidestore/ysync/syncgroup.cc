#include "x/ref/services/tidestore/ysync/syncgroup.h"

#include <openssl/sha.h>

#include <set>
#include <tuple>

#include "base/base64.h"
#include "base/fmt.h"
#include "x/ref/services/tidestore/common/keys.h"
#include "x/ref/services/tidestore/store/typed.h"
#include "y42/naming/naming.h"
#include "y42/tidestore/util/util.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::ysync {

namespace ifc = server::interfaces;
namespace util = ::y42::tidestore::util;
namespace yerror = ::y42::yerror;
using common::JoinKeyParts;

GroupId SgIdToGid(const tsapi::Id& dbId, const tsapi::Id& sgId) {
  std::string name = y42::naming::Join(util::EncodeId(dbId), util::EncodeId(sgId));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest);
  std::string b64 =
      base::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return GroupId(std::move(b64));
}

std::string sgIdKey(std::string_view gid) { return JoinKeyParts({"y", "i", gid}); }
std::string sgDataKey(std::string_view gid, std::string_view version) {
  return JoinKeyParts({"y", "s", gid, version});
}
base::Result<bool> hasSGIdEntry(const y42::context::Ptr& ctx, store::StoreReader& st,
                                std::string_view gid) {
  return store::Exists(ctx, st, sgIdKey(gid));
}

base::Result<bool> hasSGDataEntry(const y42::context::Ptr& ctx, store::StoreReader& st,
                                  std::string_view gid, std::string_view version) {
  return store::Exists(ctx, st, sgDataKey(gid, version));
}

base::Error getSGDataEntry(const y42::context::Ptr& ctx, store::StoreReader& st,
                           std::string_view gid, std::string_view version, ifc::Syncgroup* sg) {
  return store::Get(ctx, st, sgDataKey(gid, version), sg);
}

namespace {

base::Error badArg(const y42::context::Ptr& ctx, std::string text) {
  return yerror::New(yerror::ErrBadArg, ctx, std::move(text));
}

}  // namespace

base::Error verifySyncgroup(const y42::context::Ptr& ctx, const ifc::Syncgroup* sg) {
  if (sg == nullptr) return badArg(ctx, "group information not specified");
  if (base::Error err = util::ValidateId(sg->Id)) {
    return badArg(ctx, base::Sprintf("invalid sg id: %v", err));
  }
  if (base::Error err = util::ValidateId(sg->DbId)) {
    return badArg(ctx, base::Sprintf("invalid db id: %v", err));
  }
  if (sg->Creator.empty()) return badArg(ctx, "creator id not specified");
  if (sg->SpecVersion.empty()) return badArg(ctx, "group version not specified");
  if (sg->Joiners.empty()) return badArg(ctx, "group has no joiners");
  return verifySyncgroupSpec(ctx, &sg->Spec);
}

base::Error verifySyncgroupSpec(const y42::context::Ptr& ctx, const tsapi::SyncgroupSpec* spec) {
  if (spec == nullptr) return badArg(ctx, "group spec not specified");
  if (spec->Collections.empty()) return badArg(ctx, "group has no collections specified");
  std::set<std::tuple<std::string, std::string>> distinct;
  for (const tsapi::Id& c : spec->Collections) {
    if (util::ValidateId(c)) {
      return badArg(
          ctx, base::Sprintf("group has an invalid collection id {%s %s}", c.Blessing, c.Name));
    }
    distinct.emplace(c.Blessing, c.Name);
  }
  if (distinct.size() != spec->Collections.size()) {
    return badArg(ctx, "group has duplicate collections specified");
  }
  return base::Error();
}

bool sameCollections(const std::vector<tsapi::Id>& a, const std::vector<tsapi::Id>& b) {
  auto asSet = [](const std::vector<tsapi::Id>& ids) {
    std::set<std::tuple<std::string, std::string>> s;
    for (const tsapi::Id& id : ids) s.emplace(id.Blessing, id.Name);
    return s;
  };
  return asSet(a) == asSet(b);
}

}  // namespace x::ref::services::tidestore::ysync
