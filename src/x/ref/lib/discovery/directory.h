// The directory every discovery instance serves for its own advertisements
// (dirServer), and the client a scanner uses to fetch what a transport left
// out (dirClient). The server is reached only through the addresses that
// advertisements carry in DirAddrs: it mounts nothing. When its endpoints
// change it re-advertises every published advertisement with the new
// addresses.
#ifndef X_REF_LIB_DISCOVERY_DIRECTORY_H_
#define X_REF_LIB_DISCOVERY_DIRECTORY_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/go.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "x/ref/lib/discovery/types.h"
#include "x/ref/lib/discovery/validate.h"
#include "y42/context/context.h"
#include "y42/options/options.h"
#include "y42/rpc/model.h"

namespace x::ref::lib::discovery::internal {

namespace context = ::y42::context;

class idiscovery;

// What a Lookup answer carries of attachments at most, in total.
inline constexpr size_t kMaxLookupAttachmentBytes = 4096;

class dirServer final : public std::enable_shared_from_this<dirServer> {
 public:
  // Starts the RPC server under a child of ctx: through the runtime when
  // one runs, else with what ctx carries (principal, namespace, listen
  // spec, client). d owns the record and runs shutdown before it goes.
  static base::Result<std::shared_ptr<dirServer>> newDirServer(const context::Ptr& ctx,
                                                               idiscovery* d,
                                                               const ::y42::rpc::ServerOpts& opts);
  ~dirServer();

  // The served methods (through a stub that holds the record weakly).
  base::Result<AdInfo> Lookup(const context::Ptr& ctx, const ::y42::rpc::ServerCall& call,
                              const ydisc::AdId& id) EXCLUDES(mu_);
  base::Result<::y42::ydl::Bytes> GetAttachment(const context::Ptr& ctx,
                                                const ::y42::rpc::ServerCall& call,
                                                const ydisc::AdId& id, const std::string& name)
      EXCLUDES(mu_);

  // Records adinfo under its id with DirAddrs set to the directory's
  // addresses; returns the recorded info.
  std::shared_ptr<const AdInfo> publish(AdInfo adinfo) EXCLUDES(mu_);
  void unpublish(const ydisc::AdId& id) EXCLUDES(mu_);
  // Stops the server (its context ends); does not wait.
  void shutdownServer() EXCLUDES(taskMu_);
  // Stops the server, waits for it and its endpoint watcher, and lets go of
  // the server and its context, which may hold what holds this record.
  void shutdown() EXCLUDES(taskMu_);
  // The new addresses replace the published infos (by copies) and restart
  // their advertising.
  void updateDirAddrs(std::vector<std::string> addrs) EXCLUDES(mu_);

  std::vector<std::string> dirAddrs() const EXCLUDES(mu_);

 private:
  dirServer() = default;
  void watchEndpoints(std::vector<std::string> current);

  // Constant. Plain: the watcher that calls into the instance is joined by
  // shutdown, which the instance runs before it goes; holding it, even for
  // a call, could make the watcher the one that lets it go.
  idiscovery* d_ = nullptr;
  mutable base::Mutex mu_;
  std::map<ydisc::AdId, std::shared_ptr<const AdInfo>> adMap_ GUARDED_BY(mu_);
  std::vector<std::string> dirAddrs_ GUARDED_BY(mu_);
  // Set at creation, cleared by shutdown.
  base::Mutex taskMu_;
  context::CancelFunc cancel_ GUARDED_BY(taskMu_);
  std::shared_ptr<::y42::rpc::Server> server_ GUARDED_BY(taskMu_);
  base::Task watcher_ GUARDED_BY(taskMu_);
};

// A call to a peer's directory dials the addresses its advertisement named
// in rounds of at most kMaxDirectoryDials at once, each round giving up
// after kDirectoryCallTimeout whatever the caller's context allows, and
// goes on to the next round until one reaches the directory: a stranger's
// directory that accepts calls and never answers holds no round for longer,
// and however many addresses an advertisement names, and however they sort,
// each is dialed, within a bounded time per address (the round's share).
// A machine names one endpoint per address it has (IPv6, container
// bridges, a VPN), and the one a scanner can reach may be any of them.
inline constexpr base::Duration kDirectoryCallTimeout = 5 * base::Second;
// Connection attempts of a call at once: each is a thread of the RPC
// client.
inline constexpr size_t kMaxDirectoryDials = 16;
// What a call tries of the addresses at most: as many as an advertisement
// may carry (validate.h), so that an advertiser's own list is tried whole
// while a list from elsewhere costs at most this many rounds' share.
inline constexpr size_t kMaxDirectoryAddresses = kMaxAddresses;
// What a call dials of the servers its addresses resolve to, at most: an
// address a directory advertises of itself names one server, while a name
// a mount table answers for may name any number.
inline constexpr size_t kMaxDirectoryServers = kMaxDirectoryAddresses;

// A peer's directory, at the addresses its advertisement carried.
//
// The addresses are tried each once, those on the host the advertisement
// was heard from first (where a transport knows it: the interface the
// scanner shares with the advertiser; hosts compared as IP addresses, not
// as text), then the rest in sorted order.
class dirClient {
 public:
  // heardFrom: the address of the host the advertisement was heard from
  // (AdInfo::HeardFrom), empty when unknown.
  explicit dirClient(std::vector<std::string> dirAddrs, const std::string& heardFrom = "");
  // Every round until one reaches the directory, or the caller's context
  // ends.
  base::Result<AdInfo> Lookup(const context::Ptr& ctx, const ydisc::AdId& id) const;
  base::Result<::y42::ydl::Bytes> GetAttachment(const context::Ptr& ctx, const ydisc::AdId& id,
                                                const std::string& name) const;
  // Round `round` alone (from 0), for a caller that takes turns between
  // rounds; *more tells whether it failed without reaching the directory
  // and a later round is left to try.
  base::Result<AdInfo> LookupRound(const context::Ptr& ctx, const ydisc::AdId& id, size_t round,
                                   bool* more) const;
  // The call option carrying the servers the addresses resolve to, in the
  // order they are tried, kMaxDirectoryServers at most. An address that
  // does not resolve is passed over (a stranger may name anything beside an
  // honest address); with none resolved, the first failure, or the
  // caller's context's error once it has ended. The endpoint names a
  // directory advertises resolve without the network and are resolved
  // first; the other names share kDirectoryCallTimeout (or what is left of
  // the caller's deadline, if sooner), each the time left over those left,
  // so that a name whose resolution hangs takes no other's time, and none
  // is asked once the time is spent or the caller has given up.
  base::Result<std::shared_ptr<::y42::options::Preresolved>> resolveDirAddrs(
      const context::Ptr& ctx) const;

 private:
  std::vector<std::string> dirAddrs_;
};

// The host an address names: an endpoint's address without its port
// ("h:1" names "h", "[::1]:1" names "[::1]"); another name as it is.
std::string directoryHost(const std::string& addr);

// Waits for the server's sorted endpoint names to differ from current and
// returns them; nullopt once ctx ends or the server is no longer active.
// *dirty is the change signal of the status current was read from, so that
// a change made before the wait begins is not missed; it is replaced by the
// signal of each status read here.
std::optional<std::vector<std::string>> nextEndpointNames(const context::Ptr& ctx,
                                                          const ::y42::rpc::Server& server,
                                                          const std::vector<std::string>& current,
                                                          base::SignalPtr* dirty);

}  // namespace x::ref::lib::discovery::internal

#endif  // X_REF_LIB_DISCOVERY_DIRECTORY_H_
