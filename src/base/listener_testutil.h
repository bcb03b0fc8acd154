// A TCP listener on 127.0.0.1, port 0, that never accepts: the kernel
// completes the connections made to it and nobody reads or writes them. For
// tests that must see that nothing connected, or that a peer which never
// speaks is given up.
//
//   base::testing::SilentListener silent;
//   RunWithServer("http://127.0.0.1:" + std::to_string(silent.port()));
//   EXPECT_FALSE(silent.Connected());
#ifndef BASE_LISTENER_TESTUTIL_H_
#define BASE_LISTENER_TESTUTIL_H_

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace base::testing {

class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() {
    if (fd_ >= 0) close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  // Whether a connection came (it waits to be accepted).
  bool Connected() const {
    pollfd incoming = {fd_, POLLIN, 0};
    return poll(&incoming, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace base::testing

#endif  // BASE_LISTENER_TESTUTIL_H_
