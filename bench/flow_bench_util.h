// What the benchmarks of connections and of the manager share: bulk data
// through flows, and a plain loopback TCP socket pair as the floor.
#ifndef BENCH_FLOW_BENCH_UTIL_H_
#define BENCH_FLOW_BENCH_UTIL_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/go.h"
#include "y42/flow/model.h"

namespace benchutil {

inline void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench: %s failed\n", what);
    std::abort();
  }
}

// Sends bytes split evenly over the flows out[i] (one writer task each, in
// pieces of `piece` bytes) and waits until in[i] (one reader task each) has
// read them all.
inline void PumpFlows(const std::vector<std::shared_ptr<::y42::flow::Flow>>& out,
                      const std::vector<std::shared_ptr<::y42::flow::Flow>>& in, size_t bytes,
                      size_t piece) {
  const size_t perFlow = bytes / out.size();
  const std::string data(piece, 'd');
  std::vector<base::Task> tasks;
  for (size_t i = 0; i < out.size(); ++i) {
    tasks.push_back(base::Go("bench-read", [&, i] {
      std::vector<char> buf(piece);
      for (size_t got = 0; got < perFlow;) {
        ::y42::flow::IOResult r = in[i]->Read(std::span<char>(buf.data(), buf.size()));
        Require(r.err.ok(), "flow read");
        got += r.n;
      }
    }));
    tasks.push_back(base::Go("bench-write", [&, i] {
      for (size_t sent = 0; sent < perFlow; sent += piece)
        Require(out[i]->Write(std::string_view(data).substr(0, perFlow - sent)).err.ok(),
                "flow write");
    }));
  }
  for (base::Task& t : tasks) t.Join();
}

// A connected pair of loopback TCP sockets with Nagle's algorithm off.
inline std::pair<int, int> LoopbackSockets() {
  const int ln = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  Require(ln >= 0 && ::bind(ln, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::listen(ln, 1) == 0 &&
              ::getsockname(ln, reinterpret_cast<sockaddr*>(&addr), &len) == 0,
          "loopback listen");
  const int d = ::socket(AF_INET, SOCK_STREAM, 0);
  Require(d >= 0 && ::connect(d, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0,
          "loopback connect");
  const int a = ::accept(ln, nullptr, nullptr);
  ::close(ln);
  Require(a >= 0, "loopback accept");
  const int on = 1;
  for (int fd : {d, a}) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return {d, a};
}

}  // namespace benchutil

#endif  // BENCH_FLOW_BENCH_UTIL_H_
