// The change notifier behind NotifyChange, with its clock and socket opener
// injectable so that tests can drive the 3-second window with a fake clock
// and feed the watcher their own bytes. The process-wide instance uses the
// system clock and the routing socket, and lives as long as the process.
#ifndef X_LIB_NETCONFIG_NOTIFIER_H_
#define X_LIB_NETCONFIG_NOTIFIER_H_

#include <functional>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/go.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/thread_annotations.h"
#include "base/timer.h"
#include "x/lib/netconfig/ip.h"

namespace x::lib::netconfig::internal {

// How long after the first event of a burst the change signal closes.
inline constexpr base::Duration kChangeWindow = 3 * base::Second;

// Opens the socket the watcher reads (a datagram socket: one receive is one
// batch of netlink messages); an error is what NotifyChange then reports.
using SocketOpener = std::function<base::Result<int>()>;

// Opens and binds the netlink routing socket to the link, address and
// route groups.
base::Result<int> OpenRoutingSocket();

// The watcher's memory of the addresses announced since the last other
// event: a repeated RTM_NEWADDR is no event and drops the rest of its batch.
// Used by the watcher task only.
class AddrTracker {
 public:
  // Handles one received batch; calls ding once per event. False when the
  // batch did not split into messages (logged).
  bool HandleBatch(std::string_view batch, const std::function<void()>& ding);

 private:
  std::vector<IP> newAddrs_;
};

class Notifier {
 public:
  // clock may be null (the system clock).
  Notifier(base::Clock* clock, SocketOpener opener);
  // Stops the watcher (shutting its socket down) and the pending timer.
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // NotifyChange: the current signal, opening the socket on the first call.
  base::Result<base::SignalPtr> add() EXCLUDES(mu_);
  // An event: arms the window's timer unless one is armed.
  void ding() EXCLUDES(mu_);

 private:
  void initLocked() REQUIRES(mu_);
  void resetChan() EXCLUDES(mu_);
  void watcher(int fd);

  base::Clock* const clock_;
  const SocketOpener opener_;

  base::Mutex mu_;
  base::SignalPtr ch_ GUARDED_BY(mu_);
  base::Timer timer_ GUARDED_BY(mu_);
  bool armed_ GUARDED_BY(mu_) = false;
  base::Error initErr_ GUARDED_BY(mu_);
  bool inited_ GUARDED_BY(mu_) = false;
  int fd_ GUARDED_BY(mu_) = -1;
  base::Task task_ GUARDED_BY(mu_);
};

}  // namespace x::lib::netconfig::internal

#endif  // X_LIB_NETCONFIG_NOTIFIER_H_
