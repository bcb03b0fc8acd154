/*
 * Turns the process's permissions flags into an authorizer or a permissions map. The functions
 * without arguments run Init first, which fills the shared flag group once, then hand that group
 * to the internal overloads. These take a flag group from the caller and never touch the shared
 * one. Both overloads choose alike: neither flag set gives null, a literal beats a file, and a
 * file counts only when no literal is set.
 */
#include "x/ref/lib/security/securityflag/securityflag.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "base/fatal.h"

namespace x::ref::lib::security::securityflag {

constexpr y42::yerror::Package kPkg{"yx/x/ref/lib/security/securityflag"};
const y42::yerror::ErrorDef<std::string> errCantOpenPermissionsFile{
    kPkg, "errCantOpenPermissionsFile", y42::yerror::NoRetry,
    "{1:}{2:} cannot open argument to --y42.permissions.file {3}{:_}"};
namespace {

namespace access = y42::security::access;

// Holds null until Init has run, so code that dereferences it must call Init first. The pointer is
// allocated once and not deleted, which keeps it usable while other statics are destroyed at exit.
std::shared_ptr<flags::PermissionsFlags>& authFlags() {
  static auto* f = new std::shared_ptr<flags::PermissionsFlags>();
  return *f;
}

}  // namespace

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    access::Init();
    y42::yerror::RegisterAll({&errCantOpenPermissionsFile});
    authFlags() = flags::CreateAndRegisterPermissionsFlags(base::CommandLine());
  });
}

namespace internal {

std::shared_ptr<const y42::security::Authorizer> NewAuthorizerOrDie(
    const flags::PermissionsFlags& f) {
  std::string file = f.PermissionsFile("runtime");
  std::string literal = f.PermissionsLiteral();
  if (file.empty() && literal.empty()) return nullptr;
  if (literal.empty()) {
    return *access::PermissionsAuthorizerFromFile(file, access::TypicalTagType());
  }
  base::Result<access::PermissionsPtr> perms = access::ReadPermissions(literal);
  if (!perms.ok()) {
    base::Fatal("invalid --y42.permissions.literal: " + perms.error().ToString());
  }
  return access::TypicalTagTypePermissionsAuthorizer(*perms);
}

base::Result<access::PermissionsPtr> PermissionsFromFlag(const flags::PermissionsFlags& f) {
  std::string file = f.PermissionsFile("runtime");
  std::string literal = f.PermissionsLiteral();
  if (file.empty() && literal.empty()) return access::PermissionsPtr();
  if (!literal.empty()) return access::ReadPermissions(literal);
  std::ifstream in(file, std::ios::binary);
  if (!in) return y42::yerror::New(errCantOpenPermissionsFile, nullptr, file);
  // For an empty file the insertion copies nothing and sets buf's failbit, yet str() still returns
  // empty text, so ReadPermissions decides the outcome.
  std::stringstream buf;
  buf << in.rdbuf();
  return access::ReadPermissions(buf.str());
}

}  // namespace internal

std::shared_ptr<const y42::security::Authorizer> NewAuthorizerOrDie() {
  Init();
  return internal::NewAuthorizerOrDie(*authFlags());
}

base::Result<access::PermissionsPtr> PermissionsFromFlag() {
  Init();
  return internal::PermissionsFromFlag(*authFlags());
}

}  // namespace x::ref::lib::security::securityflag
