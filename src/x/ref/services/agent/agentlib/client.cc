/*
 * Implements a principal whose operations are carried out by an agent process at the other end of
 * a unix socket. Construction dials the agent, then fetches its public key and probes for cache
 * times under a time limit, and the usual entry points wrap the result in caches. The forwarding
 * client and the store and roots objects it hands out share one ipcCaller, which holds the
 * connection and sends their calls. The agent can call back on that same connection to close it or
 * to flush the caches. Where an interface has no room for an error, the failure is logged instead.
 */
#include "x/ref/services/agent/agentlib/client.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "base/mutex.h"
#include "base/timer.h"
#include "x/lib/ylog/ylog.h"
#include "x/ref/services/agent/internal/cache/cache.h"
#include "x/ref/services/agent/internal/ipc/ipc.h"
#include "y42/context/context.h"
#include "y42/ydl/native.h"

namespace x::ref::services::agent::agentlib {

namespace security = ::y42::security;
namespace ipc = ::x::ref::services::agent::internal::ipc;
namespace cache = ::x::ref::services::agent::internal::cache;
namespace ylog = ::x::lib::ylog;
using security::BlessingPattern;
using security::Blessings;

namespace {

using Bytes = std::vector<uint8_t>;

// The agent's methods take keys and messages as byte lists, not as strings, so such arguments are
// converted before they are sent.
Bytes toBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The connection to the agent, and the object served back to it.
class ipcCaller {
 public:
  // The connection comes later: conn_ stays null until setConn, which must run before the first
  // call.
  ipcCaller(std::shared_ptr<ipc::IPC> endpoint, std::string socketPath)
      : endpoint_(std::move(endpoint)), socketPath_(std::move(socketPath)) {}
  // Runs when the last shared owner lets go. Clients, stores and roots each own the caller, so a
  // store that is still held keeps the endpoint from being closed here after its client is gone.
  ~ipcCaller() { endpoint_->Close(); }

  const std::string& socketPath() const { return socketPath_; }

  // The lock is needed even during construction, since the methods served to the agent may already
  // run on the new connection and read conn_.
  void setConn(std::shared_ptr<ipc::IPCConn> conn) EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    conn_ = std::move(conn);
  }
  // Set once the caches exist. Until then, and for good on an uncached principal, flush_ is empty
  // and a flush request does nothing.
  void setFlush(std::function<void()> flush) EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    flush_ = std::move(flush);
  }

  // Sends one call and waits for its answer, which fills results in the order given. conn()
  // releases the lock before the call starts, so several threads can have calls waiting at once
  // and Close can still get in to end them.
  base::Error call(std::string_view method, std::vector<ipc::ValueReader> results,
                   std::vector<ipc::ValueWriter> args) const {
    return conn()->Call(method, std::move(args), std::move(results));
  }

  // The agent's text, or the logged failure's.
  std::string debugString(std::string_view method) const {
    std::string text;
    // A base::Error tests true when it holds an error, so the branch is the failure path, here and
    // in the calls below.
    if (base::Error err = call(method, {ipc::Into(&text)}, {})) {
      text = base::Sprintf("error calling %s: %v", method, err);
      ylog::Infof("%s", text);
    }
    return text;
  }

  // Does nothing before a connection is set. The pointer is kept after closing, so later calls
  // reach the closed connection and fail there with an error instead of meeting a null pointer.
  base::Error Close() {
    if (auto c = conn()) c->Close();
    return base::Error();
  }

  // Closes the connection once d has passed, unless the timer is stopped
  // first.
  base::Timer closeAfter(base::Duration d) const {
    // The connection is looked up now, so setConn must come first. The timer holds it weakly: a
    // pending timer does not keep the connection alive, and one that fires after it is gone does
    // nothing.
    return base::AfterFunc(d, [c = std::weak_ptr<ipc::IPCConn>(conn())] {
      if (auto conn = c.lock()) conn->Close();
    });
  }

