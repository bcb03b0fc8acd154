/*
 * Turns the kernel's netlink traffic into one change signal and reads routes on request. The first
 * add opens the socket and starts the watcher, which hands each received batch to the tracker; the
 * events found there call ding, which arms a timer, and resetChan swaps the signal when it fires.
 * Callers, the watcher and the timer callback share the notifier's state under mu_. GetIPRoutes
 * stays apart from all this and takes its own dump.
 */
#include "x/lib/netconfig/netconfig.h"

#include <errno.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "base/fmt.h"
#include "x/lib/netconfig/notifier.h"
#include "x/lib/netconfig/rtnetlink.h"
#include "x/lib/ylog/ylog.h"

namespace x::lib::netconfig {

namespace internal {

namespace {

// The link, address and route groups of both families.
constexpr uint32_t kGroups = 0x773;

}  // namespace

base::Result<int> OpenRoutingSocket() {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) {
    return base::Errorf("socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE) failed: %v",
                        std::strerror(errno));
  }
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = kGroups;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    close(fd);
    return base::Errorf("bind(%d, {AF_NETLINK, 0x%x}) failed: %v", fd, kGroups, std::strerror(e));
  }
  return fd;
}

// An address message is tried first, then a link message; what parses as neither leaves the memory
// as it is. With an empty memory and new addresses a, b, a in one batch, ding runs twice and the
// third message ends the batch, still with true.
bool AddrTracker::HandleBatch(std::string_view batch, const std::function<void()>& ding) {
  base::Result<std::vector<NetlinkMessage>> msgs = ParseNetlinkMessages(batch);
  if (!msgs.ok()) {
    x::lib::ylog::Infof("ParseNetlinkMessage failed: %s", msgs.error());
    return false;
  }
  for (const NetlinkMessage& m : *msgs) {
    if (base::Result<rtAddressMessage> a = parsertAddressMessage(m); a.ok()) {
      if (a->name == "RTM_NEWADDR") {
        IP addr = a->Address();
        for (const IP& seen : newAddrs_) {
          // An address announced again: the rest of the batch says nothing new.
          if (seen == addr) return true;
        }
        newAddrs_.push_back(addr);
      } else {
        newAddrs_.clear();
      }
      ding();
    } else if (parsertLinkMessage(m).ok()) {
      newAddrs_.clear();
      ding();
    }
  }
  return true;
}

Notifier::Notifier(base::Clock* clock, SocketOpener opener)
    : clock_(clock), opener_(std::move(opener)) {}

Notifier::~Notifier() {
  base::Task task;
  {
    base::MutexLock l(&mu_);
    timer_.Stop();
    // Wakes the watcher's receive; it then closes the socket.
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    task = std::move(task_);
  }
  // Joined without mu_, which the watcher needs before it can finish.
  if (task.joinable()) task.Join();
}

base::Result<base::SignalPtr> Notifier::add() {
  base::MutexLock l(&mu_);
  if (!inited_) {
    ch_ = base::NewSignal();
    initLocked();
    // Set after a failure too, so the opener runs only once.
    inited_ = true;
  }
  if (initErr_) return initErr_;
  return ch_;
}

void Notifier::initLocked() {
  base::Result<int> fd = opener_();
  if (!fd.ok()) {
    initErr_ = fd.error();
    return;
  }
  fd_ = *fd;
  int sock = *fd;
  task_ = base::Go("netconfig-watch", [this, sock] { watcher(sock); });
}

void Notifier::ding() {
  base::MutexLock l(&mu_);
  if (armed_) return;
  armed_ = true;
  timer_ = base::AfterFunc(
      kChangeWindow, [this] { resetChan(); }, clock_);
}

void Notifier::resetChan() {
  base::MutexLock l(&mu_);
  // Waiters hold the old signal, so it has to be closed before ch_ lets go of it; ch_ is still
  // null if ding ran before the first add.
  if (ch_) ch_->Close();
  ch_ = base::NewSignal();
  armed_ = false;
  timer_ = base::Timer();
}

void Notifier::watcher(int fd) {
  AddrTracker tracker;
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A shut-down socket reads as the end of the stream.
      x::lib::ylog::Infof("recvfrom(%d) on an AF_NETLINK socket failed: %v", fd,
                          n == 0 ? std::string("EOF") : std::string(std::strerror(errno)));
      break;
    }
    tracker.HandleBatch(std::string_view(buf.data(), static_cast<size_t>(n)), [this] { ding(); });
  }
  {
    // Cleared before the close, so the destructor can't shut down a descriptor number that is
    // already in use elsewhere.
    base::MutexLock l(&mu_);
    fd_ = -1;
  }
  close(fd);
}

}  // namespace internal

namespace {

internal::Notifier* GlobalNotifier() {
  // Immortal: its watcher runs for the life of the process.
  static internal::Notifier* n = new internal::Notifier(nullptr, internal::OpenRoutingSocket);
  return n;
}

}  // namespace

base::Result<base::SignalPtr> NotifyChange() { return GlobalNotifier()->add(); }

std::vector<IPRouteRef> GetIPRoutes(bool defaultOnly) {
  base::Result<std::vector<internal::NetlinkMessage>> msgs =
      internal::Dump(internal::kRTM_GETROUTE, 0 /* AF_UNSPEC */);
  if (!msgs.ok()) {
    x::lib::ylog::Infof("Couldn't read: %s", msgs.error());
    return {};
  }
  return internal::ParseRoutes(*msgs, defaultOnly);
}

bool IsDefaultIPRoute(const IPRoute& route) {
  if (!(route.Net.Addr == IP::V4Zero() || route.Net.Addr == IP::V6Zero())) return false;
  for (char c : route.Net.Mask) {
    if (c != 0) return false;
  }
  return true;
}

}  // namespace x::lib::netconfig
