/*
 * Describes a namespace with a veth pair for tests, and counts this process's UDP sockets on a
 * port by matching the socket inodes behind its descriptors with the kernel's UDP tables.
 */
#include "x/ref/lib/discovery/netns_testutil.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace x::ref::lib::discovery::testing {

base::testing::NamespaceOptions VethPairInside() {
  return {.env = {"TS_TEST_MDNS_PORT"}, .setup = [] {
            return base::testing::AddVeth({.name = "vA", .addrs = {"10.77.0.1/24"}},
                                          {.name = "vB", .addrs = {"10.77.0.2/24"}});
          }};
}

int UDPSocketsOnPort(uint16_t port) {
  std::set<std::string> ours;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      char link[64];
      std::string path = std::string("/proc/self/fd/") + e->d_name;
      ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
      if (n <= 0) continue;
      // readlink adds no terminator. In the example below n is 14, so n - 9 = 5 characters from
      // offset 8 give 12345.
      link[n] = 0;
      // "socket:[12345]"
      if (std::strncmp(link, "socket:[", 8) == 0) ours.insert(std::string(link + 8, n - 9));
    }
    closedir(d);
  }
  int n = 0;
  char hex[8];
  // The tables print ports as four upper-case hex digits: 5353 becomes ":14E9".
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
      // Skips the seven fields from rem_address to timeout, leaving inode next.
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
