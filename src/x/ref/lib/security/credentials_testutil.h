// Test doubles of the credentials library: a file pair held in memory that
// can be told to fail, third party caveats and their discharges, and a
// scratch directory.
#ifndef X_REF_LIB_SECURITY_CREDENTIALS_TESTUTIL_H_
#define X_REF_LIB_SECURITY_CREDENTIALS_TESTUTIL_H_

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/time.h"
#include "x/ref/lib/security/storage.h"
#include "y42/security/caveat.h"
#include "y42/security/discharge.h"
#include "y42/security/principal.h"

namespace x::ref::lib::security::testing {

// A pair of byte strings. A write replaces the pair when both writers
// close; failWrites makes every Writers call fail.
class MemSerializer final : public SerializerReaderWriter {
 public:
  base::Result<StateReaders> Readers() override;
  base::Result<StateWriters> Writers() override;

  std::atomic<bool> failWrites{false};
  std::atomic<int> writes{0};  // Writers calls
  std::atomic<int> saves{0};   // pairs replaced

  std::string data() const;
  std::string signature() const;
  void set(std::string data, std::string signature);

  // Used by the writers.
  void commit(std::string data, std::string signature);

 private:
  mutable base::Mutex mu_;
  bool present_ GUARDED_BY(mu_) = false;
  std::string data_ GUARDED_BY(mu_);
  std::string sig_ GUARDED_BY(mu_);
};

// A fresh empty directory under the test temp dir, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// A third party caveat discharged by discharger at location.
::y42::security::Caveat ThirdPartyCaveat(const ::y42::security::Principal& discharger,
                                         const std::string& location,
                                         ::y42::security::ThirdPartyRequirements req = {},
                                         uint8_t nonce = 0);

// A discharge of caveat by discharger, expiring at expiry (none when zero).
::y42::security::Discharge Discharge(const ::y42::security::Principal& discharger,
                                     const ::y42::security::Caveat& caveat, base::Time expiry);

// The output of a shell command, and whether it exited 0.
std::string Shell(const std::string& cmd, bool* ok = nullptr);
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

}  // namespace x::ref::lib::security::testing

#endif  // X_REF_LIB_SECURITY_CREDENTIALS_TESTUTIL_H_
