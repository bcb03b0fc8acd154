/*
 * Makes a test's principals as a tree of blessings grown from one in-memory root. Persistent
 * principals go through onDisk, which keeps one per extension; App has such a principal bless a
 * new in-memory one, while Blessed uses the root directly. The map behind onDisk has no lock, so
 * calls that reach it must not overlap.
 */
#include "x/ref/services/tidestore/server/e2e/credentials_testutil.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/fatal.h"
#include "base/fmt.h"
#include "x/ref/lib/security/principal.h"
#include "y42/security/caveat.h"

namespace x::ref::services::tidestore::server::e2e {

namespace lsec = ::x::ref::lib::security;
namespace sec = ::y42::security;

namespace {

// Blesses p by blesser's default blessings under extension and makes that
// p's default.
base::Error blessBy(sec::Principal& blesser, const sec::Principal& p,
                    const std::string& extension) {
  auto b = blesser.Bless(p.PublicKey(), blesser.BlessingStore()->Default().first, extension,
                         sec::unconstrainedUseCaveat());
  if (!b.ok()) return b.error();
  return lsec::SetDefaultBlessings(p, *b);
}

}  // namespace

testCredentials::testCredentials(std::string dir) : dir_(std::move(dir)) {
  auto p = lsec::NewPrincipal();
  if (!p.ok() || lsec::InitDefaultBlessings(**p, kTestRoot)) {
    base::Fatal("testCredentials: cannot make the test root");
  }
  root_ = *p;
}

std::string testCredentials::InstanceName(int n) {
  return std::string(kTestRoot) + ":i" + std::to_string(n);
}

// Dir and App both come here, so InstanceDir(1) and App(1) work with the same i1 principal. It
// enters the map only once it is blessed, so a cached entry is always complete.
base::Result<std::shared_ptr<sec::Principal>> testCredentials::onDisk(
    const std::string& extension) {
  if (auto it = onDisk_.find(extension); it != onDisk_.end()) return it->second;
  const std::string dir = dir_ + "/" + extension;
  // mkdir makes a single level and fails on an existing directory, so dir_ must exist and the
  // extension must be a new name in it.
  if (mkdir(dir.c_str(), 0700) != 0) {
    return base::Errorf("mkdir %s: %s", dir, std::strerror(errno));
  }
  auto p = lsec::CreatePersistentPrincipal(dir, "");
  if (!p.ok()) return p.error();
  if (base::Error err = blessBy(*root_, **p, extension)) return err;
  onDisk_[extension] = *p;
  return *p;
}

base::Result<std::string> testCredentials::Dir(const std::string& extension) {
  auto p = onDisk(extension);
  if (!p.ok()) return p.error();
  return dir_ + "/" + extension;
}

base::Result<std::shared_ptr<sec::Principal>> testCredentials::App(int n) {
  auto inst = onDisk("i" + std::to_string(n));
  if (!inst.ok()) return inst.error();
  auto p = lsec::NewPrincipal();
  if (!p.ok()) return p.error();
  // The name grows by one link per blessing: for n = 1 the root made inst root:i1, and inst adds
  // app, which gives root:i1:app.
  if (base::Error err = blessBy(**inst, **p, "app")) return err;
  return *p;
}

base::Result<std::shared_ptr<sec::Principal>> testCredentials::Blessed(
    const std::string& extension) {
  auto p = lsec::NewPrincipal();
  if (!p.ok()) return p.error();
  if (base::Error err = blessBy(*root_, **p, extension)) return err;
  return *p;
}

}  // namespace x::ref::services::tidestore::server::e2e
