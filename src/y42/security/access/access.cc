/*
 * Decides whether a caller's blessing names pass an access list, and edits and checks such lists.
 * Authorize gets the names from the call, Includes drops those that NotIn matches and tests the
 * rest against In, and a refusal reports the names and the rejected blessings. Enforceable asks
 * something else: whether the principal's roots recognise the patterns in In. Permissions holds a
 * list per tag, and its editing methods change it in place and return it for chaining. A caveat
 * validator compares method tags with the caveat's; Init must run first to register it.
 */
#include "y42/security/access/access.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "y42/i18n/catalogue.h"
#include "y42/security/caveat.h"
#include "y42/security/init.h"
#include "y42/security/names.h"
#include "y42/yerror/yerror.h"

namespace y42::security::access {

constexpr yerror::Package kPkg{"yx/y42/security/access"};
const yerror::ErrorDef<> TooBig{kPkg, "TooBig", yerror::NoRetry, "{1:}{2:} AccessList is too big"};
// Arguments are the names, the rejected blessings and the tag, as {3}, {4} and {5}; the English
// text uses {5} before {4}.
const yerror::ErrorDef<std::vector<std::string>, std::vector<RejectedBlessing>, std::string>
    NoPermissions{kPkg, "NoPermissions", yerror::NoRetry,
                  "{1:}{2:} {3} does not have {5} access (rejected blessings: {4})"};
const yerror::ErrorDef<std::vector<std::string>, std::vector<RejectedBlessing>> AccessListMatch{
    kPkg, "AccessListMatch", yerror::NoRetry,
    "{1:}{2:} {3} does not match the access list (rejected blessings: {4})"};
const yerror::ErrorDef<std::vector<std::string>> UnenforceablePatterns{
    kPkg, "UnenforceablePatterns", yerror::NoRetry,
    "{1:}{2:} AccessList contains the following invalid or unrecognized patterns in the In "
    "list: {3}"};
const yerror::ErrorDef<> InvalidOpenAccessList{
    kPkg, "InvalidOpenAccessList", yerror::NoRetry,
    "{1:}{2:} AccessList with the pattern ... in its In list must have no other patterns in "
    "the In or NotIn lists"};
const yerror::ErrorDef<std::vector<std::string>, std::vector<std::string>>
    AccessTagCaveatValidation{
        kPkg, "AccessTagCaveatValidation", yerror::NoRetry,
        "{1:}{2:} access tags on method ({3}) do not include any of the ones in the caveat ({4}), "
        "or the method is using a different tag type"};
const yerror::ErrorDef<std::string, std::string> errTagNeedsString{
    kPkg, "errTagNeedsString", yerror::NoRetry,
    "{1:}{2:}tag type({3}) must be backed by a string not {4}{:_}"};
const yerror::ErrorDef<std::string, std::string, std::string> errNoMethodTags{
    kPkg, "errNoMethodTags", yerror::NoRetry,
    "{1:}{2:}PermissionsAuthorizer.Authorize called on {3}.{4}, which has no tags of type {5}; "
    "this is likely unintentional{:_}"};
const yerror::ErrorDef<std::string, std::string, std::string, std::vector<std::string>>
    errMultipleMethodTags{
        kPkg, "errMultipleMethodTags", yerror::NoRetry,
        "{1:}{2:}PermissionsAuthorizer on {3}.{4} cannot handle multiple tags of type {5} ({6}); "
        "this is likely unintentional{:_}"};
const yerror::ErrorDef<base::Error> errCantReadPermissionsFromFile{
    kPkg, "errCantReadPermissionsFromFile", yerror::NoRetry,
    "{1:}{2:}failed to read Permissions from file{:_}"};

namespace {

// Keeps the first occurrence of each entry and the order of those kept: b, a, b becomes b, a. The
// set holds plain strings, so T must convert to std::string.
template <typename T>
std::vector<T> removeDuplicates(const std::vector<T>& in) {
  std::unordered_set<std::string> seen;
  std::vector<T> out;
  for (const T& s : in) {
    if (seen.insert(s).second) out.push_back(s);
  }
  return out;
}

// Sorting after the duplicates are gone makes the result independent of insertion order: b, a, b
// and a, b both end as a, b.
template <typename T>
void NormalizeList(std::vector<T>* list) {
  *list = removeDuplicates(*list);
  std::sort(list->begin(), list->end());
}

// Drops the names that a NotIn entry matches. Entries are stored as strings but applied as
// patterns, so one entry can exclude more than its own text.
std::vector<std::string> pruneBlacklisted(const AccessList& acl,
                                          const std::vector<std::string>& names) {
  if (acl.NotIn.empty()) return names;
  std::vector<std::string> out;
  for (const std::string& n : names) {
    bool excluded = std::any_of(acl.NotIn.begin(), acl.NotIn.end(), [&](const std::string& b) {
      return BlessingPattern(b).MatchedBy(n);
    });
    if (!excluded) out.push_back(n);
  }
  return out;
}

// True for just one form: "..." alone in In, with nothing in NotIn.
bool isOpen(const AccessList& acl) {
  return acl.NotIn.empty() && acl.In.size() == 1 && acl.In[0] == "...";
}

// Tells whether some root covers p. A trailing ":$" is cut off before matching, so "a:b:$" is
// tested as the name "a:b", and the flag remembers that it was there.
bool isRecognized(const BlessingPattern& p, const std::vector<BlessingPattern>& roots) {
  // Accepted without consulting the roots, so it passes even when there are none.
  if (p == "$") return true;
  bool nonExtendable = p.ends_with(":$");
  std::string s = nonExtendable ? p.substr(0, p.size() - 2) : std::string(p);
  for (const BlessingPattern& r : roots) {
    if (r == "$") continue;
    // A root ending in ":$" can vouch just for a pattern that ends that way too; for "a:b" such a
    // root is skipped, for "a:b:$" it is tried.
    if (r.ends_with(":$") && !nonExtendable) continue;
    if (r.MatchedBy(s)) return true;
  }
  return false;
}

const yerror::ErrorDefBase* const kSchemaErrors[] = {&TooBig,
                                                     &NoPermissions,
                                                     &AccessListMatch,
                                                     &UnenforceablePatterns,
                                                     &InvalidOpenAccessList,
                                                     &AccessTagCaveatValidation};

const yerror::ErrorDefBase* const kAuthorizerErrors[] = {
    &errTagNeedsString, &errNoMethodTags, &errMultipleMethodTags, &errCantReadPermissionsFromFile};

// Built on first use and never deleted, so the reference stays valid for the life of the process.
// It is mutable here because Init fills in ParamType; callers outside get it as const through
// AccessTagCaveat.
CaveatDescriptor& accessTagCaveat() {
  static CaveatDescriptor* d = [] {
    auto* x = new CaveatDescriptor();
    const uint8_t id[16] = {0xef, 0xcd, 0xe3, 0x75, 0x14, 0x16, 0xc7, 0x3b,
                            0x18, 0x9c, 0xe8, 0x9c, 0xcc, 0x93, 0x80, 0x00};
    std::copy(id, id + 16, x->Id.begin());
    return x;
  }();
  return *d;
}

// Passes as soon as one method tag is of type Tag and equals one of the caveat's tags. With no
// method tags or an empty caveat list nothing can match, and the error is returned.
base::Error accessTagValidator(const context::Ptr& ctx, const Call& call,
                               const std::vector<Tag>& tags) {
  const ydl::Type* tagType = TypicalTagType();
  std::vector<std::string> texts;
  for (const ydl::Value& v : call.MethodTags()) {
    // The type must match as well as the text: a string of another named type with the same
    // characters does not satisfy the caveat.
    if (v.Type() == tagType) {
      for (const Tag& t : tags) {
        if (v.RawString() == t) return base::Error();
      }
    }
    // Gathers the tags that did not match, whatever their type, for the error. Strings go in as
    // their raw text, other kinds in their printed form.
    texts.push_back(v.Kind() == ydl::Kind::kString ? v.RawString() : v.String());
  }
  return NewErrAccessTagCaveatValidation(ctx, texts, tags);
}

}  // namespace

const ydl::Type* TypicalTagType() { return ydl::TypeOf<Tag>(); }

const CaveatDescriptor& AccessTagCaveat() { return accessTagCaveat(); }

// NotIn is applied to the names before In is looked at, so exclusion wins over inclusion. It
// removes single names, not the caller: with names a and b and NotIn holding b, the caller can
// still pass as a. An empty In admits nobody.
bool AccessList::Includes(const std::vector<std::string>& names) const {
  std::vector<std::string> candidates = pruneBlacklisted(*this, names);
  return std::any_of(In.begin(), In.end(),
                     [&](const BlessingPattern& p) { return p.MatchedBy(candidates); });
}

// The rejected blessings play no part in the decision; they are passed on to explain a refusal.
base::Error AccessList::Authorize(const context::Ptr& ctx, const Call& call) const {
  auto [names, rejected] = RemoteBlessingNames(ctx, &call);
  if (Includes(names)) return base::Error();
  return NewErrAccessListMatch(ctx, names, rejected);
}

base::Error AccessList::Enforceable(const context::Ptr& ctx, const Principal& principal) const {
  // The open list is settled first, because the loop below treats "..." as an error.
  if (isOpen(*this)) return base::Error();
  std::vector<BlessingPattern> roots;
  // Without roots the list stays empty, and isRecognized then accepts nothing but "$".
  if (auto r = principal.Roots()) {
    for (const auto& [pattern, keys] : r->Dump()) roots.push_back(pattern);
  }
  std::vector<BlessingPattern> rejected;
  for (const BlessingPattern& p : In) {
    // Reached when "..." has company, as in In {"...", "a"} or NotIn {"b"}. It returns at once,
    // ahead of any patterns already put in rejected.
    if (p == "...") return NewErrInvalidOpenAccessList(ctx);
    if (!p.IsValid() || !isRecognized(p, roots)) rejected.push_back(p);
  }
  if (rejected.empty()) return base::Error();
  return NewErrUnenforceablePatterns(ctx, rejected);
}

// Indexing by tag starts an empty list where there was none. Normalizing after each insert means
// that adding a pattern twice leaves one entry; NotIn is not touched.
Permissions& Permissions::Add(const BlessingPattern& pattern,
                              const std::vector<std::string>& tags) {
  for (const std::string& tag : tags) {
    AccessList& acl = (*this)[tag];
    acl.In.push_back(pattern);
    NormalizeList(&acl.In);
  }
  return *this;
}

// Leaves In as it is: a blessing may stand in both lists, and Includes lets NotIn win.
Permissions& Permissions::Blacklist(const std::string& blessing,
                                    const std::vector<std::string>& tags) {
  for (const std::string& tag : tags) {
    AccessList& acl = (*this)[tag];
    acl.NotIn.push_back(blessing);
    NormalizeList(&acl.NotIn);
  }
  return *this;
}

// Removes entries whose text equals s, from both lists. This is not pattern matching, so clearing
// "a" leaves "a:b" in place. Lists that become empty keep their tag.
Permissions& Permissions::Clear(const std::string& s, const std::vector<std::string>& tags) {
  std::vector<std::string> which = tags;
  // No tags means all of them. They are collected first, so the loop that indexes the map does not
  // also iterate over it.
  if (which.empty()) {
    for (const auto& [tag, acl] : *this) which.push_back(tag);
  }
  for (const std::string& tag : which) {
    AccessList& acl = (*this)[tag];
    std::erase_if(acl.In, [&](const BlessingPattern& p) { return p == s; });
    std::erase_if(acl.NotIn, [&](const std::string& b) { return b == s; });
  }
  return *this;
}

Permissions Permissions::Copy() const { return *this; }

// Brings lists that were filled directly into the sorted, duplicate-free form that Add and
// Blacklist keep for the list they change.
Permissions& Permissions::Normalize() {
  for (auto& [tag, acl] : *this) {
    NormalizeList(&acl.In);
    NormalizeList(&acl.NotIn);
  }
  return *this;
}

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    security::Init();
    yerror::RegisterAll(kSchemaErrors);
    ydl::Register<AccessList>();
    ydl::Register<Permissions>();
    ydl::Register<Tag>();
    // Only the schema errors have their English format set in the catalogue here; the authorizer
    // errors are just registered further down.
    for (const yerror::ErrorDefBase* e : kSchemaErrors) {
      i18n::Cat().SetWithBase("en", e->ID, e->EnglishFormat);
    }
    // Must come before the descriptor is handed to RegisterCaveatValidator, so that it is complete
    // at registration.
    accessTagCaveat().ParamType = ydl::TypeOf<std::vector<Tag>>();
    yerror::RegisterAll(kAuthorizerErrors);
    RegisterCaveatValidator<std::vector<Tag>>(accessTagCaveat(), &accessTagValidator);
  });
}

