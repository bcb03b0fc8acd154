/*
 * Carries signals from handler context to an ordinary task through a pipe, because a handler must
 * not lock a mutex or touch a map. Notify creates the pipe and the task before it installs a
 * handler, so the handler finds a valid descriptor. Notify, Stop and the task share one registry
 * under its mutex; the handler uses only the pipe.
 */
#include "x/ref/lib/signals/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include "base/go.h"

namespace x::ref::lib::signals {
namespace {

int pipeFds[2] = {-1, -1};  // written by the handler, read by the task

void handler(int sig) {
  // write may change errno, which the interrupted code may be about to read.
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  // Nothing to do when the pipe is full: the signal is dropped.
  [[maybe_unused]] ssize_t n = write(pipeFds[1], &b, 1);
  errno = saved;
}

struct registry {
  std::mutex mu;
  std::map<int, std::vector<base::Chan<int>>> queues;  // by signal
  std::map<int, struct sigaction> previous;            // actions replaced
};

registry& reg() {
  static auto* r = new registry;  // never destroyed: signals may come late
  return *r;
}

void readLoop() {
  for (;;) {
    unsigned char b;
    ssize_t n = read(pipeFds[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // Copied so that the mutex is not held while sending.
    std::vector<base::Chan<int>> qs;
    {
      std::lock_guard<std::mutex> l(reg().mu);
      auto it = reg().queues.find(b);
      if (it != reg().queues.end()) qs = it->second;
    }
    for (const base::Chan<int>& q : qs) {
      if (!q.Closed()) q.TrySend(b);
    }
  }
}

base::Error start() {
  // Runs once; a failure is kept and returned to every later Notify.
  static base::Error err = [] {
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return base::NewError(strerror(errno));
    // Only the write end is non-blocking: the handler must not hang on a full pipe, while the task
    // sleeps in read.
    fcntl(pipeFds[1], F_SETFL, O_NONBLOCK);
    base::Go("signals", readLoop).Detach();
    return base::Error();
  }();
  return err;
}

}  // namespace

base::Error Notify(const base::Chan<int>& q, int sig) {
  if (base::Error err = start()) return err;
  std::lock_guard<std::mutex> l(reg().mu);
  std::vector<base::Chan<int>>& qs = reg().queues[sig];
  // Only the first queue installs the handler; doing it again would save our own handler as the
  // previous action.
  if (qs.empty()) {
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    struct sigaction old = {};
    if (sigaction(sig, &sa, &old) != 0) {
      reg().queues.erase(sig);
      return base::NewError(strerror(errno));
    }
    reg().previous[sig] = old;
  }
  qs.push_back(q);
  return base::Error();
}

void Stop(const base::Chan<int>& q) {
  std::lock_guard<std::mutex> l(reg().mu);
  for (auto it = reg().queues.begin(); it != reg().queues.end();) {
    // Removes every copy, so one Stop undoes repeated Notify calls.
    std::erase(it->second, q);
    if (it->second.empty()) {
      sigaction(it->first, &reg().previous[it->first], nullptr);
      reg().previous.erase(it->first);
      it = reg().queues.erase(it);
    } else {
      ++it;
    }
  }
}

bool HasDefaultAction(int sig) {
  struct sigaction cur = {};
  if (sigaction(sig, nullptr, &cur) != 0) return false;
  return (cur.sa_flags & SA_SIGINFO) == 0 && cur.sa_handler == SIG_DFL;
}

std::string Name(int sig) {
  const char* d = strsignal(sig);
  std::string s = d ? d : "signal " + std::to_string(sig);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace x::ref::lib::signals
