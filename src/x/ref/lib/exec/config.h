// The launch configuration: text keys to text values that a parent process
// hands to a child in the environment variable "Y42_EXEC_CONFIG", as the
// standard base64 (with padding) of one JSON object of strings.
//
//   auto cfg = exec::ReadConfigFromOSEnv();           // null: no configuration
//   if (!cfg.ok()) return cfg.error();
//   if (*cfg) {
//     base::Result<std::string> parent = (*cfg)->Get(exec::kParentProcessName);
//     ...
//   }
//
// A parent builds one with NewConfig, Set, and EncodeForEnvVar.
//
// A Config may be used from any thread: changes take its lock exclusively,
// reads share it, and inputs are decoded before the lock is taken.
#ifndef X_REF_LIB_EXEC_CONFIG_H_
#define X_REF_LIB_EXEC_CONFIG_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"

namespace x::ref::lib::exec {

inline constexpr char kExecConfigEnv[] = "Y42_EXEC_CONFIG";

// Keys the runtime reads.
inline constexpr char kSecurityAgentPath[] = "MGMT_SECURITY_AGENT_PATH";
inline constexpr char kParentProcessName[] = "MGMT_PARENT_PROCESS_NAME";
inline constexpr char kChildProcessProtocol[] = "MGMT_CHILD_PROCESS_PROTOCOL";
inline constexpr char kChildProcessAddress[] = "MGMT_CHILD_PROCESS_ADDRESS";
inline constexpr char kAppCycleBlessings[] = "MGMT_APP_CYCLE_BLESSINGS";
inline constexpr char kAppCycleManagerName[] = "MGMT_APP_CYCLE_MANAGER_NAME";

// Operations in slot order.
class Config {
 public:
  virtual ~Config() = default;
  // Removes the key's entry, if any.
  virtual void Clear(std::string_view key) = 0;
  // A copy of every entry.
  virtual std::map<std::string, std::string> Dump() const = 0;
  // The key's value; a missing key fails with yerror::ErrNoExist (parameters
  // "config.Get" and the key), created without a context.
  virtual base::Result<std::string> Get(std::string_view key) const = 0;
  // Decodes a Serialize form and copies its entries in, replacing values of
  // keys present in both; a decoding error changes nothing.
  virtual base::Error MergeFrom(std::string_view serialized) = 0;
  // The map in the one-shot binary object encoding.
  virtual base::Result<std::string> Serialize() const = 0;
  virtual void Set(std::string_view key, std::string_view value) = 0;
};

// The one implementation.
class cfg final : public Config {
 public:
  void Clear(std::string_view key) override EXCLUDES(mu_);
  std::map<std::string, std::string> Dump() const override EXCLUDES(mu_);
  base::Result<std::string> Get(std::string_view key) const override EXCLUDES(mu_);
  base::Error MergeFrom(std::string_view serialized) override EXCLUDES(mu_);
  base::Result<std::string> Serialize() const override EXCLUDES(mu_);
  void Set(std::string_view key, std::string_view value) override EXCLUDES(mu_);

  // The JSON object of the entries.
  base::Result<std::string> MarshalJSON() const EXCLUDES(mu_);
  // Merges a JSON object of strings in as MergeFrom does; anything else (an
  // array, a member that is no string, bad JSON) is an error and changes
  // nothing.
  base::Error UnmarshalJSON(std::string_view json) EXCLUDES(mu_);

 private:
  void merge(std::map<std::string, std::string> m) EXCLUDES(mu_);

  mutable base::SharedMutex mu_;
  std::map<std::string, std::string, std::less<>> m_ GUARDED_BY(mu_);
};

// A new, empty configuration owned by the caller.
std::shared_ptr<Config> NewConfig();

// Merges the entries of an encoded text into config, which must be a cfg
// (else the error "<type> is the wrong type"); the base64 or JSON error as
// the decoder gave it.
base::Error DecodeFromEnvVar(std::string_view encoded, Config& config);

// The text for "Y42_EXEC_CONFIG" that gives config's entries.
base::Result<std::string> EncodeForEnvVar(const Config& config);

// The configuration of "Y42_EXEC_CONFIG": null and no error when the
// variable is unset or empty; a decoding error otherwise.
base::Result<std::shared_ptr<Config>> ReadConfigFromOSEnv();

}  // namespace x::ref::lib::exec

#endif  // X_REF_LIB_EXEC_CONFIG_H_