  // What the agent may call: "Close" and "FlushAllCaches".
  static std::vector<ipc::Method> methods(const std::weak_ptr<ipcCaller>& self) {
    // The handlers hold the caller weakly. The caller owns the endpoint and the endpoint holds
    // these handlers, so a shared pointer here would form a cycle and the destructor would not
    // run.
    return {
        ipc::MakeMethod<>("Close",
                          [self] {
                            // This closes the connection that the request came in on, so the agent
                            // may see the stream end instead of the reply.
                            if (auto c = self.lock()) c->Close().IgnoreError();
                            return ipc::Reply{};
                          }),
        ipc::MakeMethod<>("FlushAllCaches",
                          [self] {
                            if (auto c = self.lock()) {
                              std::function<void()> flush;
                              {
                                // Only the copy is made under the lock. The flush itself runs
                                // unlocked, because it is outside code that may take time or come
                                // back to this caller, whose accessors lock mu_.
                                base::MutexLock l(&c->mu_);
                                flush = c->flush_;
                              }
                              if (flush) flush();
                            }
                            return ipc::Reply{};
                          }),
    };
  }

 private:
  // Returns a shared copy, which keeps the connection object alive for a call after the lock is
  // released.
  std::shared_ptr<ipc::IPCConn> conn() const EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    return conn_;
  }

  const std::shared_ptr<ipc::IPC> endpoint_;
  const std::string socketPath_;
  // Guards the two members that are filled in after construction; the ones above are const and
  // need no lock.
  mutable base::Mutex mu_;
  std::shared_ptr<ipc::IPCConn> conn_ GUARDED_BY(mu_);
  std::function<void()> flush_ GUARDED_BY(mu_);
};

using CallerPtr = std::shared_ptr<ipcCaller>;

// Holds no blessings itself, only the shared caller, the key and the cache-time flag. The client
// can therefore make a new one on each request, and all of them act on the same store in the
// agent.
class blessingStore final : public security::BlessingStore {
 public:
  blessingStore(CallerPtr caller, security::PublicKeyPtr key, bool noCacheTimes)
      : caller_(std::move(caller)), key_(std::move(key)), noCacheTimes_(noCacheTimes) {}

  void CacheDischarge(const security::Discharge& discharge, const security::Caveat& caveat,
                      const security::DischargeImpetus& impetus) override {
    // The result list is empty because no value comes back. The interface returns nothing either,
    // so whoever cached the discharge is not told of a failure.
    if (base::Error err =
            caller_->call("BlessingStoreCacheDischarge", {},
                          {ipc::Arg(discharge), ipc::Arg(caveat), ipc::Arg(impetus)})) {
      ylog::Infof("error calling BlessingStoreCacheDischarge: %v", err);
    }
  }
  void ClearDischarges(const std::vector<security::Discharge>& discharges) override {
    if (base::Error err =
            caller_->call("BlessingStoreClearDischarges", {}, {ipc::Arg(discharges)})) {
      ylog::Infof("error calling BlessingStoreClearDischarges: %v", err);
    }
  }
  std::string DebugString() const override {
    return caller_->debugString("BlessingStoreDebugString");
  }
  // Named by the agent's socket: no call is made.
  std::string String() const override { return base::Sprintf("agent[%s]", caller_->socketPath()); }
  std::pair<Blessings, base::SignalPtr> Default() const override {
    Blessings b;
    if (base::Error err = caller_->call("BlessingStoreDefault", {ipc::Into(&b)}, {})) {
      ylog::Infof("error calling BlessingStoreDefault: %v", err);
      // Makes a failure yield zero blessings, whatever the call left in b.
      b = Blessings();
    }
    // Already fired: a waiter for a change reads the default again at once.
    return {b, base::ClosedSignal()};
  }
  // The probe made at construction decides which method is used. With noCacheTimes_ the agent
  // sends the discharge alone, and the zero time is returned beside it. A failure is logged, and
  // both values go back as the call left them.
  std::pair<security::Discharge, base::Time> Discharge(
      const security::Caveat& caveat, const security::DischargeImpetus& impetus) const override {
    security::Discharge d;
    base::Time cached;
    base::Error err;
    if (noCacheTimes_) {
      err = caller_->call("BlessingStoreDischarge", {ipc::Into(&d)},
                          {ipc::Arg(caveat), ipc::Arg(impetus)});
    } else {
      err = caller_->call("BlessingStoreDischarge2", {ipc::Into(&d), ipc::Into(&cached)},
                          {ipc::Arg(caveat), ipc::Arg(impetus)});
    }
    // Both forms are logged under this one name.
    if (err) ylog::Infof("error calling BlessingStoreDischarge: %v", err);
    return {d, cached};
  }
  // A caller that gets empty blessings cannot tell from them whether the call failed; only the log
  // says so.
  Blessings ForPeer(const std::vector<std::string>& peerBlessings) const override {
    Blessings b;
    if (base::Error err =
            caller_->call("BlessingStoreForPeer", {ipc::Into(&b)}, {ipc::Arg(peerBlessings)})) {
      ylog::Infof("error calling BlessingStoreForPeer: %v", err);
    }
    return b;
  }
  std::map<BlessingPattern, Blessings> PeerBlessings() const override {
    std::map<BlessingPattern, Blessings> m;
    if (base::Error err = caller_->call("BlessingStorePeerBlessings", {ipc::Into(&m)}, {})) {
      ylog::Infof("error calling BlessingStorePeerBlessings: %v", err);
      // A fresh map is returned rather than m, so nothing partly read gets out.
      return {};
    }
    return m;
  }
  // Answered from the key fetched at construction, without a call.
  security::PublicKeyPtr PublicKey() const override { return key_; }
  // This and SetDefault can return an error, so unlike the reads above they hand it to the caller
  // and log nothing.
  base::Result<Blessings> Set(const Blessings& blessings,
                              const BlessingPattern& forPeers) override {
    Blessings prev;
    if (base::Error err = caller_->call("BlessingStoreSet", {ipc::Into(&prev)},
                                        {ipc::Arg(blessings), ipc::Arg(forPeers)})) {
      return err;
    }
    return prev;
  }
  base::Error SetDefault(const Blessings& blessings) override {
    return caller_->call("BlessingStoreSetDefault", {}, {ipc::Arg(blessings)});
  }

