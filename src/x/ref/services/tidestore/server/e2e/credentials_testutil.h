// The principals of a test of several store instances: one test root
// ("root"), per instance N a principal blessed root:iN whose credentials
// are on disk (what tidestored loads with --y42.credentials), and in-memory
// principals blessed root:iN:app, the instance's applications. Every
// principal recognizes the test root.
//
//   e2e::testCredentials creds(dir);
//   base::Result<std::string> d = creds.InstanceDir(1);   // root:i1, on disk, made once
//   auto app = creds.App(1);                              // root:i1:app
//   auto other = creds.Blessed("outsider");               // root:outsider
#ifndef X_REF_SERVICES_TIDESTORE_SERVER_E2E_CREDENTIALS_TESTUTIL_H_
#define X_REF_SERVICES_TIDESTORE_SERVER_E2E_CREDENTIALS_TESTUTIL_H_

#include <map>
#include <memory>
#include <string>

#include "base/result.h"
#include "y42/security/principal.h"

namespace x::ref::services::tidestore::server::e2e {

// The test root's blessing name.
inline constexpr const char* kTestRoot = "root";

class testCredentials {
 public:
  // Credentials directories are made under dir, which must exist.
  explicit testCredentials(std::string dir);

  const std::shared_ptr<y42::security::Principal>& Root() const { return root_; }
  // The name instance n is blessed with: "root:i<n>".
  static std::string InstanceName(int n);
  // The credentials directory of a principal blessed root:<extension>,
  // made on the first call.
  base::Result<std::string> Dir(const std::string& extension);
  // Dir("i<n>"): instance n's.
  base::Result<std::string> InstanceDir(int n) { return Dir("i" + std::to_string(n)); }
  // A fresh principal blessed root:i<n>:app by instance n.
  base::Result<std::shared_ptr<y42::security::Principal>> App(int n);
  // A fresh principal blessed root:<extension> by the root.
  base::Result<std::shared_ptr<y42::security::Principal>> Blessed(const std::string& extension);

 private:
  base::Result<std::shared_ptr<y42::security::Principal>> onDisk(const std::string& extension);

  const std::string dir_;
  std::shared_ptr<y42::security::Principal> root_;
  std::map<std::string, std::shared_ptr<y42::security::Principal>> onDisk_;  // by extension
};

}  // namespace x::ref::services::tidestore::server::e2e

#endif  // X_REF_SERVICES_TIDESTORE_SERVER_E2E_CREDENTIALS_TESTUTIL_H_
