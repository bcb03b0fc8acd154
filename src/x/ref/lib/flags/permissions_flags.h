// The permissions flag group: "y42.permissions.file" (repeatable,
// "<name>:<permsfile>") and "y42.permissions.literal" (a JSON permissions
// text that overrides every file).
//
//   auto perms = flags::CreateAndRegisterPermissionsFlags(base::CommandLine());
//   ...parse...
//   std::string file = perms->PermissionsFile("runtime");
//   std::string literal = perms->PermissionsLiteral();
//
// The values may be read from any thread while the set is parsed or set.
#ifndef X_REF_LIB_FLAGS_PERMISSIONS_FLAGS_H_
#define X_REF_LIB_FLAGS_PERMISSIONS_FLAGS_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/flag.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "y42/yerror/yerror.h"

namespace x::ref::lib::flags {

extern const y42::yerror::ErrorDef<std::string> errNotNameColonFile;

// The value of "y42.permissions.file": a map from name to file path.
class permsFlagVar final : public base::FlagValue {
 public:
  // "<name>:<file>", split at the first ":"; the first value given starts a
  // new map, a repeated name replaces its file.
  base::Error Set(std::string_view value) override EXCLUDES(mu_);
  // "map[name:file ...]".
  std::string String() const override EXCLUDES(mu_);
  // The file given for name, or "".
  std::string File(std::string_view name) const EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  bool isSet_ GUARDED_BY(mu_) = false;
  std::map<std::string, std::string, std::less<>> files_ GUARDED_BY(mu_);
};

// A text flag whose value may be read while the set is being parsed.
class literalFlagVar final : public base::FlagValue {
 public:
  base::Error Set(std::string_view value) override EXCLUDES(mu_);
  std::string String() const override EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  std::string value_ GUARDED_BY(mu_);
};

// The permissions flag values. The empty record (no group) gives "" for
// every question.
class PermissionsFlags {
 public:
  PermissionsFlags() = default;
  std::string PermissionsFile(std::string_view name) const;
  std::string PermissionsLiteral() const;

 private:
  friend std::shared_ptr<PermissionsFlags> CreateAndRegisterPermissionsFlags(base::FlagSet& fs);
  std::shared_ptr<permsFlagVar> fileFlag_;
  std::shared_ptr<literalFlagVar> literal_;
};

// Registers the two flags on fs (with empty values) and returns the record
// they fill; it must stay alive as long as fs may be parsed or set. Registers
// errNotNameColonFile's format.
std::shared_ptr<PermissionsFlags> CreateAndRegisterPermissionsFlags(base::FlagSet& fs);

}  // namespace x::ref::lib::flags

#endif  // X_REF_LIB_FLAGS_PERMISSIONS_FLAGS_H_