 private:
  const CallerPtr caller_;
  const security::PublicKeyPtr key_;
  const bool noCacheTimes_;
};

// Like the store, this keeps no roots of its own and can be made anew at will. Keys cross the
// connection as bytes, and Dump turns them back into key objects.
class blessingRoots final : public security::BlessingRoots {
 public:
  explicit blessingRoots(CallerPtr caller) : caller_(std::move(caller)) {}

  base::Error Add(std::string_view root, const BlessingPattern& pattern) override {
    return caller_->call("BlessingRootsAdd", {}, {ipc::Arg(toBytes(root)), ipc::Arg(pattern)});
  }
  std::string DebugString() const override {
    return caller_->debugString("BlessingRootsDebugString");
  }
  std::map<BlessingPattern, std::vector<security::PublicKeyPtr>> Dump() const override {
    std::map<BlessingPattern, std::vector<Bytes>> wire;
    if (base::Error err = caller_->call("BlessingRootsDump", {ipc::Into(&wire)}, {})) {
      ylog::Infof("error calling BlessingRootsDump: %v", err);
      // To the caller, an agent that refuses to dump looks like one without roots.
      return {};
    }
    std::map<BlessingPattern, std::vector<security::PublicKeyPtr>> out;
    for (const auto& [pattern, keys] : wire) {
      for (const Bytes& der : keys) {
        std::string_view d(reinterpret_cast<const char*>(der.data()), der.size());
        base::Result<security::PublicKeyPtr> key = security::UnmarshalPublicKey(d);
        // A key that does not parse is logged and left out, and the rest still counts. If "alice"
        // has one good and one bad key and "broken" has one bad key, the result is the single
        // entry "alice" with one key, because out[pattern] is created only for a key that parsed.
        if (!key.ok()) {
          ylog::Infof("security.UnmarshalPublicKey(%v) returned error: %v", der, key.error());
          continue;
        }
        out[pattern].push_back(std::move(*key));
      }
    }
    return out;
  }
  // An empty error means recognized. A failed call comes back as an error too, so a lost
  // connection reads as not recognized.
  base::Error Recognized(std::string_view root, std::string_view blessing) const override {
    return caller_->call("BlessingRootsRecognized", {},
                         {ipc::Arg(toBytes(root)), ipc::Arg(std::string(blessing))});
  }

 private:
  const CallerPtr caller_;
};

