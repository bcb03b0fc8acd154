// A responder driven line by line on stdin, for tests that run it inside a
// network namespace of their own. Each command gets one reply line; watch
// events and sniffed questions come as lines starting with "event".
//
//   new <host> | add <service> <host|-> <port> [txt...] | remove <service> <host|-> <port>
//   subscribe <service> | watch <service> | resolve <host> | scan | keys
//   sniff <ifname> | fds | tasks | stop
#include <arpa/inet.h>
#include <dirent.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/go.h"
#include "mdnssd/mdns.h"

namespace {

// Held for each line written, because the command loop, the watch tasks and the sniffers share
// stdout.
std::mutex outMu;

void reply(const std::string& line) {
  std::lock_guard<std::mutex> l(outMu);
  std::fputs((line + "\n").c_str(), stdout);
  // Stdout to a pipe is fully buffered, so without the flush the parent would wait for a line
  // still held here.
  std::fflush(stdout);
}

// Counts the entries whose names don't start with a dot, or gives -1 when the directory can't be
// opened. For /proc/self/fd the count includes the descriptor opendir itself holds, the same on
// each call, so two counts can be compared.
int countDir(const char* path) {
  int n = 0;
  DIR* d = opendir(path);
  if (d == nullptr) return -1;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

std::string join(const std::vector<std::string>& v, const char* sep) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? sep : "") + v[i];
  return s;
}

// Gives name, port and text joined by commas, with "-" for a missing part: "zc 9 k=v" becomes "zc
// - -" once no records are left. Only the first SRV record's port is shown.
std::string describe(const mdnssd::ServiceInstance& si) {
  std::string port = "-";
  if (!si.SrvRRs.empty()) port = std::to_string(si.SrvRRs[0]->Port);
  std::vector<std::string> txt;
  for (auto& t : si.TxtRRs) txt.insert(txt.end(), t->Txt.begin(), t->Txt.end());
  return si.Name + " " + port + " " + (txt.empty() ? "-" : join(txt, ","));
}

// Reports the questions that reach the group on one interface.
void sniff(const std::string& ifname) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  // Set before bind so that port 5353 can be shared with other sockets that set it too.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(5353);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ip_mreqn mreq{};
  inet_pton(AF_INET, "224.0.0.251", &mreq.imr_multiaddr);
  mreq.imr_ifindex = static_cast<int>(if_nametoindex(ifname.c_str()));
  setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq);
  // Sent only after the join, so a parent that waits for this line knows the socket is set up
  // before it provokes questions.
  reply("ok");
  std::vector<uint8_t> buf(2048);
  for (;;) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return;
    mdnssd::dns::Msg m;
    // Datagrams that don't parse are passed over, and so are responses, which leaves only queries.
    if (!m.Unpack(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n))) || m.Response) {
      continue;
    }
    // One line per question, with the type in decimal, such as 12 for PTR.
    for (auto& q : m.Question) reply("event question " + q.Name + " " + std::to_string(q.Qtype));
  }
}

}  // namespace

int main() {
  std::shared_ptr<mdnssd::MDNS> m;
  std::vector<std::function<void()>> stops;
  std::vector<base::Task> tasks;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::vector<std::string> args;
    for (std::string a; in >> a;) args.push_back(a);
    // A missing argument reads as an empty string instead of indexing past the end.
    auto arg = [&](size_t i) { return i < args.size() ? args[i] : std::string(); };
    if (cmd == "new") {
      // A lone "-" stands for an empty host name, which a line split at spaces could not carry.
      auto r = mdnssd::NewMDNS(arg(0) == "-" ? "" : arg(0), "", "", false, 0);
      if (!r.ok()) {
        reply("err " + r.error().ToString());
        continue;
      }
      m = r.value();
      reply("ok " + m->Hostname());
    } else if (cmd == "add" || cmd == "remove") {
      // Text entries start at the fourth argument: "add printer - 631 paper=A4 duplex=1" gives
      // two. With three or fewer arguments the range is empty.
      std::vector<std::string> txt(args.size() > 3 ? args.begin() + 3 : args.end(), args.end());
      std::string host = arg(1) == "-" ? "" : arg(1);
      auto port = static_cast<uint16_t>(std::stoi(arg(2)));
      base::Error e = cmd == "add" ? m->AddService(arg(0), host, port, txt)
                                   : m->RemoveService(arg(0), host, port, txt);
      reply(e.ok() ? "ok" : "err " + e.ToString());
    } else if (cmd == "subscribe") {
      m->SubscribeToService(arg(0));
      reply("ok");
    } else if (cmd == "watch") {
      auto [updates, stop] = m->ServiceMemberWatch(arg(0));
      // Kept until the input ends, since no command ends a single watch. The task prints until
      // Recv yields nothing.
      stops.push_back(stop);
      tasks.push_back(base::Go("watch-print", [updates] {
        while (auto si = updates.Recv()) reply("event watch " + describe(*si));
      }));
      reply("ok");
    } else if (cmd == "resolve") {
      std::vector<std::string> ips;
      for (auto& ip : m->ResolveAddress(arg(0)).first) ips.push_back(ip.String());
      reply("ok " + join(ips, " "));
    } else if (cmd == "scan") {
      auto r = m->ScanInterfaces();
      reply(r.ok() ? "ok" : "err " + r.error().ToString());
    } else if (cmd == "keys") {
      reply("ok " + join(m->InterfaceKeys(), " "));
    } else if (cmd == "sniff") {
      // No reply here, because sniff sends its own "ok" or the parent would read two answers. It
      // runs detached as its receive loop may block without end, and joining it could hang the
      // exit.
      base::GoDetached("sniff", [name = arg(0)] { sniff(name); });
    } else if (cmd == "fds") {
      // Open descriptors first, then threads, since /proc/self/task has one entry per thread.
      reply("ok " + std::to_string(countDir("/proc/self/fd")) + " " +
            std::to_string(countDir("/proc/self/task")));
    } else if (cmd == "tasks") {
      reply("ok " + std::to_string(base::LiveTasks()));
    } else if (cmd == "stop") {
      if (m) m->Stop();
      reply("ok");
    } else {
      reply("err unknown command " + cmd);
    }
  }
  // End of input leads here. The watches are stopped before the joins, because each printing task
  // returns only when its Recv yields nothing.
  for (auto& s : stops) s();
  if (m) m->Stop();
  for (auto& t : tasks) t.Join();
  return 0;
}
