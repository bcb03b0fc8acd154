/*
 * Start-up steps for the runtime: flags are parsed from the arguments together with the launch
 * configuration, and only then is the logger configured from them. The first error ends the
 * sequence and goes back to the caller.
 */
#include "x/ref/runtime/internal/flags_config.h"

#include "x/lib/ylog/ylog.h"
#include "x/ref/internal/logger/manager.h"
#include "x/ref/lib/exec/config.h"

namespace x::ref::runtime::internal {

base::Error ParseFlagsFrom(lib::flags::Flags& flags, const std::vector<std::string>& args) {
  base::Result<std::shared_ptr<lib::exec::Config>> config = lib::exec::ReadConfigFromOSEnv();
  if (!config.ok()) return config.error();
  std::map<std::string, std::string> entries;
  // A null configuration is not an error: the entries stay empty and the arguments alone decide.
  if (*config != nullptr) entries = (*config)->Dump();
  return flags.Parse(args, entries);
}

base::Error ParseFlags(lib::flags::Flags& flags) {
  std::vector<std::string> args = ::x::ref::lib::flags::ProcessArgs();
  // Drops the program name, which would otherwise be parsed as an argument; an empty list has none
  // to drop.
  if (!args.empty()) args.erase(args.begin());
  return ParseFlagsFrom(flags, args);
}

base::Error ParseFlagsAndSetUpLogger(lib::flags::Flags& flags) {
  if (base::Error err = ParseFlags(flags)) return err;
  return SetUpLoggerFromFlags();
}

base::Error SetUpLoggerFromFlags() {
  base::Error err = x::ref::internal::logger::Manager(x::lib::ylog::Log())->ConfigureFromFlags();
  if (err == x::lib::ylog::ErrConfigured()) return {};
  return err;
}

base::Result<std::vector<y42::rpc::NetworkAddress>> addressChooser::ChooseAddresses(
    const std::string&, const std::vector<y42::rpc::NetworkAddress>& candidates) const {
  return candidates;
}

std::shared_ptr<y42::rpc::AddressChooser> NewAddressChooser(
    std::shared_ptr<const y42::logging::Logger> logger) {
  return std::make_shared<addressChooser>(std::move(logger));
}

base::Result<std::function<void()>> InitCloudVM() {
  // The function is non-empty, so calling it is valid.
  return std::function<void()>([] {});
}

}  // namespace x::ref::runtime::internal
