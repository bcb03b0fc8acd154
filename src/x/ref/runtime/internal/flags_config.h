// The small steps the runtime takes when it initialises: parsing the
// framework's flags together with the launch configuration, configuring the
// process logger from the logging flags, the address chooser of the ListenSpec,
// and the cloud-machine set-up (nothing, here).
//
//   if (base::Error err = internal::ParseFlagsAndSetUpLogger(*flags)) return err;
//   spec.AddressChooser = internal::NewAddressChooser(ylog::Log());
//
// These run once, on the thread that initialises the runtime.
#ifndef X_REF_RUNTIME_INTERNAL_FLAGS_CONFIG_H_
#define X_REF_RUNTIME_INTERNAL_FLAGS_CONFIG_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "x/ref/lib/flags/flags.h"
#include "y42/logging/logger.h"
#include "y42/rpc/model.h"

namespace x::ref::runtime::internal {

// Reads the launch configuration ("Y42_EXEC_CONFIG"; its decoding error is
// returned and no flag is parsed), then parses the process's arguments
// without the program name with the configuration's entries applied after
// them.
base::Error ParseFlags(::x::ref::lib::flags::Flags& flags);
// As ParseFlags, over args (without the program name).
base::Error ParseFlagsFrom(::x::ref::lib::flags::Flags& flags,
                           const std::vector<std::string>& args);

// ParseFlags, then SetUpLoggerFromFlags.
base::Error ParseFlagsAndSetUpLogger(::x::ref::lib::flags::Flags& flags);

// Configures the process logger from the logging flags. A logger already
// configured counts as success, so a second initialisation does not fail.
base::Error SetUpLoggerFromFlags();

// Publishes every candidate address, in order, whatever the protocol.
class addressChooser final : public y42::rpc::AddressChooser {
 public:
  explicit addressChooser(std::shared_ptr<const y42::logging::Logger> logger)
      : logger_(std::move(logger)) {}
  base::Result<std::vector<y42::rpc::NetworkAddress>> ChooseAddresses(
      const std::string& protocol,
      const std::vector<y42::rpc::NetworkAddress>& candidates) const override;

 private:
  std::shared_ptr<const y42::logging::Logger> logger_;  // unused when choosing
};

std::shared_ptr<y42::rpc::AddressChooser> NewAddressChooser(
    std::shared_ptr<const y42::logging::Logger> logger);

// Cloud-machine set-up: nothing to do here; a clean-up that does nothing.
base::Result<std::function<void()>> InitCloudVM();

}  // namespace x::ref::runtime::internal

#endif  // X_REF_RUNTIME_INTERNAL_FLAGS_CONFIG_H_
