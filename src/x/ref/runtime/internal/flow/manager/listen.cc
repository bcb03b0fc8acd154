// Listening, published endpoints and roaming of the manager.
//
// Each listener has an accept loop; each accepted transport connection a
// handshake task, after which the connection is cached by routing id and
// its flows reach Accept. The endpoints a listener publishes are worked out
// from the address it is bound to: for an unspecified host, one per address
// of the host, recomputed by the network-change monitor when the host's
// network changes.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "base/go.h"
#include "base/select.h"
#include "base/timer.h"
#include "x/lib/netconfig/ip.h"
#include "x/lib/netconfig/netconfig.h"
#include "x/lib/netstate/netstate.h"
#include "x/ref/runtime/internal/flow/budget.h"
#include "x/ref/runtime/internal/flow/flow.h"
#include "x/ref/runtime/internal/flow/manager/conncache.h"
#include "x/ref/runtime/internal/flow/manager/errors.h"
#include "x/ref/runtime/internal/flow/manager/manager_internal.h"
#include "y42/flow/flow.h"
#include "y42/runtime.h"
#include "y42/security/names.h"
#include "y42/security/principal.h"

namespace x::ref::runtime::internal::flow::manager {

namespace context = ::y42::context;
namespace netconfig = ::x::lib::netconfig;
namespace netstate = ::x::lib::netstate;
namespace yflow = ::y42::flow;
namespace naming = ::y42::naming;
namespace security = ::y42::security;

namespace {

// The pause after a temporary accept failure.
constexpr base::Duration kAcceptRetryPause = 5 * base::Millisecond;

// The system's text for an errno as the socket layer's errors end with it
// ("too many open files").
std::string sysText(int e) {
  // strerror capitalizes its text, while the socket layer's errors do not, so a leading capital is
  // lowered: "Too many open files" becomes "too many open files". A second capital marks an
  // acronym, which is kept as it is.
  std::string s = std::strerror(e);
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// "[a b]" of the endpoints' texts.
std::string endpointTexts(const std::vector<naming::Endpoint>& eps) {
  std::string out = "[";
  for (size_t i = 0; i < eps.size(); ++i) out += (i ? " " : "") + eps[i].String();
  return out + "]";
}

// The ": " in front makes the system's text match only as a whole last part: "accept: connection
// reset by peer" matches ECONNRESET, but a longer phrase that merely ends in the same words does
// not.
bool endsWithSysText(const base::Error& err, int e) {
  std::string text = err.ToString();
  std::string want = ": " + sysText(e);
  return text.size() >= want.size() &&
         text.compare(text.size() - want.size(), want.size(), want) == 0;
}

}  // namespace

// Searches the whole text and not just its end, so the text for ENFILE, "too many open files in
// system", counts as well. Both shortages are answered by closing connections.
bool manager::isTooManyOpenFiles(const base::Error& err) {
  return err && err.ToString().find(sysText(EMFILE)) != std::string::npos;
}

// The transports report socket failures as text ending in the system's
// text for the error; these are the failures that pass by themselves.
bool manager::isTemporaryError(const base::Error& err) {
  if (!err) return false;
  // ENFILE needs its own entry although its text contains that of EMFILE, because this comparison
  // looks only at the end of the message.
  for (int e : {EINTR, EMFILE, ENFILE, ECONNRESET, ECONNABORTED, EAGAIN, ETIMEDOUT}) {
    if (endsWithSysText(err, e)) return true;
  }
  return false;
}

// An empty optional means that listening was stopped for good, while an empty map only means that
// no listener is open now. A manager without listen state cannot listen at all and counts as
// stopped.
bool manager::listeningStopped() const {
  if (ls_ == nullptr) return true;
  base::MutexLock l(&ls_->mu);
  return !ls_->listeners.has_value();
}

// Opens a listener, publishes its endpoints and starts its accept loop. The returned signal closes
// when that loop ends, whether from a failure or because listening stopped. A failed attempt is
// also kept in listenErrors under protocol and address, where Status reports it, except when the
// manager has no listen state or has already stopped.
base::Result<base::SignalPtr> manager::Listen(const context::Ptr& ctx, const std::string& protocol,
                                              const std::string& address) {
  if (ls_ == nullptr) return NewErrListeningWithNullRid(ctx);
  // The transport listens before the lock is taken: it may take time.
  base::Result<std::shared_ptr<yflow::Listener>> ln = listen(ctx, protocol, address);

  base::MutexLock l(&ls_->mu);
  // Listening may have stopped while the transport was opening its socket. Nothing would close
  // this listener later, since stopListening has already taken its list.
  if (!ls_->listeners.has_value()) {
    if (ln.ok()) (*ln)->Close().IgnoreError();
    return yflow::NewErrBadState(ctx, NewErrManagerClosed(ctx));
  }
  const ::y42::rpc::ListenAddr key{protocol, address};
  if (!ln.ok()) {
    ls_->listenErrors[key] = ln.error();
    ls_->fireDirtyLocked();
    return ::x::ref::runtime::internal::flow::MaybeWrapError(yflow::ErrNetwork, ctx, ln.error());
  }
  naming::Endpoint local;
  local.Protocol = protocol;
  local.Address = (*ln)->Addr().Address;
  local.RoutingID = rid_;
  local = local.WithBlessingNames(ls_->serverNames);

  base::Result<createdEndpoints> eps = createEndpoints(ctx, local);
  if (!eps.ok()) {
    // Neither kept nor accepted on.
    (*ln)->Close().IgnoreError();
    ls_->listenErrors[key] = eps.error();
    ls_->fireDirtyLocked();
    return ::x::ref::runtime::internal::flow::MaybeWrapError(yflow::ErrBadArg, ctx, eps.error());
  }
  (*ls_->listeners)[*ln] = endpointState{eps->eps, local, eps->roaming};

  // One monitor serves all roaming listeners, and a set stopRoaming shows that it was already
  // started. Calling stopRoaming cancels the monitor and waits for it, so it must not be called
  // with ls_->mu held: the monitor takes that lock to update endpoints.
  if (!ls_->stopRoaming && ls_->dhcpPublisher != nullptr && eps->roaming) {
    auto [mctx, cancel] = context::WithCancel(ctx);
    base::SignalPtr done = base::NewSignal();
    ++ls_->monitorsStarted;
    ls_->stopRoaming = [cancel = cancel, done] {
      cancel();
      done->Wait();
    };
    std::shared_ptr<manager> self = shared_from_this();
    base::Task t = base::Go("mgr-roaming",
                            [self, mctx = mctx, done] { self->monitorNetworkChanges(mctx, done); });
    if (!t.started()) {
      // The endpoints then stay as they are now.
      ctx->Errorf("endpoints will not follow network changes: %v", t.err().ToString());
      // No task will close done in this case, and stopRoaming would otherwise wait for it forever.
      done->Close();
    }
    t.Detach();
  }
  ls_->listenErrors[key] = base::Error();
  ls_->fireDirtyLocked();

  // Counted before the task starts and under the lock, so a stopListening that follows cannot pass
  // its Wait while this loop is still on its way. The failure branch below takes the count back.
  ls_->listenLoops.Add(1);
  base::SignalPtr acceptFailed = base::NewSignal();
  std::shared_ptr<manager> self = shared_from_this();
  base::Task t = base::Go(
      "mgr-accept", [self, ctx, ln = *ln, local, key, acceptFailed, budget = GetPeerBudget()] {
        self->lnAcceptLoop(ctx, ln, local, key, acceptFailed, budget);
      });
  if (!t.started()) {
    ls_->listeners->erase(*ln);
    (*ln)->Close().IgnoreError();
    ls_->listenErrors[key] = t.err();
    ls_->fireDirtyLocked();
    ls_->listenLoops.Done();
    return t.err();
  }
  t.Detach();
  return acceptFailed;
}

base::Result<std::shared_ptr<yflow::Listener>> manager::listen(const context::Ptr& ctx,
                                                               const std::string& protocol,
                                                               const std::string& address) {
  yflow::RegisteredProtocolEntry entry = yflow::RegisteredProtocol(protocol);
  if (entry.Protocol == nullptr) return NewErrUnknownProtocol(ctx, protocol);
  return entry.Protocol->Listen(ctx, protocol, address);
}

base::Result<manager::createdEndpoints> manager::createEndpoints(const context::Ptr& ctx,
                                                                 const naming::Endpoint& ep) {
  if (!ep.Protocol.starts_with("tcp") && !ep.Protocol.starts_with("ws")) {
    return createdEndpoints{{ep}, false};
  }
  std::string host, port;
  if (!netconfig::SplitHostPort(ep.Address, &host, &port)) {
    return base::Errorf("address %s: missing port in address", ep.Address);
  }
  ::y42::rpc::ListenSpec spec = ::y42::GetListenSpec(ctx);
  base::Result<netstate::PossibleResult> addrs =
      netstate::PossibleAddresses(ep.Protocol, host, spec.AddressChooser.get());
  if (!addrs.ok()) return addrs.error();
  createdEndpoints out;
  out.roaming = addrs->Unspecified;
  for (const netstate::AddressPtr& a : addrs->Addrs) {
    naming::Endpoint copy = ep;
    copy.Address = netconfig::JoinHostPort(a->String(), port);
    out.eps.push_back(std::move(copy));
  }
  return out;
}

// Needs ls_->mu held and listening not stopped, as it dereferences the listener map. The template
// is renamed along with the published endpoints, otherwise the next network change would rebuild
// them with the old names.
void manager::updateEndpointBlessingsLocked(const std::vector<std::string>& names) {
  for (auto& [ln, st] : *ls_->listeners) {
    st.tmplEndpoint = st.tmplEndpoint.WithBlessingNames(names);
    for (naming::Endpoint& ep : st.leps) ep = ep.WithBlessingNames(names);
  }
  ls_->fireDirtyLocked();
}

// Reads the default blessings and stores them with their names under one lock, in which existing
// listeners are renamed too. Listen reads serverNames under the same lock, so a listener added at
// the same time gets the new names one way or the other. Returns the store's change signal, or
// null without a principal.
base::SignalPtr manager::refreshServerBlessings() {
  std::shared_ptr<security::Principal> p = ::y42::GetPrincipal(ctx_);
  if (p == nullptr) return nullptr;
  auto [blessings, changed] = p->BlessingStore()->Default();
  std::vector<std::string> names = security::BlessingNames(*p, blessings);
  base::MutexLock l(&ls_->mu);
  ls_->serverBlessings = blessings;
  ls_->serverNames = names;
  ls_->blessingsChanged = changed;
  if (ls_->listeners.has_value()) updateEndpointBlessingsLocked(names);
  return changed;
}

// Accepts until a lasting failure or until listening stops. Temporary failures are retried after a
// pause, and when descriptors run out connections are closed to make room. Each accepted
// connection is entered as a handshake first and only then waits or gets a task, so the limits
// cover silent peers too. The budget was read when Listen was called and stays the same for the
// life of the loop.
void manager::lnAcceptLoop(const context::Ptr& ctx, std::shared_ptr<yflow::Listener> ln,
                           naming::Endpoint localEP, ::y42::rpc::ListenAddr errKey,
                           base::SignalPtr acceptFailed, PeerBudget budget) {
  for (;;) {
    base::Result<std::shared_ptr<yflow::Conn>> c = ln->Accept(ctx);
    // While descriptors stay short, the number to close doubles with each failed retry, 1, 2, 4
    // and so on up to kMaxKillCount. It starts again at 1 for the next connection.
    for (int killCount = 1; !c.ok() && isTemporaryError(c.error());
         killCount = std::min(2 * killCount, kMaxKillCount)) {
      if (isTooManyOpenFiles(c.error())) {
        // Connections still in their handshake go first, the oldest first;
        // established ones from the cache only for what is left.
        const int rest = killCount - giveUpOldestHandshakes(killCount);
        base::Error err = ls_->killConnections ? ls_->killConnections(ctx, rest)
                                               : cache_->KillConnections(ctx, rest);
        // Killing fails only once the cache is closed; the pause below
        // keeps the loop from spinning until its listener closes.
        if (err) ctx->VI(2)->Infof("failed to kill connections: %v", err.ToString());
      } else {
        killCount = 1;
      }
      base::NewTimer(kAcceptRetryPause, ls_->clock).C().Recv();
      c = ln->Accept(ctx);
    }
    if (!c.ok()) {
      base::MutexLock l(&ls_->mu);
      if (ls_->listeners.has_value()) {
        ctx->Errorf("ln.Accept on localEP %v failed: %v", localEP.String(), c.error().ToString());
      } else {
        ls_->listenErrors[errKey] = c.error();
        ls_->fireDirtyLocked();
      }
      break;
    }
    {
      base::MutexLock l(&ls_->mu);
      // The connection may have been accepted just as listening stopped, after stopListening had
      // collected what it closes, so it is closed here.
      if (!ls_->listeners.has_value()) {
        (*c)->Close().IgnoreError();
        break;
      }
    }
    handshakeWhenSpoken(startHandshake(ln.get(), *c, budget), *c, localEP);
  }
  // Closed before the count is given back, so a stopListening that waits for the loops returns
  // only after the signal has fired.
  acceptFailed->Close();
  {
    base::MutexLock l(&ls_->mu);
    if (ls_->listeners.has_value()) ls_->listeners->erase(ln);
    ls_->fireDirtyLocked();
  }
  ls_->listenLoops.Done();
}

// Enters the connection in the list of pending handshakes and returns its id. The list is in order
// of arrival, so the first match found is the oldest. At most one entry is evicted per newcomer,
// which keeps the counts level: with a limit of 2 per address, a third connection from one host
// pushes out that host's first and leaves two.
uint64_t manager::startHandshake(const yflow::Listener* ln, std::shared_ptr<yflow::Conn> c,
                                 const PeerBudget& budget) {
  std::string host;
  if (auto* ra = dynamic_cast<const RemoteAddrer*>(c.get())) {
    std::string port;
    // Without a usable remote address the host stays empty, and such connections are held only to
    // the limit per listener.
    if (!netconfig::SplitHostPort(ra->RemoteAddr(), &host, &port)) host.clear();
  }
  std::shared_ptr<yflow::Conn> evicted;
  uint64_t id;
  {
    base::MutexLock l(&ls_->mu);
    auto& hs = ls_->handshakes;
    int onListener = 0, fromHost = 0;
    auto oldestOfListener = hs.end(), oldestOfHost = hs.end();
    for (auto it = hs.begin(); it != hs.end(); ++it) {
      if (it->ln != ln) continue;
      if (onListener++ == 0) oldestOfListener = it;
      if (!host.empty() && it->host == host && fromHost++ == 0) oldestOfHost = it;
    }
    // The newcomer stays and the oldest goes: a peer that holds handshakes
    // open cannot keep others out, only turn its own over.
    auto victim = fromHost >= budget.HandshakesPerAddress      ? oldestOfHost
                  : onListener >= budget.HandshakesPerListener ? oldestOfListener
                                                               : hs.end();
    if (victim != hs.end()) {
      evicted = std::move(victim->c);
      hs.erase(victim);
    }
    id = ls_->nextHandshake++;
    hs.push_back({id, ln, std::move(host), std::move(c)});
  }
  // Its handshake fails on the closed transport and ends its task.
  if (evicted != nullptr) evicted->Close().IgnoreError();
  return id;
}

// Runs the handshake in a task of its own. It takes ls_->mu, so callers must not hold it. The task
// is counted under the lock that also shows listening is still on; stopListening clears that state
// under the same lock before it waits, so it cannot miss a task started here.
void manager::startHandshakeTask(uint64_t id, std::shared_ptr<yflow::Conn> c,
                                 naming::Endpoint localEP) {
  {
    base::MutexLock l(&ls_->mu);
    if (!ls_->listeners.has_value()) {
      ls_->handshakes.remove_if([id](const listenState::handshake& h) { return h.id == id; });
      c->Close().IgnoreError();
      return;
    }
    ls_->listenLoops.Add(1);
  }
  auto fh = std::make_shared<flowHandler>(weak_from_this(), base::NewSignal());
  std::shared_ptr<manager> self = shared_from_this();
  base::Task t = base::Go("mgr-handshake",
                          [self, c, localEP, fh, id] { self->acceptConn(c, localEP, fh, id); });
  if (!t.started()) {
    // Refused: the peer finds its connection closed, the listener goes on.
    endHandshake(id);
    c->Close().IgnoreError();
    ls_->listenLoops.Done();
  }
  t.Detach();
}

// Delays the handshake task until the peer has sent something, so that silent peers share one
// polling thread instead of holding one each. A connection that offers no descriptor to poll gets
// its task at once.
void manager::handshakeWhenSpoken(uint64_t id, std::shared_ptr<yflow::Conn> c,
                                  naming::Endpoint localEP) {
  auto* p = dynamic_cast<const Pollable*>(c.get());
  const int fd = p != nullptr ? p->PollFd() : -1;
  if (fd < 0) {
    startHandshakeTask(id, std::move(c), std::move(localEP));
    return;
  }
  base::MutexLock l(&ls_->mu);
  // Listening may have stopped between the accept loop's check and the entry made by
  // startHandshake. That entry then came too late for stopListening to clear, so it is removed
  // here.
  if (!ls_->listeners.has_value()) {
    ls_->handshakes.remove_if([id](const listenState::handshake& h) { return h.id == id; });
    c->Close().IgnoreError();
    return;
  }
  if (ls_->wakeFd < 0) ls_->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ls_->wakeFd < 0) {
    // No way to wait without a thread: this one speaks first or is refused.
    ls_->handshakes.remove_if([id](const listenState::handshake& h) { return h.id == id; });
    c->Close().IgnoreError();
    return;
  }
  ls_->waiting.push_back(
      listenState::silent{id, fd, std::move(c), std::move(localEP),
                          std::chrono::steady_clock::now() +
                              std::chrono::nanoseconds(kHandshakeTimeout.Nanoseconds())});
  // The flag changes only under ls_->mu, so there is at most one waiting task. If it cannot be
  // started, the last element of the list is the connection just added, and that is the one taken
  // back and closed.
  if (!ls_->waitingTaskRuns) {
    ls_->listenLoops.Add(1);
    std::shared_ptr<manager> self = shared_from_this();
    base::Task t = base::Go("mgr-waiting", [self] { self->waitForSilentPeers(); });
    if (!t.started()) {
      ls_->listenLoops.Done();
      listenState::silent s = std::move(ls_->waiting.back());
      ls_->waiting.pop_back();
      ls_->handshakes.remove_if([id](const listenState::handshake& h) { return h.id == id; });
      s.c->Close().IgnoreError();
      return;
    }
    t.Detach();
    ls_->waitingTaskRuns = true;
  }
  // A poll already under way knows only the descriptors it was given. Waking it makes the task
  // rebuild its set with the new connection and its deadline.
  const uint64_t one = 1;
  (void)!write(ls_->wakeFd, &one, sizeof one);
}

// Polls the connections whose peers have not spoken yet. Each round copies descriptors and
// deadlines under the lock, polls without it, then sorts the connections into spoken, expired and
// still waiting. Closing connections and starting handshake tasks happen after the lock is
// released, as startHandshakeTask takes it again.
void manager::waitForSilentPeers() {
  using clock = std::chrono::steady_clock;
  std::vector<pollfd> pfds;
  std::vector<uint64_t> ids;
  for (;;) {
    std::vector<listenState::silent> spoken, expired, stopped;
    clock::time_point next = clock::time_point::max();
    pfds.clear();
    ids.clear();
    {
      base::MutexLock l(&ls_->mu);
      if (!ls_->listeners.has_value()) {
        stopped = std::move(ls_->waiting);
        ls_->waiting.clear();
        ls_->waitingTaskRuns = false;
        for (const auto& s : stopped) {
          const uint64_t id = s.id;
          ls_->handshakes.remove_if([id](const listenState::handshake& h) { return h.id == id; });
        }
      } else {
        // The wake descriptor is entry 0, so ids[i - 1] belongs to pfds[i]. It is present whenever
        // listening is on, which is why an empty pfds below means stop.
        pfds.push_back({ls_->wakeFd, POLLIN, 0});
        for (const listenState::silent& s : ls_->waiting) {
          pfds.push_back({s.fd, POLLIN, 0});
          ids.push_back(s.id);
          next = std::min(next, s.deadline);
        }
      }
    }
    if (pfds.empty()) {
      for (const auto& s : stopped) s.c->Close().IgnoreError();
      break;
    }
    // Waits without limit when no connection has a deadline. Otherwise the time left is rounded
    // up: 0.4 ms becomes 1 ms, where rounding down to 0 would make the loop spin until the
    // deadline. A deadline already past gives 0, and one hour is the most waited at a time.
    int timeoutMs = -1;
    if (next != clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(next - clock::now()).count();
      timeoutMs = static_cast<int>(std::clamp<int64_t>(left, 0, 60 * 60 * 1000));
    }
    int n = poll(pfds.data(), pfds.size(), timeoutMs);
    if (n < 0 && errno != EINTR) n = 0;  // the deadlines below still apply
    if (pfds[0].revents != 0) {
      uint64_t drained;
      (void)!read(pfds[0].fd, &drained, sizeof drained);
    }
    std::set<uint64_t> ready;
    for (size_t i = 1; i < pfds.size(); ++i) {
      // Hang-ups and socket errors count as ready along with input. The handshake then meets the
      // failure and cleans up after it.
      if (pfds[i].revents != 0) ready.insert(ids[i - 1]);
    }
    const clock::time_point now = clock::now();
    {
      base::MutexLock l(&ls_->mu);
      // The lists may have changed during the poll, so connections are matched by id and not by
      // position. One added meanwhile is in neither ready nor expired and simply goes on waiting.
      std::set<uint64_t> counted;
      for (const listenState::handshake& h : ls_->handshakes) counted.insert(h.id);
      std::vector<listenState::silent> still;
      for (listenState::silent& s : ls_->waiting) {
        const uint64_t id = s.id;
        if (counted.count(id) == 0) continue;  // given up: closed by whoever gave it up
        // Tested before the deadline, so a peer whose data arrived in the last moment still gets
        // its handshake.
        if (ready.count(id) != 0) {
          spoken.push_back(std::move(s));
        } else if (s.deadline <= now) {
          ls_->handshakes.remove_if([id](const listenState::handshake& h) { return h.id == id; });
          expired.push_back(std::move(s));
        } else {
          still.push_back(std::move(s));
        }
      }
      ls_->waiting = std::move(still);
    }
    for (auto& s : expired) s.c->Close().IgnoreError();
    for (auto& s : spoken) startHandshakeTask(s.id, std::move(s.c), std::move(s.localEP));
  }
  ls_->listenLoops.Done();
}

// Closes up to n pending handshakes, oldest first, and returns how many there were to close, which
// may be fewer. The entries leave the list under the lock, which tells the waiting task to drop
// them as well.
int manager::giveUpOldestHandshakes(int n) {
  std::vector<std::shared_ptr<yflow::Conn>> closing;
  {
    base::MutexLock l(&ls_->mu);
    auto& hs = ls_->handshakes;
    while (static_cast<int>(closing.size()) < n && !hs.empty()) {
      closing.push_back(std::move(hs.front().c));
      hs.pop_front();
    }
  }
  for (const auto& c : closing) c->Close().IgnoreError();
  return static_cast<int>(closing.size());
}

void manager::endHandshake(uint64_t id) {
  base::MutexLock l(&ls_->mu);
  std::erase_if(ls_->handshakes, [id](const listenState::handshake& h) { return h.id == id; });
}

// Body of a handshake task: performs the handshake on c and puts the resulting connection in the
// cache. It gives back the count taken in startHandshakeTask on every path.
void manager::acceptConn(std::shared_ptr<yflow::Conn> c, naming::Endpoint localEP,
                         std::shared_ptr<flowHandler> fh, uint64_t id) {
  base::Result<std::shared_ptr<conn::Conn>> accepted =
      conn::Conn::NewAccepted(ctx_, ls_->serverAuthorizedPeers, c, localEP, kSupportedVersions,
                              kHandshakeTimeout, acceptChannelTimeout_, fh);
  // Done as soon as the handshake has ended, well or not. An entry left in the list could be
  // chosen for eviction later, which would close an established connection.
  endHandshake(id);
  if (!accepted.ok()) {
    int64_t suppressed = 0;
    // Peers can cause these lines at will, so they are rate limited; the next line let through is
    // preceded by the number held back.
    if (ls_->peerLogs.allow(base::Now(), &suppressed)) {
      if (suppressed > 0) ctx_->Errorf("%d lines about failed peers suppressed", suppressed);
      ctx_->Errorf("failed to accept flow.Conn on localEP %v failed: %v", localEP.String(),
                   accepted.error().ToString());
    }
    c->Close().IgnoreError();
  } else if (base::Error err = cache_->InsertWithRoutingID(NewCachedConn(*accepted), false)) {
    ctx_->Errorf("failed to cache conn %v: %v", (*accepted)->DebugString(), err.ToString());
    (*accepted)->Close(ctx_, err);
  }
  // Closed on failure too, so that nothing waiting for the connection to be cached is left
  // hanging.
  fh->cached()->Close();
  ls_->listenLoops.Done();
}

void manager::monitorNetworkChanges(const context::Ptr& ctx, base::SignalPtr done) {
  for (;;) {
    base::Result<base::SignalPtr> changed = netconfig::NotifyChange();
    if (!changed.ok()) {
      ctx->Errorf(
          "endpoints will not be updated if the network configuration changes, failed to monitor "
          "network changes: %v",
          changed.error().ToString());
      break;
    }
    bool stop = false;
    base::Select().OnSignal(context::Done(ctx), [&] { stop = true; }).OnSignal(*changed).Run();
    if (stop) break;
    // The cached host addresses are dropped first, otherwise the endpoints would be rebuilt from
    // the state before the change.
    netstate::InvalidateCache();
    updateRoamingEndpoints(ctx);
  }
  // Reached on every way out of the loop, since stopRoaming waits for this signal.
  done->Close();
}

void manager::updateRoamingEndpoints(const context::Ptr& ctx) {
  ctx->Infof(
      "Network configuration may have changed, adjusting the addresses to listen on (routing id: "
      "%v)",
      rid_.String());
  base::MutexLock l(&ls_->mu);
  if (!ls_->listeners.has_value()) return;
  // Covers the whole pass: one listener that differs is enough, and dirty fires once at the end.
  // With [a b] published and [a c] computed the sizes agree, but b is missing from the new set, so
  // that is a change. A listener whose endpoints cannot be computed keeps its old ones.
  bool changed = false;
  for (auto& [ln, st] : *ls_->listeners) {
    if (!st.roaming) continue;
    base::Result<createdEndpoints> eps = createEndpoints(ctx, st.tmplEndpoint);
    if (!eps.ok()) {
      ctx->Infof("Unable to update roaming endpoints for template %v: %v", st.tmplEndpoint.String(),
                 eps.error().ToString());
      continue;
    }
    if (eps->eps.size() != st.leps.size()) changed = true;
    if (!changed) {
      std::set<std::string> now;
      for (const naming::Endpoint& ep : eps->eps) now.insert(ep.String());
      for (const naming::Endpoint& ep : st.leps) {
        if (!now.contains(ep.String())) changed = true;
      }
    }
    if (changed) {
      ctx->Infof("Changing from %v to %v", endpointTexts(st.leps), endpointTexts(eps->eps));
    }
    st.leps = std::move(eps->eps);
  }
  if (changed) ls_->fireDirtyLocked();
}

// Ends listening and waits for the accept loops, handshake tasks and waiting task. State is taken
// out under the lock and closed outside it, because the tasks being waited for need that lock to
// finish. Calling it again finds nothing left to close.
void manager::stopListening() {
  if (ls_ == nullptr) return;
  cacheTicker_.Stop();
  std::map<std::shared_ptr<yflow::Listener>, endpointState> listeners;
  std::function<void()> stopRoaming;
  std::vector<std::shared_ptr<yflow::Conn>> handshakes;
  {
    base::MutexLock l(&ls_->mu);
    if (ls_->listeners.has_value()) listeners = std::move(*ls_->listeners);
    ls_->listeners.reset();
    // Handshakes in progress are given up, so that stopping waits for
    // their tasks to end without waiting for their peers.
    for (listenState::handshake& h : ls_->handshakes) handshakes.push_back(std::move(h.c));
    ls_->handshakes.clear();
    // Wakes whoever watches the last status. Later calls to Status return a null Dirty, as no
    // further changes are announced.
    if (ls_->dirty != nullptr) ls_->dirty->Close();
    ls_->dirty = nullptr;
    stopRoaming = std::move(ls_->stopRoaming);
    ls_->stopRoaming = nullptr;
    for (auto& [key, f] : ls_->proxyFlows) f->Close().IgnoreError();
  }
  // Must run without ls_->mu: the monitor may be about to take it in updateRoamingEndpoints, and
  // waiting for it with the lock held would deadlock.
  if (stopRoaming) stopRoaming();
  for (auto& [ln, st] : listeners) ln->Close().IgnoreError();
  for (const auto& c : handshakes) c->Close().IgnoreError();
  {
    // The waiting task sees that listening stopped.
    base::MutexLock l(&ls_->mu);
    const uint64_t one = 1;
    if (ls_->wakeFd >= 0) (void)!write(ls_->wakeFd, &one, sizeof one);
  }
  ls_->listenLoops.Wait();
}

void manager::StopListening(const context::Ptr& ctx) {
  if (ls_ == nullptr) return;
  // Comes first because it waits for the handshake tasks: none of them can add a connection to the
  // cache after lame duck mode has begun.
  stopListening();
  cache_->EnterLameDuckMode(ctx);
  ls_->q.Close();
}

// Takes a snapshot, with proxy endpoints ahead of the listeners' own. Dirty is read under the same
// lock as the lists, so no change can fall between the snapshot and the signal that announces it.
// A manager without listen state gets an empty status, without even the bidi endpoint.
yflow::ListenStatus manager::Status() const {
  yflow::ListenStatus status;
  if (ls_ == nullptr) return status;
  {
    base::MutexLock l(&ls_->mu);
    status.Endpoints = ls_->proxyEndpoints;
    if (ls_->listeners.has_value()) {
      for (const auto& [ln, st] : *ls_->listeners) {
        status.Endpoints.insert(status.Endpoints.end(), st.leps.begin(), st.leps.end());
      }
    }
    status.ProxyErrors = ls_->proxyErrors;
    status.ListenErrors = ls_->listenErrors;
    status.Dirty = ls_->dirty;
  }
  if (status.Endpoints.empty()) {
    // Reached only over a connection a dialer already has to this routing id.
    naming::Endpoint ep;
    ep.Protocol = "bidi";
    ep.RoutingID = rid_;
    status.Endpoints.push_back(std::move(ep));
  }
  return status;
}

}  // namespace x::ref::runtime::internal::flow::manager
