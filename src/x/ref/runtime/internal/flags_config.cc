#include "x/ref/runtime/internal/flags_config.h"

#include <fstream>
#include <iterator>

#include "x/lib/ylog/ylog.h"
#include "x/ref/internal/logger/manager.h"
#include "x/ref/lib/exec/config.h"

namespace x::ref::runtime::internal {

std::vector<std::string> ProcessArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

base::Error ParseFlagsFrom(lib::flags::Flags& flags, const std::vector<std::string>& args) {
  base::Result<std::shared_ptr<lib::exec::Config>> config = lib::exec::ReadConfigFromOSEnv();
  if (!config.ok()) return config.error();
  std::map<std::string, std::string> entries;
  if (*config != nullptr) entries = (*config)->Dump();
  return flags.Parse(args, entries);
}

base::Error ParseFlags(lib::flags::Flags& flags) {
  std::vector<std::string> args = ProcessArgs();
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
  return std::function<void()>([] {});
}

}  // namespace x::ref::runtime::internal
