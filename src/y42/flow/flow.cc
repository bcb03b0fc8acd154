/*
 * Keeps a process-wide map from protocol name to transport and fall-back names, and defines the
 * flow errors. RegisterProtocol writes entries under the writer lock, and RegisteredProtocol
 * copies them out under the reader lock. RegisterUnknownProtocol reads the names of an existing
 * entry, then stores a wrapper under the empty name, so the named protocol has to be registered
 * first. Init registers the errors and does not touch the table.
 */
#include "y42/flow/flow.h"

#include <map>
#include <mutex>
#include <utility>

#include "base/fatal.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace y42::flow {
namespace {

struct registryEntry {
  std::shared_ptr<Protocol> obj;
  // Fall-back names in the caller's order; never empty, since RegisterProtocol fills in the
  // protocol's own name.
  std::vector<std::string> p;
};

// Made on first use and never destroyed: transports may be looked up while
// the process exits.
struct Registry {
  base::SharedMutex registryLock;
  std::map<std::string, registryEntry> protocols GUARDED_BY(registryLock);
};

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

// Serves the entry of the empty protocol name: the transport of `protocol`,
// always handed `protocol` as the name.
class wrappedProtocol final : public Protocol {
 public:
  wrappedProtocol(std::string protocol, std::shared_ptr<Protocol> obj)
      : protocol_(std::move(protocol)), obj_(std::move(obj)) {}

  base::Result<std::shared_ptr<Conn>> Dial(const context::Ptr& ctx, const std::string&,
                                           const std::string& address,
                                           base::Duration timeout) override {
    // The caller's protocol name is dropped: after RegisterUnknownProtocol("wsh", t), a Dial with
    // "" reaches t as "wsh".
    return obj_->Dial(ctx, protocol_, address, timeout);
  }
  base::Result<std::shared_ptr<Listener>> Listen(const context::Ptr& ctx, const std::string&,
                                                 const std::string& address) override {
    return obj_->Listen(ctx, protocol_, address);
  }
  base::Result<ResolveResult> Resolve(const context::Ptr& ctx, const std::string&,
                                      const std::string& address) override {
    return obj_->Resolve(ctx, protocol_, address);
  }

 private:
  const std::string protocol_;
  const std::shared_ptr<Protocol> obj_;
};

}  // namespace

bool RegisterProtocol(const std::string& protocol, std::shared_ptr<Protocol> obj,
                      std::vector<std::string> protocols) {
  if (protocols.empty()) protocols.push_back(protocol);
  Registry& r = registry();
  base::WriterLock l(r.registryLock);
  // Has to be asked before the assignment below, because operator[] inserts a missing key and the
  // answer would then always be true.
  bool existed = r.protocols.contains(protocol);
  r.protocols[protocol] = registryEntry{std::move(obj), std::move(protocols)};
  return existed;
}

bool RegisterUnknownProtocol(const std::string& protocol, std::shared_ptr<Protocol> obj) {
  std::vector<std::string> names;
  {
    Registry& r = registry();
    base::ReaderLock l(r.registryLock);
    auto it = r.protocols.find(protocol);
    // Fatal ends the process here, so the end iterator is never dereferenced below.
    if (it == r.protocols.end()) base::Fatal(protocol + " not registered");
    // Copied so that the reader lock is released before RegisterProtocol takes the same lock for
    // writing; holding both would deadlock.
    names = it->second.p;
  }
  // The lookup supplies only the names; calls go to the obj passed in, which may differ from the
  // transport stored under protocol.
  return RegisterProtocol("", std::make_shared<wrappedProtocol>(protocol, std::move(obj)),
                          std::move(names));
}

RegisteredProtocolEntry RegisteredProtocol(const std::string& protocol) {
  Registry& r = registry();
  base::ReaderLock l(r.registryLock);
  auto it = r.protocols.find(protocol);
  if (it == r.protocols.end()) return {};
  // The entry is copied under the lock, so the caller's transport stays alive and its names
  // unchanged even if the entry is replaced later.
  return RegisteredProtocolEntry{it->second.obj, it->second.p};
}

constexpr yerror::Package kPkg{"yx/y42/flow"};
constexpr const char* kFormat = "{1:}{2:} {:3}";
const yerror::ErrorDef<base::Error> ErrAuth{kPkg, "Auth", yerror::NoRetry, kFormat};
const yerror::ErrorDef<base::Error> ErrNotTrusted{kPkg, "NotTrusted", yerror::NoRetry, kFormat};
const yerror::ErrorDef<base::Error> ErrNetwork{kPkg, "Network", yerror::NoRetry, kFormat};
const yerror::ErrorDef<base::Error> ErrDialFailed{kPkg, "DialFailed", yerror::NoRetry, kFormat};
const yerror::ErrorDef<base::Error> ErrResolveFailed{kPkg, "ResolveFailed", yerror::NoRetry,
                                                     kFormat};
const yerror::ErrorDef<base::Error> ErrProxy{kPkg, "Proxy", yerror::NoRetry, kFormat};
const yerror::ErrorDef<base::Error> ErrBadArg{kPkg, "BadArg", yerror::NoRetry, kFormat};
const yerror::ErrorDef<base::Error> ErrBadState{kPkg, "BadState", yerror::NoRetry, kFormat};
const yerror::ErrorDef<base::Error> ErrAborted{kPkg, "Aborted", yerror::NoRetry, kFormat};

base::Error NewErrNetwork(const context::Ptr& ctx, const base::Error& err) {
  return ErrNetwork.New(ctx, err);
}
base::Error NewErrBadArg(const context::Ptr& ctx, const base::Error& err) {
  return ErrBadArg.New(ctx, err);
}
base::Error NewErrBadState(const context::Ptr& ctx, const base::Error& err) {
  return ErrBadState.New(ctx, err);
}

void Init() {
  static std::once_flag once;
  // Concurrent first callers wait until the one run has finished, so none returns from Init with
  // the errors half registered.
  std::call_once(once, [] {
    yerror::Init();
    rpc::version::Init();
    yerror::RegisterAll({&ErrAuth, &ErrNotTrusted, &ErrNetwork, &ErrDialFailed, &ErrResolveFailed,
                         &ErrProxy, &ErrBadArg, &ErrBadState, &ErrAborted});
  });
}

}  // namespace y42::flow
