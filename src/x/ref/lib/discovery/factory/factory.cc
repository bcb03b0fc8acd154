/*
 * Keeps a table of plugin constructors by protocol name and builds discovery factories from it on
 * demand. New checks the names and returns a lazyFactory; its first New runs newFactory, which
 * calls the constructors and hands the plugins to NewFactory. The table is shared by the process
 * and guarded by tableMu, and the entry points call Init before they touch it. Because the table
 * is read again at build time, a replacement made in between takes effect.
 */
#include "x/ref/lib/discovery/factory/factory.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/fmt.h"
#include "base/mutex.h"
#include "x/ref/lib/discovery/plugins/ble/ble.h"
#include "x/ref/lib/discovery/plugins/mdns/mdns.h"
#include "x/ref/lib/discovery/types.h"
#include "y42/context/context.h"

namespace x::ref::lib::discovery::factory {

namespace context = ::y42::context;

namespace {

// Guards the map behind table(), which takes no lock itself; callers hold this for as long as they
// use the reference.
base::Mutex tableMu;
// Filled by Init; replaced only by tests.
pluginTable& table() {
  // Never freed, so the table stays usable while other static objects are destroyed at exit.
  static pluginTable* t = new pluginTable();
  return *t;
}

// Lets newFactory run constructors without holding tableMu, so a slow one does not block other
// users of the table.
pluginTable tableCopy() {
  base::MutexLock l(&tableMu);
  return table();
}

std::string hostName() {
  // The zeroed extra byte keeps the name terminated even if gethostname fills the rest.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0 || buf[0] == '\0') return "y42";
  return buf;
}

// Builds the plugins in protocol order; a constructor's error ends the
// build, and the plugins built before it are closed, never used.
base::Result<std::shared_ptr<Factory>> newFactory(const context::Ptr& ctx, const std::string& host,
                                                  const std::vector<std::string>& protocols) {
  pluginTable t = tableCopy();
  std::vector<std::shared_ptr<Plugin>> plugins;
  for (const std::string& name : protocols) {
    // New has checked the names already, but the table may have been replaced since, so a missing
    // one is still handled.
    auto it = t.find(name);
    base::Result<std::shared_ptr<Plugin>> p =
        it == t.end() ? base::Result<std::shared_ptr<Plugin>>(
                            base::Errorf("discovery protocol %q is not supported", name))
                      : it->second(ctx, host);
    if (!p.ok()) {
      for (const auto& built : plugins) built->Close();
      return p.error();
    }
    plugins.push_back(*p);
  }
  base::Result<std::shared_ptr<Factory>> f = NewFactory(ctx, plugins);
  // No Factory exists to close the plugins at its Shutdown, so they are closed here.
  if (!f.ok()) {
    for (const auto& built : plugins) built->Close();
  }
  return f;
}

// The test switch, read when the plugin is built: with TS_TEST_MDNS_PORT
// set, the responder stays on loopback interfaces and the given UDP port
// ("any": a port free at that moment, this process's own), so that test
// runs never answer or send on the host's own interfaces.
constexpr const char* kTestMdnsPort = "TS_TEST_MDNS_PORT";

// Binds a throwaway socket and returns the port the system gave it, or -1 on failure, which
// mdnsPlugin rejects. The port is released again before returning, so it is not reserved.
int freeLoopbackUDPPort() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // sin_port stays 0, which asks the system to choose a port.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  close(fd);
  return port;
}

base::Result<std::shared_ptr<Plugin>> mdnsPlugin(const context::Ptr& ctx, const std::string& host) {
  const char* v = std::getenv(kTestMdnsPort);
  // An empty variable counts as unset and gives the normal responder.
  if (v == nullptr || *v == '\0') return plugins::mdns::New(ctx, host);
  int port = std::string_view(v) == "any" ? freeLoopbackUDPPort() : std::atoi(v);
  // atoi yields 0 for text without leading digits, so "nine" ends here, as does the -1 of a failed
  // port search.
  if (port <= 0 || port > 65535) return base::Errorf("%s: no usable port in %q", kTestMdnsPort, v);
  return plugins::mdns::newWithLoopback(ctx, host, port, true);
}

// Puts off building until the first New and keeps the outcome, good or bad, for its lifetime. New
// and Shutdown share once_, so whichever comes first decides whether anything is built.
class lazyFactory final : public Factory {
 public:
  lazyFactory(std::string host, std::vector<std::string> protocols)
      : host_(std::move(host)), protocols_(std::move(protocols)) {}

  base::Result<std::shared_ptr<ydisc::T>> New(const context::Ptr& ctx) override {
    // Concurrent callers wait here until the build ends. It uses the first caller's ctx, and a
    // failure is not retried: later calls get the same error.
    std::call_once(once_, [&] {
      base::Result<std::shared_ptr<Factory>> f = newFactory(ctx, host_, protocols_);
      if (f.ok()) {
        f_ = *f;
      } else {
        err_ = f.error();
      }
    });
    if (err_) return err_;
    return f_->New(ctx);
  }

  void Shutdown() override {
    // If New has run, this does nothing. Otherwise it uses up once_, so a later New skips the
    // build and returns this error.
    std::call_once(once_, [&] { err_ = base::NewError("factory closed"); });
    // f_ is null when the build failed or never ran.
    if (f_) f_->Shutdown();
  }

 private:
  const std::string host_;
  const std::vector<std::string> protocols_;
  std::once_flag once_;
  // Written once under once_, then constant.
  std::shared_ptr<Factory> f_;
  base::Error err_;
};

}  // namespace

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Runs before tableMu is taken, so the lock covers only the table writes.
    discovery::Init();
    base::MutexLock l(&tableMu);
    table()["mdns"] = mdnsPlugin;
    table()["ble"] = [](const context::Ptr& ctx, const std::string& host) {
      return plugins::ble::New(ctx, host);
    };
  });
}

std::vector<std::string> Protocols() {
  Init();
  std::vector<std::string> names;
  base::MutexLock l(&tableMu);
  // The map is sorted by name, so "ble" comes before "mdns" whatever the insertion order.
  for (const auto& [name, f] : table()) names.push_back(name);
  return names;
}

pluginTable SetPluginFactoriesForTest(pluginTable t) {
  // Has to come first: a later first Init would write the default rows into the replacement.
  Init();
  base::MutexLock l(&tableMu);
  // t is a by-value parameter, so after the swap it holds the previous table.
  std::swap(table(), t);
  return t;
}

base::Result<std::shared_ptr<Factory>> New(const context::Ptr&,
                                           const std::vector<std::string>& protocols) {
  Init();
  std::vector<std::string> chosen = protocols.empty() ? Protocols() : protocols;
  pluginTable t = tableCopy();
  for (const std::string& name : chosen) {
    if (t.find(name) == t.end()) {
      return base::Errorf("discovery protocol %q is not supported", name);
    }
  }
  // The host name is read now, not at the build, so all plugins of this factory get the same one.
  return std::shared_ptr<Factory>(std::make_shared<lazyFactory>(hostName(), std::move(chosen)));
}

}  // namespace x::ref::lib::discovery::factory
