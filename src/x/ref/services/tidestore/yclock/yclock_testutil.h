// Test doubles of the clock's tests: a system clock that shows what the
// test sets, an NTP source that gives one fixed sample, and a fake NTP
// server on 127.0.0.1.
#ifndef X_REF_SERVICES_TIDESTORE_YCLOCK_YCLOCK_TESTUTIL_H_
#define X_REF_SERVICES_TIDESTORE_YCLOCK_YCLOCK_TESTUTIL_H_

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "x/ref/services/tidestore/store/util/util.h"
#include "x/ref/services/tidestore/yclock/ntp.h"
#include "x/ref/services/tidestore/yclock/yclock.h"

namespace x::ref::services::tidestore::yclock::testutil {

// The module started and an empty top-level store in memory; null on
// failure.
inline std::shared_ptr<store::Store> NewTopStore() {
  Init();
  auto st = store::util::OpenStore("memstore", "", {.CreateIfMissing = true});
  return st.ok() ? *st : nullptr;
}

// Stands still at what Set gives; its elapsed time can be made to fail.
class ManualClock final : public SystemClock {
 public:
  ManualClock(base::Time now, base::Duration elapsed) : now_(now), elapsed_(elapsed) {}
  void Set(base::Time now, base::Duration elapsed) EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    now_ = now;
    elapsed_ = elapsed;
  }
  void FailElapsed(bool fail) EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    fail_ = fail;
  }
  base::Result<base::Duration> ElapsedTime() override EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    if (fail_) return base::NewError("sysinfo: failed");
    return elapsed_;
  }
  base::Time Now() override EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    return now_;
  }

 private:
  base::Mutex mu_;
  base::Time now_ GUARDED_BY(mu_);
  base::Duration elapsed_ GUARDED_BY(mu_);
  bool fail_ GUARDED_BY(mu_) = false;
};

// Gives the same sample to every query and counts the queries.
class FixedNtpSource final : public NtpSource {
 public:
  explicit FixedNtpSource(NtpData d) : d_(d) {}
  base::Result<NtpData> NtpSync(int64_t) override EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    ++calls_;
    cv_.SignalAll();
    return d_;
  }
  int64_t Calls() EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    return calls_;
  }
  void WaitCalls(int64_t n) EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    while (calls_ < n) cv_.Wait(&mu_);
  }

 private:
  const NtpData d_;
  base::Mutex mu_;
  base::CondVar cv_;
  int64_t calls_ GUARDED_BY(mu_) = 0;
};

// A UDP socket on 127.0.0.1, port 0.
inline int bound(int* port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A fake NTP server on 127.0.0.1, port 0, answering on a thread of its own.
// The handler makes the reply to the n-th request (from 0), or nullopt for
// silence.
class fakeNtpServer {
 public:
  using Handler = std::function<std::optional<std::string>(const std::string& req, int n)>;

  // replyFromOtherPort: replies leave from a second socket, so that they
  // come from another address than the one queried.
  explicit fakeNtpServer(Handler h, bool replyFromOtherPort = false) : handler_(std::move(h)) {
    fd_ = bound(&port_);
    int ignored = 0;
    replyFd_ = replyFromOtherPort ? bound(&ignored) : fd_;
    thread_ = std::thread([this] { serve(); });
  }
  ~fakeNtpServer() {
    stop_.Fire();
    thread_.join();
    if (replyFd_ != fd_) close(replyFd_);
    close(fd_);
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  int Requests() EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    return requests_;
  }
  // Whether n requests came within the limit.
  bool WaitRequests(int n, base::Duration limit = 30 * base::Second) EXCLUDES(mu_) {
    auto deadline = base::SteadyDeadline(limit);
    base::MutexLock l(mu_);
    while (requests_ < n) {
      if (cv_.WaitWithDeadline(&mu_, deadline)) return requests_ >= n;
    }
    return true;
  }

 private:
  void serve() {
    for (int n = 0;; ++n) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
      char buf[512];
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t got = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (got < 0) return;
      {
        base::MutexLock l(mu_);
        ++requests_;
        cv_.SignalAll();
      }
      std::optional<std::string> reply = handler_(std::string(buf, got), n);
      if (reply) {
        sendto(replyFd_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  const Handler handler_;
  internal::Wakeup stop_;
  int fd_ = -1;
  int replyFd_ = -1;
  int port_ = 0;
  std::thread thread_;
  base::Mutex mu_;
  base::CondVar cv_;
  int requests_ GUARDED_BY(mu_) = 0;
};

inline std::string put(std::string b, size_t at, const internal::NtpTimestamp& t) {
  b.replace(at, t.size(), reinterpret_cast<const char*>(t.data()), t.size());
  return b;
}

// A well-formed reply to req: the request's transmit time echoed, the
// server's receive and transmit times both t.
inline std::string replyAt(const std::string& req, base::Time t) {
  std::string b(48, '\0');
  b[0] = 0x24;  // leap 0, version 4, mode 4 (server)
  b[1] = 2;     // stratum
  std::memcpy(b.data() + 24, req.data() + 40, 8);
  internal::NtpTimestamp ts = internal::encodeTime(t);
  return put(put(b, 32, ts), 40, ts);
}

// Answers with the real time plus offset.
inline fakeNtpServer::Handler ahead(base::Duration offset) {
  return [offset](const std::string& req, int) -> std::optional<std::string> {
    return replyAt(req, base::Now().Add(offset));
  };
}

}  // namespace x::ref::services::tidestore::yclock::testutil

#endif  // X_REF_SERVICES_TIDESTORE_YCLOCK_YCLOCK_TESTUTIL_H_
