/*
 * Implements the hand-driven peer: the constructor listens, and Accept then wraps the accepted
 * descriptor in a sink and a source for the encoder and decoder. Accept must therefore come before
 * Read, Write or Ended.
 */
#include "x/ref/services/agent/internal/ipc/ipc_testutil.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace x::ref::services::agent::internal::ipc::testing {

namespace yom = ::y42::yom;

namespace {

struct Sink : yom::ByteSink {
  explicit Sink(int fd) : fd(fd) {}
  base::Error Write(std::string_view d) override {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would kill the test.
    return ::send(fd, d.data(), d.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(d.size())
               ? base::Error()
               : base::NewError("short write");
  }
  int fd;
};

struct Source : yom::ByteSource {
  explicit Source(int fd) : fd(fd) {}
  yom::ReadResult Read(std::span<uint8_t> w) override {
    ssize_t n = ::recv(fd, w.data(), w.size(), 0);
    // Errors count as the end too, which is what Ended compares with.
    if (n <= 0) return {0, base::EndOfStream()};
    return {static_cast<size_t>(n), base::Error()};
  }
  int fd;
};

}  // namespace

RawPeer::RawPeer(const std::string& path) {
  lfd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  EXPECT_EQ(::listen(lfd_, 4), 0);
}

RawPeer::~RawPeer() {
  if (fd_ >= 0) ::close(fd_);
  ::close(lfd_);
}

void RawPeer::Accept() {
  fd_ = ::accept(lfd_, nullptr, nullptr);
  ASSERT_GE(fd_, 0);
  enc_ = yom::NewEncoder(std::make_shared<Sink>(fd_));
  dec_ = yom::NewDecoder(std::make_shared<Source>(fd_));
}

bool RawPeer::Ended() {
  ::y42::ydl::Value v;
  return dec_->Decode(&v) == base::EndOfStream();
}

bool RawPeer::Ended(std::chrono::milliseconds within) {
  // Decode would block, so poll waits first; a hang-up wakes it as well.
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(within.count())) != 1) return false;
  return Ended();
}

// Shuts down without closing, so the descriptor stays valid for the sink and source.
void RawPeer::Hangup() { ::shutdown(fd_, SHUT_RDWR); }

}  // namespace x::ref::services::agent::internal::ipc::testing
