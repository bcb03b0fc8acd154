// The options of the database service's start-up (NewService), apart from
// the service's records (types.h), so that service.h needs no store.
#ifndef X_REF_SERVICES_TIDESTORE_SERVER_SERVICE_OPTIONS_H_
#define X_REF_SERVICES_TIDESTORE_SERVER_SERVICE_OPTIONS_H_

#include <optional>
#include <string>

#include "y42/security/access/types.h"

namespace x::ref::services::tidestore::server {

namespace access = ::y42::security::access;

// Options of NewService; never stored.
struct ServiceOptions {
  std::optional<access::Permissions> Perms;  // used only when the service record is first written
  std::string RootDir;                       // empty: a fresh temporary directory
  std::string Engine;                        // empty: "leveldb"
  bool SkipPublishInNh = false;
  bool DevMode = false;
  // The clock daemon's NTP server, "name:port"; empty: none. Development
  // mode always has none.
  std::string NtpHost = "pool.ntp.org:123";
};

}  // namespace x::ref::services::tidestore::server

#endif  // X_REF_SERVICES_TIDESTORE_SERVER_SERVICE_OPTIONS_H_
