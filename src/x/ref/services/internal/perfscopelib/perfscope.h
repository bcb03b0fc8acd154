// The profiling service served below the debug tree's "perfscope": the
// process's command line, its named profiles, a CPU profile recorded on
// request, and the function names behind program counters.
//
//   auto obj = perfscopelib::NewPerfscopeService();
//   // CpuProfile(10) streams ten seconds of CPU samples, or fewer when the
//   // caller goes away first
//
// The profiles come from a Profiler (the process's profiling facilities);
// CPU profiles from the well-kept sampling profiler the build links.
#ifndef X_REF_SERVICES_INTERNAL_PERFSCOPELIB_PERFSCOPE_H_
#define X_REF_SERVICES_INTERNAL_PERFSCOPELIB_PERFSCOPE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "y42/rpc/call_model.h"
#include "y42/services/perfscope/perfscope.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::internal::perfscopelib {

// Parameter: the profile's name.
extern const y42::yerror::ErrorDef<std::string> errNoProfile;
// Parameter: the number of seconds asked for.
extern const y42::yerror::ErrorDef<int32_t> errInvalidSeconds;

// Where profile data goes: one call per piece, in order. A failure stops
// the writer.
using ByteSink = std::function<base::Error(std::string_view piece)>;

// The process's profiling facilities.
class Profiler {
 public:
  virtual ~Profiler() = default;
  // The names of the named profiles, sorted.
  virtual std::vector<std::string> Profiles() const = 0;
  // Writes the named profile at a detail level (0 compact, 1 annotated);
  // nullopt when there is no such profile, else the sink's first failure.
  virtual std::optional<base::Error> WriteProfile(const std::string& name, int32_t debug,
                                                  const ByteSink& sink) const = 0;
  // Starts recording CPU samples for `sink`; fails while another recording
  // runs ("cpu profiling already in use").
  virtual base::Error StartCPUProfile(ByteSink sink) = 0;
  // Stops the recording and writes what is left of it to its sink.
  virtual void StopCPUProfile() = 0;
  // The function containing pc, or nullopt.
  virtual std::optional<std::string> FunctionName(uint64_t pc) const = 0;
};

// The process's profiler: named profiles "heap" (the allocator's figures)
// and "threads" (the process's threads); CPU samples from the linked
// sampling profiler. Made on first use, never destroyed.
Profiler& ProcessProfiler();

class perfscopeService final : public y42::services::perfscope::PerfscopeServerMethods {
 public:
  explicit perfscopeService(Profiler* p = &ProcessProfiler()) : prof_(p) {}

  base::Result<std::vector<std::string>> CmdLine(const y42::context::Ptr& ctx,
                                                 const y42::rpc::ServerCall& call) override;
  base::Result<std::vector<std::string>> Profiles(const y42::context::Ptr& ctx,
                                                  const y42::rpc::ServerCall& call) override;
  base::Error Profile(const y42::context::Ptr& ctx,
                      y42::services::perfscope::PerfscopeProfileServerCall& call,
                      const std::string& name, const int32_t& debug) override;
  // Records for `seconds` (1 to 3600), or until the caller goes away.
  base::Error CpuProfile(const y42::context::Ptr& ctx,
                         y42::services::perfscope::PerfscopeCpuProfileServerCall& call,
                         const int32_t& seconds) override;
  base::Result<std::vector<std::string>> Symbol(
      const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
      const std::vector<uint64_t>& programCounters) override;

 private:
  Profiler* const prof_;  // not owned; outlives the service
};

// A new served profiling object.
y42::rpc::Object NewPerfscopeService();

// Registers the errors and builds the interface table; idempotent.
void Init();

}  // namespace x::ref::services::internal::perfscopelib

#endif  // X_REF_SERVICES_INTERNAL_PERFSCOPELIB_PERFSCOPE_H_
