#include "x/ref/services/tidestore/server/e2e/e2e_testutil.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/child_testutil.h"
#include "x/ref/lib/security/init.h"
#include "x/ref/lib/security/principal.h"
#include "x/ref/runtime/internal/flow/conn/errors.h"
#include "x/ref/runtime/internal/flow/manager/errors.h"
#include "x/ref/runtime/internal/naming/namespace/namespace.h"
#include "x/ref/runtime/internal/rpc/client.h"
#include "x/ref/runtime/internal/rpc/errors.h"
#include "x/ref/runtime/internal/rpc/server.h"
#include "x/ref/runtime/protocols/tcp/tcp.h"
#include "x/ref/services/tidestore/server/dispatcher.h"
#include "x/ref/services/tidestore/server/types.h"
#include "y42/runtime.h"
#include "y42/security/caveat.h"
#include "y42/tidestore/tidestore.h"

namespace x::ref::services::tidestore::server::e2e {

void StartModules() {
  y42::tidestore::Init();
  x::ref::lib::security::Init();
  x::ref::runtime::internal::flow::conn::Init();
  x::ref::runtime::protocols::tcp::Init();
  x::ref::runtime::internal::flow::manager::Init();
  x::ref::runtime::internal::naming::namespace_::Init();
  x::ref::runtime::internal::rpc::Init();
  server::Init();
}

std::pair<y42::context::Ptr, std::function<void()>> WithCallStack(
    const y42::context::Ptr& ctx, std::shared_ptr<y42::security::Principal> p,
    const std::vector<std::string>& roots) {
  y42::context::Ptr out = y42::WithPrincipal(ctx, std::move(p));
  out = y42::WithNamespace(
      out, x::ref::runtime::internal::naming::namespace_::Namespace::New(roots).value());
  std::shared_ptr<y42::rpc::Client> client = x::ref::runtime::internal::rpc::NewClient(out, {});
  out = y42::WithClient(out, client);
  return {out, [client] { client->Close(); }};
}

y42::security::access::Permissions AllTo(const std::string& pattern) {
  y42::security::access::Permissions perms;
  perms.Add(y42::security::BlessingPattern(pattern),
            {"Admin", "Read", "Write", "Resolve", "Debug"});
  return perms;
}

std::shared_ptr<y42::security::Principal> NewClientOf(y42::security::Principal& server) {
  std::shared_ptr<y42::security::Principal> p = x::ref::lib::security::NewPrincipal().value();
  auto b = server.Bless(p->PublicKey(), server.BlessingStore()->Default().first, kClientExtension,
                        y42::security::unconstrainedUseCaveat());
  if (!b.ok() || x::ref::lib::security::SetDefaultBlessings(*p, *b)) return nullptr;
  return p;
}

base::Error servedStore::Start(const y42::context::Ptr& root, const std::string& rootDir,
                               const std::string& pattern, const y42::rpc::ServerOpts& opts) {
  ServiceOptions o;
  o.Perms = AllTo(pattern);
  o.RootDir = rootDir;
  o.DevMode = true;
  base::Result<std::shared_ptr<service>> s = NewService(root, o);
  if (!s.ok()) return s.error();
  svc = *s;
  y42::rpc::ListenSpec spec;
  spec.Addrs.push_back({"tcp", "127.0.0.1:0"});
  std::tie(ctx, stop) = y42::context::WithCancel(y42::WithListenSpec(root, spec));
  x::ref::runtime::internal::rpc::NewServerResult r =
      x::ref::runtime::internal::rpc::WithNewDispatchingServer(
          ctx, "", std::make_shared<dispatcher>(svc), nullptr, opts);
  if (r.err) return r.err;
  server = r.server;
  return base::Error();
}

void servedStore::Close() {
  if (stop) stop();
  if (server) server->Closed()->Wait();
  if (svc) svc->Close();
  svc.reset();
}

std::string servedStore::Name() const {
  y42::rpc::ServerStatus st = server->Status();
  return st.Endpoints.empty() ? "" : st.Endpoints[0].Name();
}

tempDir::tempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "e2e-XXXXXX").string();
  path = mkdtemp(tmpl.data()) ? tmpl : "";
}