// Keeps only the public key and the shared caller, and leaves to the agent whatever needs the
// private key. Its members do not change after construction.
class client final : public agent::Principal {
 public:
  client(CallerPtr caller, security::PublicKeyPtr key, bool noCacheTimes)
      : caller_(std::move(caller)), key_(std::move(key)), noCacheTimes_(noCacheTimes) {}

  base::Result<Blessings> Bless(const security::PublicKeyPtr& key, const Blessings& with,
                                std::string_view extension, const security::Caveat& caveat,
                                const std::vector<security::Caveat>& additional) const override {
    // The key is dereferenced below to marshal it, so a null one is turned away before a call is
    // made.
    if (key == nullptr) return base::NewError("agent: no public key to bless");
    Blessings b;
    base::Error err =
        caller_->call("Bless", {ipc::Into(&b)},
                      {ipc::Arg(toBytes(key->MarshalBinary())), ipc::Arg(with),
                       ipc::Arg(std::string(extension)), ipc::Arg(caveat), ipc::Arg(additional)});
    if (err) return err;
    return b;
  }
  base::Result<Blessings> BlessSelf(std::string_view name,
                                    const std::vector<security::Caveat>& caveats) const override {
    Blessings b;
    if (base::Error err = caller_->call("BlessSelf", {ipc::Into(&b)},
                                        {ipc::Arg(std::string(name)), ipc::Arg(caveats)})) {
      return err;
    }
    return b;
  }
  std::shared_ptr<security::BlessingStore> BlessingStore() const override {
    return std::make_shared<blessingStore>(caller_, key_, noCacheTimes_);
  }
  base::Result<security::Discharge> MintDischarge(
      const security::Caveat& forCaveat, const security::Caveat& caveatOnDischarge,
      const std::vector<security::Caveat>& additional) const override {
    security::Discharge d;
    if (base::Error err = caller_->call(
            "MintDischarge", {ipc::Into(&d)},
            {ipc::Arg(forCaveat), ipc::Arg(caveatOnDischarge), ipc::Arg(additional)})) {
      return err;
    }
    return d;
  }
  security::PublicKeyPtr PublicKey() const override { return key_; }
  std::shared_ptr<security::BlessingRoots> Roots() const override {
    return std::make_shared<blessingRoots>(caller_);
  }
  // The message is sent whole; no digest is computed on this side.
  base::Result<security::Signature> Sign(std::string_view message) const override {
    security::Signature sig;
    if (base::Error err = caller_->call("Sign", {ipc::Into(&sig)}, {ipc::Arg(toBytes(message))})) {
      return err;
    }
    return sig;
  }
  // Closes the connection for everything that shares the caller, so calls from stores and roots
  // handed out earlier fail from then on as well.
  base::Error Close() override { return caller_->Close(); }

 private:
  const CallerPtr caller_;
  const security::PublicKeyPtr key_;
  const bool noCacheTimes_;
};

// The key and the cache-time probe over a new connection.
base::Result<std::shared_ptr<client>> fetchClient(const CallerPtr& caller) {
  Bytes der;
  // Without a key there is no principal, so a failure here ends construction before the probe is
  // sent.
  if (base::Error err = caller->call("PublicKey", {ipc::Into(&der)}, {})) return err;
  base::Result<security::PublicKeyPtr> key = security::UnmarshalPublicKey(
      std::string_view(reinterpret_cast<const char*>(der.data()), der.size()));
  if (!key.ok()) return key.error();

  // Older agents have no cache times; they answer "unknown method".
  security::Discharge d;
  base::Time t;
  // Only whether the probe fails matters; its values are thrown away. Any error sets the flag, not
  // just an unknown method. If the deadline closes the connection during the probe, a client is
  // still returned, and it is withinLimit that turns this into a failure.
  bool noCacheTimes = static_cast<bool>(
      caller->call("BlessingStoreDischarge2", {ipc::Into(&d), ipc::Into(&t)},
                   {ipc::Arg(security::Caveat()), ipc::Arg(security::DischargeImpetus())}));
  return std::make_shared<client>(caller, std::move(*key), noCacheTimes);
}

