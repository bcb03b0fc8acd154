/*
 * Resolves a suffix by plain text steps: strip the root name, strip the slashes after it, split
 * once, then choose a service by the first component. A match leaves Lookup paired with the shared
 * authorizer, whether it is a child lister or a service object. NewDispatcher runs Init before it
 * builds the dispatcher, so the statistics and trace modules are started before a Lookup can reach
 * them.
 */
#include "x/ref/services/debug/debuglib/dispatcher.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/time.h"
#include "x/ref/services/internal/logreaderlib/logfile.h"
#include "x/ref/services/internal/perfscopelib/perfscope.h"
#include "x/ref/services/internal/statslib/stats_service.h"
#include "x/ref/services/internal/ytracelib/ytrace_service.h"
#include "y42/rpc/invoker.h"

namespace x::ref::services::debug::debuglib {

namespace yrpc = ::y42::rpc;
using Found = std::pair<yrpc::Object, std::shared_ptr<y42::security::Authorizer>>;

namespace {

constexpr std::string_view kRootName = "__debug";
constexpr base::Duration kWatchFreq = 10 * base::Second;

// An object that serves no method and lists `children`.
yrpc::Object childrenLister(std::vector<std::string> children) {
  yrpc::Object o;
  o.Invoker = yrpc::ChildrenGlobberInvoker(std::move(children));
  o.Ptr = o.Invoker;
  return o;
}

class dispatcher final : public yrpc::Dispatcher {
 public:
  explicit dispatcher(std::shared_ptr<y42::security::Authorizer> auth) : auth_(std::move(auth)) {}

  base::Result<Found> Lookup(const y42::context::Ptr&, const std::string& suffix) const override {
    // Handled before the prefix test, which an empty suffix would fail: this is the level above
    // the root, so its one child is the root itself.
    if (suffix.empty()) return Found(childrenLister({std::string(kRootName)}), auth_);
    // A test on text: "__debugstats" is served as "__debug/stats".
    if (!std::string_view(suffix).starts_with(kRootName)) return Found();
    std::string_view rest = std::string_view(suffix).substr(kRootName.size());
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty()) {
      return Found(childrenLister({"logs", "perfscope", "stats", "ytrace"}), auth_);
    }
    // Only the first "/" splits: the child keeps a further leading "/".
    std::string_view child = rest;
    // Stays empty without a slash, so "stats" and "stats/" look the same to the service;
    // "stats/a/b" gives child "stats" and below "a/b".
    std::string below;
    if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
      child = rest.substr(0, slash);
      below = std::string(rest.substr(slash + 1));
    }
    namespace internal = ::x::ref::services::internal;
    yrpc::Object obj;
    if (child == "logs") {
      obj = internal::logreaderlib::NewLogFileService("", below);
    } else if (child == "perfscope") {
      obj = internal::perfscopelib::NewPerfscopeService();
    } else if (child == "stats") {
      obj = internal::statslib::NewStatsService(below, kWatchFreq);
    } else if (child == "ytrace") {
      obj = internal::ytracelib::NewYtraceService();
    }
    // An unknown child leaves obj empty yet still carries the authorizer, unlike a name outside
    // the root.
    return Found(std::move(obj), auth_);
  }

 private:
  const std::shared_ptr<y42::security::Authorizer> auth_;
};

}  // namespace

std::shared_ptr<yrpc::Dispatcher> NewDispatcher(std::shared_ptr<y42::security::Authorizer> auth) {
  Init();
  return std::make_shared<dispatcher>(std::move(auth));
}

void Init() {
  static std::once_flag once;
  // Concurrent first callers wait here until both modules are started. The log reader is absent
  // because NewLogFileService runs its own Init.
  std::call_once(once, [] {
    ::x::ref::services::internal::statslib::Init();
    ::x::ref::services::internal::ytracelib::Init();
  });
}

}  // namespace x::ref::services::debug::debuglib
