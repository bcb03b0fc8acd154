/*
 * Records the current process in a uniquely named file and later judges from such text whether
 * that process still exists. CreateLockFile writes the leading lines itself, then lets a ps child
 * append its output through the same descriptor. StillHeld strips those lines off the front of a
 * view in the order they were written and picks a check by version. The checks combine a signal
 * probe with a byte comparison of fresh ps output. Writing and checking share psArgs and SystemID,
 * so changing either makes the holders of existing files look different.
 */
#include "x/ref/services/agent/internal/lockutil/lockutil.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/fmt.h"
#include "base/strings.h"
#include "x/ref/services/agent/internal/launcher/process.h"

namespace x::ref::services::agent::internal::lockutil {

namespace {

using launcher::LookPath;
using launcher::Process;

// Ten seconds, in nanoseconds.
constexpr base::Duration kPsLimit = base::Duration::FromNanoseconds(10'000'000'000);

// The stored and the fresh output are compared byte for byte, so the columns and their order must
// be the same when a file is written and when it is checked.
std::vector<std::string> psArgs(int64_t pid) {
  return {"-o", "pid,lstart,user,comm", "-p", std::to_string(pid)};
}

// Reads "key:value\n" off the front of text: the value and what follows.
base::Error parseLine(std::string_view& text, std::string_view key, std::string_view whole,
                      std::string_view& value) {
  size_t nl = text.find('\n');
  std::string prefix = std::string(key) + ":";
  // On a mismatch text is left as it was; it advances only after a full match. For key PID and
  // "PID:42\nrest" the prefix is 4 long and nl is 6, so value is the 2 characters "42" and text
  // becomes "rest".
  if (nl == std::string_view::npos || text.substr(0, nl).substr(0, prefix.size()) != prefix ||
      nl < prefix.size()) {
    return base::NewError(base::Sprintf("couldn't parse %s from %s", key, whole));
  }
  value = text.substr(prefix.size(), nl - prefix.size());
  text.remove_prefix(nl + 1);
  return base::Error();
}

bool readFile(const char* path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream s;
  s << f.rdbuf();
  if (f.bad()) return false;
  out = s.str();
  return true;
}

// The output of ps for pid, or an error when ps is missing or fails.
base::Result<std::string> psOutput(int64_t pid) {
  auto ps = LookPath("ps");
  if (!ps.ok()) return ps.error();
  auto out = launcher::RunForOutput(*ps, psArgs(pid), "", kPsLimit);
  if (!out.ok()) return out.error();
  // A result without a status means ps was still running at the limit, so it is killed here.
  if (!out->status) {
    out->proc->Signal(SIGKILL).IgnoreError();
    return base::NewError("ps did not finish");
  }
  if (!launcher::Succeeded(*out->status)) {
    return base::NewError(launcher::StatusText(*out->status));
  }
  return std::move(out->out);
}

// Signal 0 to pid: false when there is no such process, true when it exists
// (also as another user's), an error otherwise.
base::Result<bool> alive(int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) {
    // kill(0 or -1, ...) would address groups of processes, not one.
    return base::NewError(base::Sprintf("couldn't parse PID from %d", pid));
  }
  if (kill(static_cast<pid_t>(pid), 0) == 0) return true;
  // ESRCH is the one answer that proves the process gone; EPERM means it exists but may not be
  // signalled.
  if (errno == ESRCH) return false;
  if (errno == EPERM) return true;
  return base::NewError(std::strerror(errno));
}

base::Result<bool> stillHeldV1(std::string_view rest, std::string_view whole) {
  std::string_view sysID;
  if (base::Error err = parseLine(rest, "SYSTEM ID", whole, sysID)) return err;
  auto mine = SystemID();
  if (!mine.ok()) return mine.error();
  // A pid has meaning only on the machine that issued it, so a foreign or unknown holder counts as
  // holding before the PID line is even parsed.
  if (sysID != *mine || sysID == "UNKNOWN") return true;
  std::string_view pidText;
  if (base::Error err = parseLine(rest, "PID", whole, pidText)) return err;
  int64_t pid = 0;
  auto [end, ec] = std::from_chars(pidText.data(), pidText.data() + pidText.size(), pid);
  if (ec != std::errc() || end != pidText.data() + pidText.size()) {
    return base::NewError(base::Sprintf("couldn't parse PID from %s", pidText));
  }
  auto live = alive(pid);
  if (!live.ok()) return live.error();
  if (!*live) return false;
  // The writer had no ps output to store, so a live pid is all the evidence there is.
  if (rest.empty()) return true;
  auto ps = psOutput(pid);
  // Without a fresh ps the pid cannot be told from a reused one; the lock is then taken as held.
  if (!ps.ok()) return true;
  // A reused pid shows another start time, user or command, so the texts differ and the lock
  // counts as free.
  return *ps == rest;
}

base::Result<bool> stillHeldV0(std::string_view rest) {
  // The first run of digits after a line feed and optional white space.
  int64_t pid = -1;
  // Starting after a line feed skips the ps header line. In "  PID ...\n  123 Mon ..." the blanks
  // before 123 are skipped and pid becomes 123.
  for (size_t i = 0; i < rest.size() && pid < 0; i++) {
    if (rest[i] != '\n') continue;
    size_t j = i + 1;
    while (j < rest.size() && std::strchr(" \t\n\r\f\v", rest[j]) != nullptr) j++;
    size_t k = j;
    while (k < rest.size() && rest[k] >= '0' && rest[k] <= '9') k++;
    if (k == j) continue;
    auto [end, ec] = std::from_chars(rest.data() + j, rest.data() + k, pid);
    // A number too large for int64_t leaves pid at -1, which ends in the parse error below.
    if (ec != std::errc()) break;
  }
  if (pid < 0) return base::NewError(base::Sprintf("failed to parse %s", rest));
  auto live = alive(pid);
  // Only a definite "no such process" decides here; an error from alive falls through to the ps
  // comparison.
  if (live.ok() && !*live) return false;
  auto ps = psOutput(pid);
  if (!ps.ok()) return ps.error();
  return *ps == rest;
}

}  // namespace

base::Result<std::string> SystemID() {
  std::string id;
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    if (readFile(path, id)) return std::string(base::TrimSpace(id));
  }
  struct stat st;
  if (stat("/proc/1", &st) != 0) {
    return base::NewError(base::Sprintf("stat /proc/1: %s", std::strerror(errno)));
  }
  // For example, 1 second and 500 nanoseconds give 1000000500.
  int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return std::to_string(ns);
}