// A connection to the agent at socketPath, with the caller's methods served
// back on it.
base::Result<CallerPtr> dial(std::string_view socketPath, base::Duration timeout) {
  std::shared_ptr<ipc::IPC> endpoint = ipc::IPC::New();
  auto caller = std::make_shared<ipcCaller>(endpoint, std::string(socketPath));
  // A fresh endpoint has no methods to clash with.
  endpoint->Serve(ipcCaller::methods(caller)).IgnoreError();
  // The methods are already served, so the agent can call back as soon as the connection is up. A
  // callback that arrives before setConn finds no connection and no flush, and succeeds without
  // doing anything.
  base::Result<std::shared_ptr<ipc::IPCConn>> conn = endpoint->Connect(socketPath, timeout);
  // The caller has no other owner yet, so returning here destroys it and closes the endpoint.
  if (!conn.ok()) return conn.error();
  caller->setConn(*conn);
  return caller;
}

// Runs build, which waits for the agent's answers on caller's new connection.
// Those calls have no time-out, so an agent that accepts and never answers
// would hold construction for ever: once limit has passed the connection is
// closed, which ends the call waiting, and construction fails with the
// deadline's error. A construction that fails lets go of its connection.
template <typename F>
auto withinLimit(const CallerPtr& caller, base::Duration limit, F build) -> decltype(build()) {
  // The clock starts after dial, so time spent waiting for the socket does not count against
  // limit.
  base::Timer deadline = caller->closeAfter(limit);
  auto built = build();
  base::Error err;
  // Stop returns false once the timer has fired, and then the deadline's error wins whatever built
  // holds. With a limit of 200 ms and an agent silent after the handshake, the timer closes the
  // connection, the waiting "PublicKey" call fails, and DeadlineExceeded replaces that failure. A
  // build that came out fine on a connection closed under it is caught as well.
  if (!deadline.Stop()) {
    err = ::y42::context::DeadlineExceeded();
  } else if (!built.ok()) {
    err = built.error();
  }
  if (err) {
    // Closing now lets the agent see the end at once, without waiting for the last owner of the
    // caller to let go.
    caller->Close().IgnoreError();
    return err;
  }
  return built;
}

}  // namespace

namespace internal {

// No flush is installed on this path, so the agent's "FlushAllCaches" succeeds without effect.
base::Result<std::shared_ptr<agent::Principal>> newUncachedPrincipalX(std::string_view socketPath,
                                                                      base::Duration timeout) {
  base::Result<CallerPtr> caller = dial(socketPath, timeout);
  if (!caller.ok()) return caller.error();
  base::Result<std::shared_ptr<client>> c =
      withinLimit(*caller, kConstructionLimit, [&] { return fetchClient(*caller); });
  if (!c.ok()) return c.error();
  return std::shared_ptr<agent::Principal>(std::move(*c));
}

base::Result<std::shared_ptr<agent::Principal>> newAgentPrincipal(std::string_view socketPath,
                                                                  base::Duration timeout,
                                                                  base::Duration limit) {
  base::Result<CallerPtr> caller = dial(socketPath, timeout);
  if (!caller.ok()) return caller.error();
  // The caches are built inside the limit too, because filling them calls the agent and that call
  // has no time-out of its own.
  base::Result<cache::CachedPrincipal> cached =
      withinLimit(*caller, limit, [&]() -> base::Result<cache::CachedPrincipal> {
        base::Result<std::shared_ptr<client>> c = fetchClient(*caller);
        if (!c.ok()) return c.error();
        // The caches fetch the roots from the agent now.
        return cache::NewCachedPrincipalX(std::move(*c));
      });
  if (!cached.ok()) return cached.error();
  (*caller)->setFlush(cached->flush);
  // The flush function stays behind with the caller, where the agent's request finds it.
  return cached->principal;
}

}  // namespace internal

base::Result<std::shared_ptr<agent::Principal>> NewAgentPrincipalX(std::string_view socketPath) {
  return NewAgentPrincipal(socketPath, base::Duration::FromChrono(std::chrono::seconds(10)));
}

base::Result<std::shared_ptr<agent::Principal>> NewAgentPrincipal(std::string_view socketPath,
                                                                  base::Duration timeout) {
  // The two limits add up: timeout covers the wait for the socket and kConstructionLimit the
  // answers after it, so with the default of 10 seconds a failure can take about 10 seconds plus
  // that limit.
  return internal::newAgentPrincipal(socketPath, timeout, kConstructionLimit);
}

}  // namespace x::ref::services::agent::agentlib