base::Error NewErrNoPermissions(const context::Ptr& ctx, const std::vector<std::string>& valid,
                                const std::vector<RejectedBlessing>& rejected,
                                const std::string& tag) {
  return NoPermissions.New(ctx, valid, rejected, tag);
}

base::Error NewErrAccessListMatch(const context::Ptr& ctx, const std::vector<std::string>& valid,
                                  const std::vector<RejectedBlessing>& rejected) {
  return AccessListMatch.New(ctx, valid, rejected);
}

base::Error NewErrUnenforceablePatterns(const context::Ptr& ctx,
                                        const std::vector<BlessingPattern>& rejected) {
  // The error definition takes plain strings, so the patterns are converted one by one, in order.
  return UnenforceablePatterns.New(ctx, std::vector<std::string>(rejected.begin(), rejected.end()));
}

base::Error NewErrInvalidOpenAccessList(const context::Ptr& ctx) {
  return InvalidOpenAccessList.New(ctx);
}

base::Error NewErrAccessTagCaveatValidation(const context::Ptr& ctx,
                                            const std::vector<std::string>& methodTags,
                                            const std::vector<Tag>& caveatTags) {
  return AccessTagCaveatValidation.New(
      ctx, methodTags, std::vector<std::string>(caveatTags.begin(), caveatTags.end()));
}

}  // namespace y42::security::access
