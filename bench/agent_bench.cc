// The agent client against its floors, in one run:
// - Sign through an agent (over a unix socket to an agent serving in this
//   process) against a bare unix-socket round trip of the same sizes plus the
//   in-process Sign of the same principal;
// - Recognized answered by the caching roots against the in-process roots.
// Prints each subject's rate as a share of its floor's.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "paired_rate.h"
#include "x/ref/lib/security/init.h"
#include "x/ref/lib/security/principal.h"
#include "x/ref/services/agent/agentlib/agent_server_testutil.h"
#include "x/ref/services/agent/agentlib/client.h"
#include "x/ref/services/agent/internal/ipc/ipc.h"
#include "y42/security/names.h"

namespace {

namespace security = ::y42::security;
namespace agentlib = ::x::ref::services::agent::agentlib;
namespace ipc = ::x::ref::services::agent::internal::ipc;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "agent_bench: %s failed\n", what);
    std::exit(1);
  }
}

void Print(const char* what, double subject, double floor) {
  std::printf("  %-34s %10.0f/s vs %10.0f/s: %5.1f%%\n", what, subject, floor,
              100 * subject / floor);
}

// One request and one answer of the given sizes over a socketpair, echoed by
// a thread: the cost of the transport alone.
class BareRoundTrip {
 public:
  BareRoundTrip(size_t request, size_t answer) : req_(request, 'q'), ans_(answer, 'a') {
    Check(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) == 0, "socketpair");
    echo_ = std::thread([this] {
      std::string buf(req_.size(), 0);
      while (readAll(fds_[1], buf) && writeAll(fds_[1], ans_)) {
      }
    });
  }
  ~BareRoundTrip() {
    shutdown(fds_[0], SHUT_RDWR);
    echo_.join();
    close(fds_[0]);
    close(fds_[1]);
  }
  void Once() {
    std::string buf(ans_.size(), 0);
    Check(writeAll(fds_[0], req_) && readAll(fds_[0], buf), "round trip");
  }

 private:
  static bool writeAll(int fd, const std::string& s) {
    return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  static bool readAll(int fd, std::string& buf) {
    size_t got = 0;
    while (got < buf.size()) {
      ssize_t n = recv(fd, buf.data() + got, buf.size() - got, 0);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }
  std::string req_, ans_;
  int fds_[2];
  std::thread echo_;
};

void Run(int n) {
  x::ref::lib::security::Init();
  auto local = x::ref::lib::security::NewPrincipal();
  Check(local.ok(), "principal");
  auto self = (*local)->BlessSelf("alice", {});
  Check(self.ok() && !security::AddToRoots(**local, *self), "roots");

  std::string dir = (std::filesystem::temp_directory_path() / "agent_bench_XXXXXX").string();
  Check(mkdtemp(dir.data()) != nullptr, "mkdtemp");
  std::string sock = dir + "/sock";
  auto server = ipc::IPC::New();
  Check(!server->Serve(agentlib::testing::PrincipalMethods(*local)), "serve");
  Check(!server->Listen(sock), "listen");
  auto agent = agentlib::NewAgentPrincipal(sock, {});
  Check(agent.ok(), "connect");

  const std::string message(32, 'm');
  // The request and answer of a Sign on the wire are about this size.
  BareRoundTrip bare(60, 150);
  auto signIn = [&] { Check((*local)->Sign(message).ok(), "sign"); };
  auto signAgent = [&] { Check((*agent)->Sign(message).ok(), "agent sign"); };
  std::vector<double> r = BestRates(n, {[&] { bare.Once(); }, signIn, signAgent});
  double floor = 1 / (1 / r[0] + 1 / r[1]);
  std::printf("%d Signs\n", n);
  Print("through the agent", r[2], floor);
  Print("  (bare round trip alone)", r[0], floor);
  Print("  (in-process Sign alone)", r[1], floor);

  std::string der = (*local)->PublicKey()->MarshalBinary();
  auto cached = (*agent)->Roots();
  auto inproc = (*local)->Roots();
  int m = n * 50;
  auto rec = Compare(
      m, [&] { Check(!cached->Recognized(der, "alice:phone"), "cached recognized"); },
      [&] { Check(!inproc->Recognized(der, "alice:phone"), "recognized"); });
  std::printf("%d Recognized\n", m);
  Print("cached roots", rec.first, rec.second);

  Check(!(*agent)->Close(), "close");
  server->Close();
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 5000;
  Run(n);
  return 0;
}
