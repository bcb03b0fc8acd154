// A host program of the start-up tests: it starts the library as any C host
// does, whatever its own arguments, prints "ROOTS=" and the runtime's
// namespace roots (space-separated), then answers one request per line of
// standard input until the input ends (exit status 0):
//
//   ping                  "pong <number of databases> <error id>", by an exported call
//   stop                  the application cycle is asked to stop, on a thread of its own
//   misuse                a second runtime start-up, on a thread of its own
//   serve <name> <file>   a second service served with Name and CpuProfile ("-": empty),
//                         in memory; "served" once Serve has returned
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "x/ref/services/tidestore/bridge/bridge.h"
#include "x/ref/services/tidestore/bridge/capi/tidestore_c.h"
#include "x/ref/services/tidestore/tidestorelib/serve.h"
#include "y42/appcycle.h"
#include "y42/root.h"
#include "y42/runtime.h"

namespace {

namespace lib = ::x::ref::services::tidestore::tidestorelib;
namespace bridge = ::x::ref::services::tidestore::bridge;

void reply(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string orEmpty(const std::string& s) { return s == "-" ? "" : s; }

}  // namespace

int main() {
  y42_tidestore_Init();
  y42::context::Ptr ctx = bridge::Current()->Ctx;
  std::string roots;
  for (const std::string& r : y42::GetNamespace(ctx)->Roots())
    roots += (roots.empty() ? "" : " ") + r;
  reply("ROOTS=" + roots);

  // The services served on request: stopped before the program returns, so
  // that no thread of theirs (a publisher retrying its mount) still runs
  // while the program's static objects are destroyed.
  std::vector<lib::Served> served;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "ping") {
      y42_tidestore_Ids ids{};
      y42_tidestore_YError err{};
      y42_tidestore_ServiceListDatabases(&ids, &err);
      std::string id = err.id.p == nullptr ? "" : std::string(err.id.p, err.id.n);
      reply("pong " + std::to_string(ids.n) + " " + id);
      y42_tidestore_FreeIds(&ids);
      y42_tidestore_FreeYError(&err);
    } else if (cmd == "stop") {
      std::thread([ctx] { y42::GetAppCycle(ctx)->Stop(ctx); }).detach();
    } else if (cmd == "misuse") {
      std::thread([] { y42::Init(); }).detach();
    } else if (cmd == "serve") {
      std::string name, profile;
      in >> name >> profile;
      lib::Opts opts;
      opts.Name = orEmpty(name);
      opts.CpuProfile = orEmpty(profile);
      opts.Engine = "memstore";
      opts.NtpHost = "";  // a test's host reaches no public NTP server
      served.push_back(lib::Serve(ctx, opts));
      reply("served");
    }
  }
  for (lib::Served& s : served) s.Cleanup();
  return 0;
}
