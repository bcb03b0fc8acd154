#include "x/ref/lib/discovery/netns_testutil.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace x::ref::lib::discovery::testing {

namespace {

constexpr const char* kInNetns = "TS_TEST_IN_NETNS";

// The command's exit status; -1 when it did not run or ended by a signal.
int run(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  return st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

bool InNetns() { return std::getenv(kInNetns) != nullptr; }

NetnsRun RerunInNetns() {
  NetnsRun out;
  if (run("unshare -rn true >/dev/null 2>&1") != 0) {
    out.skipped = "unshare of user and network namespaces is refused here; skipped";
    return out;
  }
  char exe[4096] = {};
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
  if (n <= 0 || t == nullptr) {
    out.skipped = "cannot name this test binary and test; skipped";
    return out;
  }
  const std::string filter = std::string(t->test_suite_name()) + "." + t->name();
  const std::string setup =
      "ip link set lo up && ip link add vA type veth peer name vB && "
      "ip link set vA addrgenmode none && ip link set vB addrgenmode none && "
      "ip addr add 10.77.0.1/24 dev vA && ip addr add 10.77.0.2/24 dev vB && "
      "ip link set vA up && ip link set vB up";
  // The binary and the filter reach the inner shell as $0 and $1.
  out.status =
      run("unshare -rn sh -c '" + setup + " && exec env -u TS_TEST_MDNS_PORT " + kInNetns +
          "=1 \"$0\" --gtest_filter=\"$1\"' '" + std::string(exe, n) + "' '" + filter + "'");
  return out;
}

int UDPSocketsOnPort(uint16_t port) {
  std::set<std::string> ours;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      char link[64];
      std::string path = std::string("/proc/self/fd/") + e->d_name;
      ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
      if (n <= 0) continue;
      link[n] = 0;
      // "socket:[12345]"
      if (std::strncmp(link, "socket:[", 8) == 0) ours.insert(std::string(link + 8, n - 9));
    }
    closedir(d);
  }
  int n = 0;
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X", port);
  for (const char* f : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
    std::ifstream in(f);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string sl, local, field, inode;
      fields >> sl >> local;
      for (int i = 0; i < 7; ++i) fields >> field;
      fields >> inode;
      if (local.size() >= 5 && local.compare(local.size() - 5, 5, hex) == 0 && ours.count(inode)) {
        ++n;
      }
    }
  }
  return n;
}

}  // namespace x::ref::lib::discovery::testing
