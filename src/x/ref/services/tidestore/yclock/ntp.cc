/*
 * Measures how far the local system clock is from an NTP server. NtpSync calls sample repeatedly
 * and keeps the reading with the least delay. sample connects a UDP socket, reads the clock, sends
 * a request, waits for the reply, reads the clock again and works out skew and delay from the four
 * times. encodeTime and extractTime convert between base::Time and the 8-byte wire form. The
 * wakeup ends a waiting poll and the closed signal tells the loop to stop, so the signal has to be
 * closed before Fire is called.
 */
#include "x/ref/services/tidestore/yclock/ntp.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

#include "base/fmt.h"
#include "x/lib/ylog/ylog.h"

namespace x::ref::services::tidestore::yclock::internal {

namespace ylog = ::x::lib::ylog;

Wakeup::Wakeup() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Wakeup::~Wakeup() {
  if (fd_ >= 0) close(fd_);
}

void Wakeup::Fire() {
  if (fd_ < 0) return;
  // An eventfd write needs a full 8-byte integer; as the descriptor is non-blocking, the write
  // cannot stall the closing thread.
  uint64_t one = 1;
  // Never read: the counter stays non-zero, so the fd stays readable.
  ssize_t n = write(fd_, &one, sizeof one);
  (void)n;
}

namespace {

constexpr int64_t kNanos = 1000000000;
constexpr int64_t kEraSeconds = int64_t{1} << 32;

base::Time ntpEpoch() { return base::FromUnix(-kNtpEpochOffset, 0); }

void putBE32(uint8_t* p, uint32_t v) {
  p[0] = v >> 24;
  p[1] = v >> 16;
  p[2] = v >> 8;
  p[3] = v;
}

uint32_t getBE32(const uint8_t* p) {
  // The bytes are widened before shifting: as plain int, a first byte of 0x80 or more would not
  // fit after a shift by 24.
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

std::string errnoText(std::string_view what) {
  return base::Sprintf("%s: %s", what, std::strerror(errno));
}

// A UDP socket connected to host ("name:port" or "[v6]:port"), so that the
// kernel hands it only datagrams from that address.
base::Result<int> dial(const std::string& host) {
  // Splitting at the last colon keeps IPv6 names whole: "[::1]:123" gives "[::1]" and "123", and
  // the brackets come off before the lookup.
  size_t colon = host.rfind(':');
  if (colon == std::string::npos) return base::Errorf("yclock: address %s: missing port", host);
  std::string name = host.substr(0, colon), port = host.substr(colon + 1);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(name.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return base::Errorf("yclock: lookup %s: %s", host, gai_strerror(rc));
  }
  base::Error err = base::Errorf("yclock: lookup %s: no address", host);
  int fd = -1;
  // Stops at the first address that connects; err holds the latest failure in case none does.
  for (addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = base::NewError(errnoText("yclock: socket"));
      continue;
    }
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      // The text is made before close, which may overwrite errno.
      err = base::NewError(errnoText("yclock: dial " + host));
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  if (fd < 0) return err;
  return fd;
}

// Closes the socket when the sample ends.
struct fdCloser {
  int fd;
  ~fdCloser() { close(fd); }
};

// Why a reply does not count, or nullopt when it does. sent is the
// transmit time of the request, which the server must echo.
std::optional<std::string> checkReply(const uint8_t* b, ssize_t n, const NtpTimestamp& sent) {
  // The length comes first because the checks below, and extractTime in sample, read fixed offsets
  // up to byte 47.
  if (n < 48) return base::Sprintf("short reply of %d bytes", n);
  // For example 0x24 is binary 00 100 100: leap 0, version 4, mode 4 (server).
  int leap = b[0] >> 6, version = (b[0] >> 3) & 7, mode = b[0] & 7;
  if (mode != 4) return base::Sprintf("mode %d", mode);
  if (version != 3 && version != 4) return base::Sprintf("version %d", version);
  if (leap == 3) return std::string("server not synchronized");
  if (b[1] < 1 || b[1] > 15) return base::Sprintf("stratum %d", b[1]);
  static constexpr uint8_t kZero[8] = {};
  if (std::memcmp(b + 40, kZero, 8) == 0) return std::string("zero transmit time");
  if (std::memcmp(b + 24, sent.data(), 8) != 0) return std::string("originate time not ours");
  return std::nullopt;
}

}  // namespace

NtpTimestamp encodeTime(base::Time t) {
  int64_t d = t.Sub(ntpEpoch()).Nanoseconds();
  int64_t sec = d / kNanos;
  // The remainder is below 10^9, so the shift by 32 still fits in 63 bits. Half a second gives
  // 500000000 * 2^32 / 10^9 = 0x80000000. The division truncates, so a round trip may lose a
  // nanosecond.
  int64_t frac = ((d % kNanos) << 32) / kNanos;
  NtpTimestamp out;
  putBE32(out.data(), static_cast<uint32_t>(sec));
  putBE32(out.data() + 4, static_cast<uint32_t>(frac));
  return out;
}

base::Time extractTime(const uint8_t* b, base::Time near) {
  uint64_t sec = getBE32(b), frac = getBE32(b + 4);
  uint64_t ns = sec * kNanos + ((frac * kNanos) >> 32);
  base::Time t = ntpEpoch().Add(base::Duration::FromNanoseconds(static_cast<int64_t>(ns)));
  // The era whose reading lies nearest to the local clock; eras before 1900
  // or after 2172 are not read.
  double eras = std::round(near.Sub(t).Seconds() / static_cast<double>(kEraSeconds));
  // A time one day past the 2036 wrap first reads as one day after 1900. With the local clock near
  // 2036 the quotient is close to 1, so one era is added back.
  int64_t k = eras < 0 ? 0 : eras > 1 ? 1 : static_cast<int64_t>(eras);
  return t.Add(k * kEraSeconds * base::Second);
}

ntpSourceImpl::ntpSourceImpl(std::string ntpHost, std::shared_ptr<YClock> clock,
                             std::shared_ptr<Wakeup> wakeup, base::SignalPtr closed,
                             base::Duration replyTimeout)
    : ntpHost_(std::move(ntpHost)),
      yclock_(std::move(clock)),
      wakeup_(std::move(wakeup)),
      closed_(std::move(closed)),
      replyTimeout_(replyTimeout) {}

base::Result<NtpData> ntpSourceImpl::NtpSync(int64_t sampleCount) {
  if (ntpHost_.empty()) return base::NewError("yclock: NtpSync: no NTP server");
  std::optional<NtpData> best;
  for (int64_t i = 0; i < sampleCount && !(closed_ && closed_->Closed()); ++i) {
    base::Result<NtpData> s = sample();
    if (!s.ok()) continue;
    // Strictly less, so the earlier of two equal delays stays. A failed sample still uses up one
    // of sampleCount.
    if (!best || s->delay < best->delay) best = *s;
  }
  if (!best) {
    return base::Errorf("yclock: NtpSync: failed to get sample from NTP server: %s", ntpHost_);
  }
  return *best;
}

base::Result<NtpData> ntpSourceImpl::sample() {
  // The name lookup and connect come before the first clock reading, so their time does not count
  // as network delay.
  base::Result<int> fd = dial(ntpHost_);
  if (!fd.ok()) return fd.error();
  fdCloser closer{*fd};

  base::Result<SysVals> first = yclock_->SysClockVals();
  if (!first.ok()) {
    ylog::Errorf("yclock: NtpSync: SysClockVals failed: %v", first.error());
    return first.error();
  }
  uint8_t buf[512] = {};
  buf[0] = 0x23;  // leap 0, version 4, mode 3 (client)
  NtpTimestamp sent = encodeTime(first->Now);
  std::memcpy(buf + 40, sent.data(), sent.size());
  if (send(*fd, buf, 48, MSG_NOSIGNAL) != 48) return base::NewError(errnoText("yclock: write"));

  // Measured on the steady clock, so a step of the system clock neither stretches nor cuts the
  // wait.
  auto deadline = std::chrono::steady_clock::now() + replyTimeout_.ToChrono();
  ssize_t n = -1;
  for (;;) {
    if (closed_ && closed_->Closed()) return base::NewError("yclock: NtpSync: closed");
    // Rounded up: with 0.3 ms left, rounding down would give 0 and report a timeout too early.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::NewError("yclock: read: i/o timeout");
    // poll ignores a negative descriptor, so without a wakeup the wait simply runs to its timeout.
    pollfd fds[2] = {{*fd, POLLIN, 0}, {wakeup_ ? wakeup_->fd() : -1, POLLIN, 0}};
    int rc = poll(fds, 2, static_cast<int>(left.count()));
    if (rc < 0 && errno != EINTR) return base::NewError(errnoText("yclock: poll"));
    // A timeout, an interrupt or a wakeup alone goes back to the top, where the signal and the
    // deadline are checked.
    if (rc <= 0 || fds[0].revents == 0) continue;
    n = recv(*fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return base::NewError(errnoText("yclock: read"));
    break;
  }

  // T4 is taken before the reply is checked, so that work does not add to the delay. A clock that
  // was stepped during the exchange fails the sample.
  base::Result<SysVals> last = yclock_->SysClockValsIfNotChanged(first->Now, first->Elapsed);
  if (!last.ok()) {
    ylog::Errorf("yclock: NtpSync: SysClockValsIfNotChanged failed: %v", last.error());
    return last.error();
  }
  if (std::optional<std::string> why = checkReply(buf, n, sent)) {
    return base::NewError("yclock: NtpSync: reply discarded: " + *why);
  }
  // T1 is our own reading: the echoed copy only has to match it.
  base::Time t1 = first->Now, t4 = last->Now;
  base::Time t2 = extractTime(buf + 32, t1), t3 = extractTime(buf + 40, t1);
  NtpData d;
  // With T1 = 0, T2 = T3 = 3010 and T4 = 20 ms, skew is (3010 + 2990) / 2 = 3000 ms and delay is
  // 20 ms. A positive skew means the server is ahead.
  d.skew = (t2.Sub(t1) + t3.Sub(t4)) / 2;
  d.delay = t4.Sub(t1) - t3.Sub(t2);
  d.ntpTs = t3;
  if (!InCommitRange(t4.Add(d.skew))) {
    return base::NewError("yclock: NtpSync: reply discarded: time out of range");
  }
  return d;
}

}  // namespace x::ref::services::tidestore::yclock::internal
