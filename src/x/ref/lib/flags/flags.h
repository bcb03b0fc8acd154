// The framework's command-line flags in three groups (runtime, listen,
// permissions), registered on a flag set, with initial values from the
// environment, each value checked when it is set, and after parsing each
// group handed out as a plain record.
//
//   auto f = flags::CreateAndRegister(base::CommandLine(),
//                                     {flags::FlagGroup::Runtime, flags::FlagGroup::Listen});
//   if (base::Error err = f->Parse(args, launchConfig.Dump())) return err;
//   std::vector<std::string> roots = f->RuntimeFlags().NamespaceRoots;
//   flags::ListenAddrs addrs = f->ListenFlags().Addrs;   // {"wsh", ":0"} by default
//
// Entries of the launch configuration whose key names a registered flag are
// applied after the command line, so they win over it; a value such a flag
// rejects is ignored.
//
// Secret flags: a flag whose value names credentials is marked secret
// (MarkSecret; the runtime group marks "y42.credentials"), and
// HideSecretValues gives an argument list fit to publish, with the values of
// secret flags replaced.
//
// Registration and parsing run on the start-up task; the records are read
// afterwards through the copying accessors.
#ifndef X_REF_LIB_FLAGS_FLAGS_H_
#define X_REF_LIB_FLAGS_FLAGS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/flag.h"
#include "x/ref/lib/flags/permissions_flags.h"
#include "x/ref/lib/flags/ytrace_flags.h"
#include "y42/yerror/yerror.h"

namespace x::ref::lib::flags {

enum class FlagGroup : int64_t {
  Runtime = 0,
  Listen = 1,
  Permissions = 2,
};

// Errors of the values; each carries the rejected text as its parameter 3.
extern const y42::yerror::ErrorDef<std::string> errNotTCP;
extern const y42::yerror::ErrorDef<std::string> errCantParsePort;  // the whole address
// The host and the resolver's error.
extern const y42::yerror::ErrorDef<std::string, base::Error> errNeedIPOrHostName;
extern const y42::yerror::ErrorDef<std::string> errBadIP;  // registered only
// (errNotNameColonFile is declared with the permissions flags.)

// Registers the module's errors. Idempotent; creating any group calls it.
void Init();

// The object name of the default mount table.
extern const char kDefaultNamespaceRoot[];
inline constexpr char kDefaultProtocol[] = "wsh";
inline constexpr char kDefaultHostPort[] = ":0";

struct RuntimeFlags {
  std::vector<std::string> NamespaceRoots;  // the roots in effect after parsing
  std::string Credentials;                  // a credentials directory
  std::string I18nCatalogue;                // comma-separated catalogue files
  YtraceFlags Ytrace;

  friend bool operator==(const RuntimeFlags&, const RuntimeFlags&) = default;
};

struct ListenAddress {
  std::string Protocol;
  std::string Address;

  friend bool operator==(const ListenAddress&, const ListenAddress&) = default;
};
using ListenAddrs = std::vector<ListenAddress>;

struct ListenFlags {
  ListenAddrs Addrs;  // in the order given
  std::string Proxy;  // the object name of a proxy, or empty

  friend bool operator==(const ListenFlags&, const ListenFlags&) = default;
};

// A protocol name one can listen with over TCP: "tcp", "tcp4", "tcp6", "ws",
// "ws4", "ws6", "wsh", "wsh4" or "wsh6" (case matters).
struct TCPProtocolFlag {
  std::string Protocol;

  // Fails with errNotTCP, the value unchanged, for any other text.
  base::Error Set(std::string_view text);
  std::string String() const { return Protocol; }
  TCPProtocolFlag Get() const { return *this; }
};

// A host and port to listen on. Set replaces every field:
//   ""              clears the record
//   "1.2.3.4"       IP {1.2.3.4}, Port "0" (no port given)
//   "[::1]:80"      IP {::1}, Port "80"
//   ":0"            no host, no IP, Port "0"
//   "name:80"       Host "name", IP the resolver's addresses in its order
// A port that is not a decimal number below 65536 fails with
// errCantParsePort; a host that is no IP and does not resolve fails with
// errNeedIPOrHostName. On failure the record is unchanged.
struct IPHostPortFlag {
  std::string Address;          // the text that was set
  std::string Host;             // the host name when one was resolved
  std::vector<std::string> IP;  // addresses in their canonical text, no zone
  std::string Port;

  base::Error Set(std::string_view text);
  // "" when Address and Port are empty; else the host (or the first IP)
  // joined with Port, IPv6 in square brackets.
  std::string String() const;
  std::string Get() const { return String(); }
};

namespace internal {
struct FlagsState;  // flags.cc
}  // namespace internal

class Flags {
 public:
  ~Flags();
  Flags(const Flags&) = delete;
  Flags& operator=(const Flags&) = delete;

  // The set the groups were registered on.
  base::FlagSet& FlagSet() const;

  // Parses args (without the program name), then sets every flag named by a
  // key of cfg from its value, ignoring values the flag rejects and keys that
  // name no flag. Returns the parse's error (cfg is then not applied).
  base::Error Parse(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& cfg = {});

  // Copies of the group records; empty records for a group not created.
  // ListenFlags with no address given holds the one pair {protocol, ":0"}.
  flags::RuntimeFlags RuntimeFlags() const;
  flags::ListenFlags ListenFlags() const;
  // Shares the map of files with the flags.
  flags::PermissionsFlags PermissionsFlags() const;
  bool HasGroup(FlagGroup group) const;
  // The arguments left after parsing.
  std::vector<std::string> Args() const;

 private:
  friend std::unique_ptr<Flags> CreateAndRegister(base::FlagSet& fs,
                                                  const std::vector<FlagGroup>& groups);
  explicit Flags(base::FlagSet& fs);
  std::unique_ptr<internal::FlagsState> state_;
};

// Creates and registers each group on fs, in list order, skipping values
// that are no group; null for an empty list. A group may be registered once
// per set (its names would clash). The result must outlive every use of fs.
std::unique_ptr<Flags> CreateAndRegister(base::FlagSet& fs, const std::vector<FlagGroup>& groups);

// Marks a flag name as naming credentials: its value is never shown.
void MarkSecret(std::string_view flagName);
// A marked name, or one that may carry a credential by its wording
// ("credentials", "token", "secret", "password", "key", in any case): an
// application's own flags are not marked.
bool IsSecret(std::string_view flagName);

// The text that stands in for a secret flag's value.
inline constexpr char kHiddenValue[] = "<hidden>";

// args with the value of every secret flag replaced by kHiddenValue, in the
// forms "-name=value", "--name=value" and "-name value" (the last only when
// fs defines the name as a flag that takes a value). Every argument is
// looked at, also after the first non-flag, so nothing slips through; the
// program name, if given first, stays.
std::vector<std::string> HideSecretValues(const base::FlagSet& fs,
                                          const std::vector<std::string>& args);

// The process's arguments, program name first, as the kernel holds them.
std::vector<std::string> ProcessArgs();

// A process's command line (program name first) fit to publish: as
// HideSecretValues, for flags no set describes, so in "-name value" the
// next argument is hidden unless it is itself a flag; "--" ends the flags.
std::vector<std::string> HideSecretArgs(std::vector<std::string> args);

}  // namespace x::ref::lib::flags

#endif  // X_REF_LIB_FLAGS_FLAGS_H_