tempDir::~tempDir() {
  std::error_code ec;
  if (!path.empty()) std::filesystem::remove_all(path, ec);
}

serverProcess::serverProcess(const std::string& program, const std::vector<std::string>& args,
                             const std::vector<std::string>& env) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
  std::vector<char*> argv = base::testing::ChildArgv(program, args);
  std::vector<std::string> storage;
  std::vector<char*> envp = base::testing::ChildEnvironment(env, storage);
  int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  stdin_ = in[1];
  stdout_ = out[0];
  if (rc != 0) {
    pid_ = -1;
    close(err[0]);
    return;
  }
  errReader_ = std::thread([this, fd = err[0]] {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard<std::mutex> l(mu_);
      err_.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
    close(fd);
    std::lock_guard<std::mutex> l(mu_);
    errDone_ = true;
    cv_.notify_all();
  });
}

serverProcess::~serverProcess() { Stop(); }

std::optional<std::string> serverProcess::ReadLine() {
  std::string line;
  char c;
  for (;;) {
    ssize_t n = stdout_ < 0 ? 0 : read(stdout_, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

std::string serverProcess::Endpoint() {
  while (std::optional<std::string> line = ReadLine()) {
    if (line->starts_with("ENDPOINT=")) return line->substr(9);
  }
  return "";
}

bool serverProcess::WriteLine(const std::string& line) {
  std::string s = line + "\n";
  size_t off = 0;
  while (stdin_ >= 0 && off < s.size()) {
    ssize_t n = write(stdin_, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return off == s.size();
}

bool serverProcess::WaitForStderr(const std::string& text) {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return errDone_ || err_.find(text) != std::string::npos; });
  return err_.find(text) != std::string::npos;
}

namespace {

size_t countIn(const std::string& s, const std::string& text) {
  size_t n = 0;
  for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + text.size())) ++n;
  return n;
}

}  // namespace

size_t serverProcess::CountStderr(const std::string& text) {
  std::lock_guard<std::mutex> l(mu_);
  return countIn(err_, text);
}

bool serverProcess::WaitForStderrCount(const std::string& text, size_t n,
                                       std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(mu_);
  // Each wake-up reads only what came since the last: a chatty process's
  // output stays linear to scan.
  size_t pos = 0, found = 0;
  bool ok = false;
  cv_.wait_for(l, limit, [&] {
    for (size_t at; (at = err_.find(text, pos)) != std::string::npos; pos = at + text.size()) {
      ++found;
    }
    if (err_.size() >= text.size()) pos = std::max(pos, err_.size() - text.size() + 1);
    return (ok = found >= n) || errDone_;
  });
  return ok;
}

std::string serverProcess::Stderr() {
  std::lock_guard<std::mutex> l(mu_);
  return err_;
}

void serverProcess::CloseInput() {
  if (stdin_ >= 0) close(stdin_);
  stdin_ = -1;
}

std::optional<int> serverProcess::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return status_;
  bool ended = true;
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    pollfd p{.fd = pidfd, .events = POLLIN, .revents = 0};
    int n;
    while ((n = poll(&p, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
    }
    close(pidfd);
    ended = n > 0;
  }
  if (!ended) kill(pid_, SIGKILL);
  int status = Stop();
  if (!ended) return std::nullopt;
  return status;
}

int serverProcess::Stop() {
  CloseInput();
  if (pid_ > 0) {
    while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (errReader_.joinable()) errReader_.join();
  if (stdout_ >= 0) close(stdout_);
  stdout_ = -1;
  return status_;
}

}  // namespace x::ref::services::tidestore::server::e2e