base::Result<std::string> CreateLockFile(const std::string& dir, const std::string& prefix) {
  std::string path = dir + "/" + prefix + "XXXXXX";
  // The six X are replaced in place, so path holds the real name from here on.
  int fd = mkostemp(path.data(), O_CLOEXEC);  // 0600, created exclusively
  if (fd < 0) {
    return base::NewError(base::Sprintf("open %s: %s", path, std::strerror(errno)));
  }
  auto fail = [&](base::Error err) -> base::Result<std::string> {
    close(fd);
    unlink(path.c_str());
    return err;
  };
  auto writeAll = [&](const std::string& s) -> base::Error {
    size_t off = 0;
    while (off < s.size()) {
      // A write may take only part of the data; off moves by what was taken, and an interrupted
      // call is retried.
      ssize_t n = write(fd, s.data() + off, s.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::NewError(base::Sprintf("write %s: %s", path, std::strerror(errno)));
      off += static_cast<size_t>(n);
    }
    return base::Error();
  };
  if (base::Error err = writeAll("VERSION:1\n")) return fail(err);
  auto id = SystemID();
  if (!id.ok()) return fail(id.error());
  if (base::Error err = writeAll(base::Sprintf("SYSTEM ID:%s\nPID:%d\n", *id, getpid()))) {
    return fail(err);
  }
  // When ps is missing or does not start, the file ends after the PID line, which stillHeldV1
  // accepts.
  if (auto ps = LookPath("ps"); ps.ok()) {
    // ps writes straight after our lines: the child shares the file offset.
    Process::Options o;
    o.path = *ps;
    o.args = psArgs(getpid());
    o.stdoutFd = fd;
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    o.stderrFd = null;
    auto p = Process::Start(o);
    if (null >= 0) close(null);
    // Waiting ensures that ps has written its part before the path is handed out.
    if (p.ok()) (*p)->Wait();
  }
  // Closing can report a delayed write error. The fail helper is not used because it would close
  // fd a second time.
  if (close(fd) != 0) {
    base::Error err = base::NewError(base::Sprintf("close %s: %s", path, std::strerror(errno)));
    unlink(path.c_str());
    return err;
  }
  return path;
}

base::Result<bool> StillHeld(std::string_view content) {
  std::string_view rest = content;
  std::string_view value;
  if (base::Error err = parseLine(rest, "VERSION", content, value)) return err;
  uint32_t version = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), version);
  // The whole value must be digits: "1x" stops the parser before the x and is refused.
  if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
    return base::NewError(base::Sprintf("couldn't parse version from %s", value));
  }
  switch (version) {
    case 0:
      return stillHeldV0(rest);
    case 1:
      return stillHeldV1(rest, content);
    default:
      return base::NewError(base::Sprintf("unknown version: %d", version));
  }
}

}  // namespace x::ref::services::agent::internal::lockutil
