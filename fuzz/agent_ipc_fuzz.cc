// Fuzzes an agent connection as the serving end meets a peer's stream: the
// input is everything the peer sends (its version record, requests and
// responses with their values), written to a connection accepted by an
// endpoint that serves methods of several argument types. The endpoint must
// answer or end the connection, never crash or hang, whatever arrives.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "x/ref/services/agent/internal/ipc/ipc.h"
#include "y42/ydl/native.h"

namespace {

namespace ipc = ::x::ref::services::agent::internal::ipc;

// The serving endpoint, made once, listening in a directory of its own.
const std::string& SocketPath() {
  static const std::string* path = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "agent_fuzz_XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) __builtin_trap();
    auto* p = new std::string(dir + "/sock");
    static std::shared_ptr<ipc::IPC> server = ipc::IPC::New();
    using Bytes = std::vector<uint8_t>;
    std::vector<ipc::Method> methods;
    methods.push_back(ipc::MakeMethod<Bytes>("Sign", [](const Bytes& b) {
      return ipc::Reply{{ipc::Arg(b)}, base::Error()};
    }));
    methods.push_back(ipc::MakeMethod<std::string, std::vector<std::string>>(
        "BlessSelf", [](const std::string& s, const std::vector<std::string>& v) {
          return ipc::Reply{{ipc::Arg(s), ipc::Arg(v.size())}, base::Error()};
        }));
    methods.push_back(ipc::MakeMethod<std::map<std::string, std::vector<Bytes>>>(
        "Dump", [](const std::map<std::string, std::vector<Bytes>>&) { return ipc::Reply{}; }));
    methods.push_back(ipc::MakeMethod<>("Close", [] { return ipc::Reply{{}, base::Error()}; }));
    if (server->Serve(std::move(methods)) || server->Listen(*p)) __builtin_trap();
    return p;
  }();
  return *path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = SocketPath();
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    __builtin_trap();
  }
  // The answers are read while the input is written, so that neither end
  // waits on a full socket; the endpoint ends the connection when the input
  // ends or goes wrong, and the read then sees the end.
  size_t off = 0;
  if (size == 0) shutdown(fd, SHUT_WR);
  char buf[4096];
  while (true) {
    pollfd p{fd, static_cast<short>(POLLIN | (off < size ? POLLOUT : 0)), 0};
    if (poll(&p, 1, -1) < 0) continue;
    if (off < size && (p.revents & POLLOUT) != 0) {
      ssize_t n = send(fd, data + off, size - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      // A connection the endpoint ended takes no more input.
      off = n > 0 ? off + static_cast<size_t>(n) : (n < 0 && errno != EAGAIN ? size : off);
      if (off == size) shutdown(fd, SHUT_WR);
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ssize_t r = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EAGAIN)) break;
    }
  }
  close(fd);
  return 0;
}
