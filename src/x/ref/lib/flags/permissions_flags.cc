/*
 * Holds the values of the two permissions flags, each behind its own mutex. Registration lends raw
 * pointers to the flag set, parsing calls Set through them, and the returned record reads the same
 * objects, handing out copies. The file and literal getters answer independently, so a caller has
 * to give the literal its precedence.
 */
#include "x/ref/lib/flags/permissions_flags.h"

#include "x/ref/lib/flags/flags.h"

namespace x::ref::lib::flags {

constexpr y42::yerror::Package kPkg{"yx/x/ref/lib/flags"};
const y42::yerror::ErrorDef<std::string> errNotNameColonFile{
    kPkg, "errNotNameColonFile", y42::yerror::NoRetry,
    "{1:}{2:} {3} is not in 'name:file' format{:_}"};

base::Error permsFlagVar::Set(std::string_view value) {
  size_t colon = value.find(':');
  // Checked before the lock and before any change, so a rejected value leaves the map and isSet_
  // as they were.
  if (colon == std::string_view::npos) {
    return y42::yerror::New(errNotNameColonFile, nullptr, std::string(value));
  }
  base::MutexLock l(mu_);
  if (!isSet_) {
    files_.clear();
    isSet_ = true;
  }
  // "runtime:/a:b" gives name "runtime" and file "/a:b". With the colon last, substr starts at the
  // end and yields an empty path.
  files_[std::string(value.substr(0, colon))] = std::string(value.substr(colon + 1));
  return base::Error();
}

std::string permsFlagVar::String() const {
  base::MutexLock l(mu_);
  std::string out = "map[";
  bool first = true;
  // The map is sorted by name, so the text does not depend on the order of the flags.
  for (const auto& [name, file] : files_) {
    if (!first) out += " ";
    first = false;
    out += name + ":" + file;
  }
  return out + "]";
}

std::string permsFlagVar::File(std::string_view name) const {
  base::MutexLock l(mu_);
  auto it = files_.find(name);
  return it == files_.end() ? "" : it->second;
}

base::Error literalFlagVar::Set(std::string_view value) {
  base::MutexLock l(mu_);
  value_ = std::string(value);
  return base::Error();
}

std::string literalFlagVar::String() const {
  base::MutexLock l(mu_);
  return value_;
}

std::string PermissionsFlags::PermissionsFile(std::string_view name) const {
  // The pointer is null in a default-constructed record.
  return fileFlag_ ? fileFlag_->File(name) : "";
}

std::string PermissionsFlags::PermissionsLiteral() const {
  return literal_ ? literal_->String() : "";
}

std::shared_ptr<PermissionsFlags> CreateAndRegisterPermissionsFlags(base::FlagSet& fs) {
  Init();
  auto flags = std::make_shared<PermissionsFlags>();
  flags->fileFlag_ = std::make_shared<permsFlagVar>();
  flags->literal_ = std::make_shared<literalFlagVar>();
  // The set receives plain pointers; ownership stays with the record and its copies.
  fs.Var(flags->fileFlag_.get(), "y42.permissions.file",
         "specify a perms file as <name>:<permsfile>");
  fs.Var(flags->literal_.get(), "y42.permissions.literal",
         "explicitly specify the runtime perms as a JSON-encoded access.Permissions. Overrides "
         "all --y42.permissions.file flags.");
  return flags;
}

}  // namespace x::ref::lib::flags
