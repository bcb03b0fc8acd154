/*
 * Gives tests child processes to talk to, a check for zombies, and temporary files. Piped wires
 * two pipes to a Process: WriteLine feeds the child, ReadLine takes its answers, and closing the
 * input is how a child that reads to the end is told to finish. ZombieChildren reads /proc to find
 * children that were not reaped, while DeadPid supplies an id whose process is gone.
 */
#include "x/ref/services/agent/internal/launcher/process_testutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace x::ref::services::agent::internal::launcher::testing {

// C linkage makes this name the C library's variable although it is declared inside a namespace.
extern "C" char** environ;

Piped::Piped(const std::string& path, const std::vector<std::string>& args,
             const std::vector<std::string>& env) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  Process::Options o;
  o.path = path;
  o.args = args;
  o.stdinFd = in[0];
  o.stdoutFd = out[1];
  // Options::env replaces the whole environment, so the extra entries are added to a copy of this
  // process's own.
  if (!env.empty()) {
    std::vector<std::string> all;
    for (char** e = environ; *e != nullptr; e++) all.emplace_back(*e);
    all.insert(all.end(), env.begin(), env.end());
    o.env = all;
  }
  auto p = Process::Start(o);
  // The child has its own copies of these ends. If out[1] stayed open here, ReadLine would never
  // see the end of the output.
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  out_ = fdopen(out[0], "r");
  if (p.ok()) proc_ = std::move(*p);
}

Piped::~Piped() {
  // Input is closed first because proc_.reset() waits for the child, and one that reads until the
  // end of its input would otherwise never exit.
  CloseInput();
  if (out_ != nullptr) fclose(out_);
  proc_.reset();
}

std::string Piped::ReadLine() {
  std::string line;
  int c;
  while (out_ != nullptr && (c = fgetc(out_)) != EOF && c != '\n')
    line.push_back(static_cast<char>(c));
  return line;
}

void Piped::WriteLine(const std::string& s) {
  std::string l = s + "\n";
  if (write(in_, l.data(), l.size()) < 0) {
  }
}

void Piped::CloseInput() {
  if (in_ >= 0) close(in_);
  // Makes a second call, such as the destructor's, harmless to a descriptor that has since reused
  // the number.
  in_ = -1;
}

namespace {
std::vector<pid_t> zombiesNow() {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  pid_t me = getpid();
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or ")", so fields are read
    // after the last one: "12 (a) b) Z 7" gives state Z and parent 7. A process that vanished
    // meanwhile yields no text and is skipped.
    size_t close = s.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(s.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == me && state == "Z") out.push_back(std::atoi(e->d_name));
  }
  closedir(d);
  return out;
}
}  // namespace

std::vector<pid_t> ZombieChildren() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::vector<pid_t> z = zombiesNow();
  while (!z.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    z = zombiesNow();
  }
  return z;
}

TempDir::TempDir() {
  const char* t = std::getenv("TMPDIR");
  std::string tmpl = std::string(t && *t ? t : "/tmp") + "/agenttest.XXXXXX";
  // On failure path_ stays empty, and the destructor then removes nothing.
  if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

void WriteExecutable(const std::string& path, const std::string& content) {
  // The temporary stream is closed at the end of this statement; a file still open for writing
  // could not be executed.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  chmod(path.c_str(), 0755);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Signal 0 only checks. A failure such as EPERM still means that the process exists.
bool Exists(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

pid_t DeadPid() {
  Process::Options o;
  o.path = "/bin/true";
  auto p = Process::Start(o);
  if (!p.ok()) return -1;
  pid_t pid = (*p)->Pid();
  (*p)->Wait();
  return pid;
}

}  // namespace x::ref::services::agent::internal::launcher::testing
