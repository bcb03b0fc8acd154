// The permissions authorizers and the file authorizer.
#include <fstream>
#include <sstream>

#include "y42/security/access/access.h"
#include "y42/security/names.h"
#include "y42/yerror/yerror.h"

namespace y42::security::access {
namespace {

// Also handles a null type, for which both message fields read "any". No context exists when an
// authorizer is made, hence the nullptr.
base::Error errTagType(const ydl::Type* t) {
  return yerror::New(errTagNeedsString, nullptr, t ? t->String() : "any",
                     t ? t->Kind().String() : "any");
}

// Takes the tags of other types too, so the error shows the method's full tag list and not just
// the clashing ones.
std::vector<std::string> TagTexts(const std::vector<ydl::Value>& tags) {
  std::vector<std::string> out;
  for (const ydl::Value& v : tags) out.push_back(v.String());
  return out;
}

// The shared decision of both authorizers. A null perms is allowed and refuses whatever reaches
// the tag check. Success needs either equal keys at both ends or exactly one tag of tagType whose
// list admits the caller's names.
base::Error authorizeWith(const Permissions* perms, const ydl::Type* tagType,
                          const context::Ptr& ctx, const Call& call) {
  Blessings local = call.LocalBlessings();
  Blessings remote = call.RemoteBlessings();
  // Both sides must have blessings before the keys are compared. This comes before the tag loop,
  // so a caller with the server's own key passes even on an untagged method.
  if (!local.IsZero() && !remote.IsZero() && local.PublicKey()->Equal(*remote.PublicKey())) {
    return base::Error();
  }
  auto [names, rejected] = RemoteBlessingNames(ctx, &call);
  bool seen = false;
  for (const ydl::Value& tag : call.MethodTags()) {
    // Types are compared by pointer, so a plain string "Read" does not count as a Tag "Read".
    if (tag.Type() != tagType) continue;
    // Reached only if the first matching tag was allowed, since a refusal returns at once. Tags
    // {Read, Write} with Read granted end here.
    if (seen) {
      return yerror::New(errMultipleMethodTags, ctx, call.Suffix(), call.Method(),
                         tagType->String(), TagTexts(call.MethodTags()));
    }
    seen = true;
    const std::string& text = tag.RawString();
    const AccessList* acl = nullptr;
    if (perms != nullptr) {
      auto it = perms->find(text);
      if (it != perms->end()) acl = &it->second;
    }
    // A missing map, a missing entry and a list that does not match give the same error. The
    // rejected blessings play no part in the decision and only explain it.
    if (acl == nullptr || !acl->Includes(names)) {
      return NewErrNoPermissions(ctx, names, rejected, text);
    }
  }
  // An untagged method is refused, so forgetting a tag cannot open a method.
  if (!seen) {
    return yerror::New(errNoMethodTags, ctx, call.Suffix(), call.Method(), tagType->String());
  }
  return base::Error();
}

class authorizer final : public Authorizer {
 public:
  // A pointer to const does not make the map constant: its creator may still
  // hold a writable pointer to it. The authorizer decides by its own copy, so
  // that its answers never change under it.
  authorizer(const PermissionsPtr& perms, const ydl::Type* tagType)
      : perms_(perms ? std::make_shared<const Permissions>(*perms) : nullptr), tagType_(tagType) {}
  base::Error Authorize(const context::Ptr& ctx, const Call& call) const override {
    return authorizeWith(perms_.get(), tagType_, ctx, call);
  }

 private:
  const PermissionsPtr perms_;  // null for an absent map; never changed
  // Held as a plain pointer, so the type must outlive the authorizer.
  const ydl::Type* const tagType_;
};

// An open failure and a JSON error both come back as an error result; a file holding "null" is a
// success with a null map.
base::Result<PermissionsPtr> loadPermissionsFromFile(const std::string& filename) {
  std::ifstream f(filename, std::ios::binary);
  if (!f) return base::NewError("open " + filename + ": no such file or cannot be read");
  std::stringstream buf;
  buf << f.rdbuf();
  return ReadPermissions(buf.str());
}

class fileAuthorizer final : public Authorizer {
 public:
  fileAuthorizer(std::string filename, const ydl::Type* tagType)
      : filename_(std::move(filename)), tagType_(tagType) {}
  base::Error Authorize(const context::Ptr& ctx, const Call& call) const override {
    // Loading comes before authorizeWith, so an unreadable file refuses even a caller that the
    // equal-key rule would let through.
    base::Result<PermissionsPtr> perms = loadPermissionsFromFile(filename_);
    if (!perms.ok()) return yerror::New(errCantReadPermissionsFromFile, ctx, perms.error());
    return authorizeWith(perms->get(), tagType_, ctx, call);
  }

 private:
  const std::string filename_;
  const ydl::Type* const tagType_;
};

}  // namespace

base::Result<std::shared_ptr<const Authorizer>> PermissionsAuthorizer(PermissionsPtr perms,
                                                                      const ydl::Type* tagType) {
  // The null test must come first, since Kind() is called through the pointer. String kind is
  // required because authorizeWith looks tags up by their raw string.
  if (tagType == nullptr || tagType->Kind() != ydl::Kind::kString) return errTagType(tagType);
  return std::shared_ptr<const Authorizer>(std::make_shared<authorizer>(perms, tagType));
}

// Needs no Result: Tag is a named string, so the kind check could not fail.
std::shared_ptr<const Authorizer> TypicalTagTypePermissionsAuthorizer(PermissionsPtr perms) {
  return std::make_shared<authorizer>(perms, TypicalTagType());
}

base::Result<std::shared_ptr<const Authorizer>> PermissionsAuthorizerFromFile(
    std::string filename, const ydl::Type* tagType) {
  // Only the type is checked here; a missing or malformed file shows up as an error from
  // Authorize.
  if (tagType == nullptr || tagType->Kind() != ydl::Kind::kString) return errTagType(tagType);
  return std::shared_ptr<const Authorizer>(
      std::make_shared<fileAuthorizer>(std::move(filename), tagType));
}

}  // namespace y42::security::access
