// tidestored: the database service in a process of its own, started
// through the runtime and served as the library serves it (no mount name),
// which prints "ENDPOINT=<name>" on standard output. It serves until its
// application cycle is asked to stop, it gets SIGTERM or SIGINT, or its
// standard input ends when that is a terminal (Ctrl-D), a pipe or a stream
// socket (each logged); then it stops the server, letting the calls in progress
// finish within the lame-duck time, closes the service and shuts the
// runtime down. A second such signal while it stops ends it at once. It
// stops so whatever signal mask its parent hands it, and a standard error
// that fails (a pipe whose reader went) loses log lines, not the store.
// Every few seconds it hands the memory its allocator keeps free back to
// the system.
// --help (or -h) prints the flags and their defaults and exits with 0.
// --name mounts the server under that name in the namespace roots; the
// store's engine and the sync engine's neighbourhood advertising follow
// --engine and --skip-publish-in-nh.
//
//   tidestored --root-dir=/data/ts --y42.tcp.protocol=tcp --y42.tcp.address=127.0.0.1:0
//              --y42.credentials=/creds --y42.permissions.literal='{"Admin":{"In":["..."]}}'
//              --name=i1 --y42.namespace.root=/@6@tcp@127.0.0.1:4000@@@m@@@ --skip-publish-in-nh
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#if defined(TS_JEMALLOC)
#include <jemalloc/jemalloc.h>
#define TS_STRINGIFY_(x) #x
#define TS_STRINGIFY(x) TS_STRINGIFY_(x)
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/flag.h"
#include "base/go.h"
#include "base/select.h"
#include "base/signal.h"
#include "base/time.h"
#include "x/ref/lib/signals/signals.h"
#include "x/ref/runtime/internal/modules.h"
#include "x/ref/services/tidestore/tidestorelib/serve.h"
#include "y42/appcycle.h"
#include "y42/context/context.h"
#include "y42/root.h"

#if defined(TS_JEMALLOC)
// jemalloc's settings, read when the process starts. It makes four arenas a
// processor by default, each with its own partly used pages of every size
// class and its own tables: a store's threads are mostly idle, and under
// steady sync of three instances what the 33 arenas kept beside the live
// objects (a quarter as much again, and 10 MB of tables) grew with the
// history, more in one instance than another as the freed objects fell. Two
// arenas keep it to what the live objects need; the threads' caches serve
// most allocations without the arena's lock.
const char* malloc_conf = "narenas:2";
#endif

namespace lib = ::x::ref::services::tidestore::tidestorelib;
namespace signals = ::x::ref::lib::signals;

namespace {

// The allocator keeps the memory that a burst of work freed (an exchange
// with a peer that was long behind, a large commit, many calls at once)
// resident in its arenas, each thread's arena up to its own highest mark:
// under steady sync the process grew with its history while the memory in
// use stayed flat. The free pages go back to the system this often, so
// that resident memory follows what is in use.
constexpr base::Duration kReleaseFreedEvery = 5 * base::Second;

// Hands the allocator's free pages back to the system.
//
// tidestored runs for months and is linked with an allocator made for
// that (TS_JEMALLOC, the build's choice; the shared library leaves its
// host's allocator alone). The C library's scatters the small blocks freed
// at different times (the store's cached blocks, flushed write buffers, an
// exchange's messages) over one arena a thread, between blocks still in
// use, where trimming cannot reach their pages: under steady sync of three
// instances it held some 10 MB more than this one every 90,000 updates.
void releaseFreed() {
#if defined(TS_JEMALLOC)
  mallctl("arena." TS_STRINGIFY(MALLCTL_ARENAS_ALL) ".purge", nullptr, nullptr, nullptr, 0);
#elif defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// Calls releaseFreed every kReleaseFreedEvery until done fires; with
// another C library, whose allocator keeps what it keeps, no task.
base::Task releaseFreedMemory(base::SignalPtr done) {
#if defined(TS_JEMALLOC) || defined(__GLIBC__)
  return base::Go("release-freed", [done] {
    for (bool stop = false; !stop;) {
      base::Select().OnSignal(done, [&] { stop = true; }).After(kReleaseFreedEvery).Run();
      if (!stop) releaseFreed();
    }
  });
#else
  return base::Task();
#endif
}

// Descriptors 0 to 2 as the process got them, made sure of before any
// library's constructor runs: one may open a descriptor of its own (the
// sampling profiler's unwinder opens a pipe at load), which takes the
// lowest free number. A store started with its standard input closed would
// then read another component's pipe as its input, and one started with its
// standard error closed could write its log into whatever took that number.
// So each closed one is opened on /dev/null here, and standard input's
// state is kept for main. Written once, before any thread or static
// constructor of this program runs: plain data, initialised as constants.
struct {
  bool inputClosed;
} startStreams;

// Plain system calls: this runs before the libraries' initialisers, a
// sanitizer's wrappers perhaps among them.
void takeStandardStreams(int, char**, char**) {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (syscall(SYS_fcntl, fd, F_GETFD) >= 0 || errno != EBADF) continue;
    if (fd == STDIN_FILENO) startStreams.inputClosed = true;
    // Those below are open, so the lowest free number is fd itself.
    long null =
        syscall(SYS_openat, AT_FDCWD, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      syscall(SYS_dup3, null, fd, 0);
      syscall(SYS_close, null);
    }
  }
}

// The signals that stop the store.
constexpr int kStopSignals[] = {SIGTERM, SIGINT};

// A parent that takes signals in one thread of its own (sigwait, signalfd)
// blocks them in its others and hands that mask on through exec: the
// store's handlers would never run, and the signal would stay pending for
// good. Each thread has its own mask, taken from the thread that starts
// it, so the stop signals are let in here, before any thread starts,
// and every thread inherits that. One already pending then takes its
// default action: the store ends before it serves. A plain system call,
// as above.
void unblockStopSignals(int, char**, char**) {
  // The kernel's signal set: bit sig - 1 for each signal, in longs.
  constexpr int kBits = 8 * static_cast<int>(sizeof(unsigned long));
  unsigned long set[(_NSIG - 1 + kBits - 1) / kBits] = {};
  for (int sig : kStopSignals) set[(sig - 1) / kBits] |= 1UL << ((sig - 1) % kBits);
  syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, set, nullptr, sizeof set);
}

// Ends the delivery of the stop signals to sigs and gives them their
// default action, whatever the parent left them at: once a signal has
// asked the store to stop, a second one ends it at once, even where the
// stop cannot go on (a log line to a full standard error that nobody
// reads) or the parent ignored the signal.
void letStopSignalsEnd(const base::Chan<int>& sigs) {
  signals::Stop(sigs);
  struct sigaction sa = {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int sig : kStopSignals) sigaction(sig, &sa, nullptr);
}

// An executable's pre-initialisers run before the constructors of every
// library it loads.
using initFunc = void (*)(int, char**, char**);
[[gnu::used, gnu::section(".preinit_array")]] initFunc kTakeStandardStreams = takeStandardStreams;
[[gnu::used, gnu::section(".preinit_array")]] initFunc kUnblockStopSignals = unblockStopSignals;

// Does nothing: a write to a pipe or FIFO whose reader has gone (standard
// error read by a log collector that restarted, "tidestored 2>&1 | head")
// then fails with EPIPE where SIGPIPE's default action ended the store at
// its next log line. A handler, not SIG_IGN, so that the programs the
// store starts (the security agent) get the default action back at exec.
void brokenPipe(int) {}

// Where SIGPIPE has its default action, handles it with brokenPipe.
void surviveBrokenPipes() {
  if (!signals::HasDefaultAction(SIGPIPE)) return;
  struct sigaction sa = {};
  sa.sa_handler = brokenPipe;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &sa, nullptr);
}

// The inode of the Unix socket connected to the one whose inode is ino,
// as the kernel's socket diagnostics tell it ("ss -x" shows it as the
// peer); 0 when it has none, or the kernel does not tell (no diagnostics,
// or a sandbox that refuses them).
ino_t unixPeer(ino_t ino) {
  int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return 0;
  struct {
    nlmsghdr h;
    unix_diag_req r;
  } req = {};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.h.nlmsg_flags = NLM_F_REQUEST;
  req.r.sdiag_family = AF_UNIX;
  req.r.udiag_states = ~0u;
  req.r.udiag_ino = static_cast<__u32>(ino);
  req.r.udiag_show = UDIAG_SHOW_PEER;
  req.r.udiag_cookie[0] = req.r.udiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // The kernel answers within the send: the reply is there or never comes.
  char buf[512];
  ssize_t n = -1;
  if (send(nl, &req, sizeof req, 0) == static_cast<ssize_t>(sizeof req)) {
    n = recv(nl, buf, sizeof buf, MSG_DONTWAIT);
  }
  close(nl);
  // The answer: a header, the socket's record, then its attributes.
  constexpr size_t kAttrsAt = NLMSG_LENGTH(sizeof(unix_diag_msg));
  nlmsghdr h;
  if (n < static_cast<ssize_t>(kAttrsAt)) return 0;
  std::memcpy(&h, buf, sizeof h);
  const size_t end = std::min<size_t>(h.nlmsg_len, static_cast<size_t>(n));
  if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY) return 0;
  for (size_t at = kAttrsAt; at + sizeof(rtattr) <= end;) {
    rtattr a;
    std::memcpy(&a, buf + at, sizeof a);
    if (a.rta_len < sizeof a || at + a.rta_len > end) break;
    if (a.rta_type == UNIX_DIAG_PEER && a.rta_len >= RTA_LENGTH(sizeof(__u32))) {
      __u32 peer;
      std::memcpy(&peer, buf + at + RTA_LENGTH(0), sizeof peer);
      return peer;
    }
    at += RTA_ALIGN(a.rta_len);
  }
  return 0;
}

// An Internet socket's address and port. An IPv4 address mapped into
// IPv6 is taken as the IPv4 address: a dual-stack socket names so the IPv4
// socket at the other end of its connection, which names itself plainly.
struct internetName {
  sa_family_t family = AF_UNSPEC;  // AF_INET or AF_INET6; else no name
  unsigned char addr[16] = {};
  in_port_t port = 0;
  uint32_t scope = 0;  // a link-local IPv6 address's interface

  internetName() = default;
  explicit internetName(const sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET) {
      const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
      family = AF_INET;
      std::memcpy(addr, &in.sin_addr, sizeof in.sin_addr);
      port = in.sin_port;
    } else if (ss.ss_family == AF_INET6) {
      const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
      port = in6.sin6_port;
      if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
        family = AF_INET;
        std::memcpy(addr, in6.sin6_addr.s6_addr + 12, 4);
      } else {
        family = AF_INET6;
        std::memcpy(addr, &in6.sin6_addr, sizeof in6.sin6_addr);
        scope = in6.sin6_scope_id;
      }
    }
  }
  bool operator==(const internetName&) const = default;
};

// A connected Internet socket's own name and its peer's; neither has a
// family when fd is no such socket.
struct socketNames {
  internetName own, peer;

  explicit socketNames(int fd) {
    sockaddr_storage o{}, p{};
    socklen_t on = sizeof o, pn = sizeof p;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&o), &on) == 0 &&
        getpeername(fd, reinterpret_cast<sockaddr*>(&p), &pn) == 0) {
      own = internetName(o);
      peer = internetName(p);
    }
  }
  bool Known() const { return own.family != AF_UNSPEC && peer.family != AF_UNSPEC; }
};

// Whether a is b's peer and b a's: the two ends of one connection.
bool otherWayRound(const socketNames& a, const socketNames& b) {
  return a.Known() && b.Known() && a.own == b.peer && a.peer == b.own;
}

// Whether the socket fd is a connection whose other end's closing ends
// it, as standard input that stops the store (a stream or packet socket);
// datagrams have no end, so their other end can be left alone.
bool endsWhenClosed(int fd) {
  int type = 0;
  socklen_t n = sizeof type;
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &n) == 0 &&
         (type == SOCK_STREAM || type == SOCK_SEQPACKET);
}

// What tells the other end of standard input among this process's
// descriptors: one open for writing on its pipe or FIFO; the Unix socket
// that the kernel names as its peer (socket inodes are unique); the
// Internet socket whose addresses are its own the other way round.
struct inputsOtherEnd {
  enum { kNone, kPipe, kUnixSocket, kInternetSocket } kind = kNone;
  struct stat in = {};
  ino_t peer = 0;                    // kUnixSocket
  std::optional<socketNames> names;  // kInternetSocket

  inputsOtherEnd() {
    if (fstat(STDIN_FILENO, &in) != 0) return;
    if (S_ISFIFO(in.st_mode)) {
      kind = kPipe;
    } else if (S_ISSOCK(in.st_mode) && endsWhenClosed(STDIN_FILENO)) {
      names.emplace(STDIN_FILENO);
      if (names->Known()) {
        kind = kInternetSocket;
      } else if ((peer = unixPeer(in.st_ino)) != 0) {
        kind = kUnixSocket;
      }
    }
  }

  bool HeldBy(int fd) const {
    struct stat st;
    if (kind == kNone || fstat(fd, &st) != 0) return false;
    switch (kind) {
      case kPipe: {
        const int flags = fcntl(fd, F_GETFL);
        return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && S_ISFIFO(st.st_mode) &&
               st.st_dev == in.st_dev && st.st_ino == in.st_ino;
      }
      case kUnixSocket:
        return S_ISSOCK(st.st_mode) && st.st_dev == in.st_dev && st.st_ino == peer;
      case kInternetSocket:
        return S_ISSOCK(st.st_mode) && otherWayRound(socketNames(fd), *names);
      case kNone:
        break;
    }
    return false;
  }
};

// Closes the descriptors beyond the standard three that hold the other end
// of standard input (the write end of its pipe or FIFO, the other socket of
// its connection): a parent that did not mark its end close-on-exec hands
// it on, and while the store holds it, its input never ends, nor does the
// store stop when that parent dies. Nothing here writes to its own input.
// Returns their numbers.
std::vector<int> closeInputsOtherEnd() {
  std::vector<int> found;
  const inputsOtherEnd end;
  if (end.kind == inputsOtherEnd::kNone) return found;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return found;
  while (const dirent* e = readdir(d)) {
    const int fd = std::atoi(e->d_name);
    if (fd > STDERR_FILENO && fd != dirfd(d) && end.HeldBy(fd)) found.push_back(fd);
  }
  closedir(d);
  for (int fd : found) close(fd);
  return found;
}

// Why the end of standard input does not ask the store to stop, or empty
// when it does: so for a terminal (Ctrl-D), a pipe or a stream socket,
// which whoever started the store holds open and closes to say so (a parent
// process that dies closes it too, so that its store does not outlive it).
// Not so where no end can come or where it is there from the start and says
// nothing: no standard input, /dev/null or a file, which a store started in
// the background gets (a service manager, nohup, "&" in a script), a
// descriptor open for writing only, a FIFO this process holds open for
// writing itself, a listening or datagram socket. Such a store serves until
// a signal or its application cycle stops it.
std::string inputHasNoEnd() {
  struct stat st;
  if (startStreams.inputClosed || fstat(STDIN_FILENO, &st) != 0) return "No standard input";
  const int access = fcntl(STDIN_FILENO, F_GETFL) & O_ACCMODE;
  if (access == O_WRONLY) return "Standard input is open for writing only";
  if (isatty(STDIN_FILENO)) return "";
  if (S_ISFIFO(st.st_mode)) {
    return access == O_RDWR ? "Standard input is a FIFO this store holds open for writing" : "";
  }
  if (S_ISSOCK(st.st_mode)) {
    int listening = 0;
    socklen_t n = sizeof listening;
    getsockopt(STDIN_FILENO, SOL_SOCKET, SO_ACCEPTCONN, &listening, &n);
    if (listening != 0) return "Standard input is a listening socket";
    return endsWhenClosed(STDIN_FILENO) ? "" : "Standard input is a socket of datagrams";
  }
  return "Standard input is not a terminal, pipe or socket";
}

// How long a store whose terminal belongs for now to other jobs (it runs
// in the background of a shell) waits before it reads it again; brought
// to the foreground, it sees Ctrl-D at most this late.
constexpr auto kTerminalRetry = std::chrono::seconds(1);

// How reading standard input came to an end.
struct inputOutcome {
  bool ended = false;  // its end came: the store stops
  std::string error;   // the error that ended it, or that stopped the reading
};

// Whether this process is a job in the background of its terminal, on
// standard input: what a read of it that fails with EIO means there.
// Otherwise that read says that the terminal's other side has gone.
bool inBackgroundOfTerminal() {
  pid_t fg = tcgetpgrp(STDIN_FILENO);
  return fg >= 0 && fg != getpgrp();
}

// Whether standard input, a terminal, reads lines (canonical mode), where
// Ctrl-D at the start of a line reads as nothing: its end.
bool readsLines() {
  termios t{};
  return tcgetattr(STDIN_FILENO, &t) != 0 || (t.c_lflag & ICANON) != 0;
}

// What waiting on standard input came to.
enum class waited { kInput, kHungUp, kFailed };

// Waits until standard input has something to read, hangs up or fails.
waited waitForInput() {
  pollfd p{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
  while (poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return waited::kFailed;
  }
  if ((p.revents & POLLIN) != 0) return waited::kInput;
  return (p.revents & POLLHUP) != 0 ? waited::kHungUp : waited::kFailed;
}

// Reads standard input to its end. Only a read of nothing is the end (or
// the end of a connection or terminal that went away), and on a pipe or a
// terminal that does not read lines only a hang-up; where the open file does not
// block (a parent may have set that on the file it shares), the read waits
// for input and is tried again. A job in the background that
// reads its terminal gets SIGTTIN, which would suspend the whole store;
// with the signal blocked in this thread the read fails with EIO instead,
// and is tried again later. Any other failure stops the reading, not the
// store.
inputOutcome readInputToItsEnd() {
  sigset_t ttin;
  sigemptyset(&ttin);
  sigaddset(&ttin, SIGTTIN);
  pthread_sigmask(SIG_BLOCK, &ttin, nullptr);
  const bool terminal = isatty(STDIN_FILENO);
  struct stat st;
  const bool fifo = fstat(STDIN_FILENO, &st) == 0 && S_ISFIFO(st.st_mode);
  char buf[256];
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) continue;
    if (n == 0 && (fifo || (terminal && !readsLines()))) {
      // A terminal that does not read lines has no end but a hang-up: a
      // read with nothing typed returns nothing (MIN 0). So does a FIFO
      // whose writer has not come yet, which hangs up once one has come
      // and gone (a pipe whose writer went hangs up at once). Wait for
      // input or the hang-up.
      waited w = waitForInput();
      if (w == waited::kInput) continue;
      if (w == waited::kHungUp) return {true, ""};
      return {false, "waiting for input failed"};
    }
    if (n == 0) return {true, ""};
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // After a hang-up the read tells the end.
      if (waitForInput() == waited::kFailed) return {false, "waiting for input failed"};
      continue;
    }
    if (err == EIO && terminal && inBackgroundOfTerminal()) {
      std::this_thread::sleep_for(kTerminalRetry);
      continue;
    }
    return {err == ECONNRESET || (err == EIO && terminal), std::strerror(err)};
  }
}

// Whether the command line asks for help, read as the flag parser reads it:
// flags up to "--" or the first argument that is not one, a flag that takes
// a value and has none after "=" taking the next argument.
bool helpAsked(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--" || a.size() < 2 || a[0] != '-') return false;
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    std::string_view name = a.substr(0, a.find('='));
    const base::Flag* f = base::CommandLine().Lookup(name);
    if (f == nullptr) return name == "help" || name == "h";
    if (name.size() == a.size() && !f->value->IsBoolFlag()) ++i;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  surviveBrokenPipes();
  const std::vector<int> closedOtherEnds = closeInputsOtherEnd();
  const std::string noEnd = inputHasNoEnd();
  lib::Opts opts;
  base::CommandLine().StringVar(&opts.RootDir, "root-dir", "",
                                "directory of the stored databases; empty: a fresh one");
  base::CommandLine().BoolVar(&opts.DevMode, "dev-mode", true,
                              "keep the virtual clock off the network");
  base::CommandLine().StringVar(&opts.Name, "name", "",
                                "name to mount the server under; empty: not mounted");
  base::CommandLine().StringVar(&opts.Engine, "engine", "",
                                "storage engine, leveldb or memstore; empty: leveldb");
  base::CommandLine().BoolVar(&opts.SkipPublishInNh, "skip-publish-in-nh", false,
                              "keep the sync engine from advertising in the neighbourhood");
  x::ref::runtime::internal::InitModules();
  if (helpAsked(argc, argv)) {
    std::string text = "Usage of tidestored:\n" + base::CommandLine().DefaultsText();
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  auto [ctx, shutdown] = y42::Init();

  // From here on a termination request stops the program as the end of its
  // input does.
  base::Chan<int> sigs(1);
  for (int sig : kStopSignals) {
    if (base::Error err = signals::Notify(sigs, sig)) {
      ctx->Fatalf("tidestored: cannot handle signal %v: %v", signals::Name(sig), err);
    }
  }
  lib::Served s = lib::Serve(ctx, opts);
  base::SignalPtr released = base::NewSignal();
  base::Task release = releaseFreedMemory(released);

  // Stop when the application cycle says so, a signal comes, or standard
  // input ends where that asks it.
  base::Chan<std::string> stop(2);
  y42::GetAppCycle(ctx)->WaitForStop(ctx, stop);
  base::Chan<inputOutcome> inputEnded(1);
  if (!closedOtherEnds.empty()) {
    ctx->Infof("Closed descriptors %v: they held the other end of standard input", closedOtherEnds);
  }
  if (noEnd.empty()) {
    base::Go("stdin", [inputEnded] { inputEnded.TrySend(readInputToItsEnd()); }).Detach();
  } else {
    ctx->Infof("%s: a signal or the application cycle stops this store", noEnd);
  }
  for (bool stopping = false; !stopping;) {
    base::Select()
        .Recv(stop, [&](std::optional<std::string>) { stopping = true; })
        .Recv(inputEnded,
              [&, c = ctx](std::optional<inputOutcome> in) {
                if (!in) return;
                if (!in->ended) {
                  // Nothing more comes of it: a signal or the cycle stops
                  // the store.
                  c->Infof("Standard input failed (%v): no longer read", in->error);
                  inputEnded = base::Chan<inputOutcome>::Nil();
                  return;
                }
                stopping = true;
                if (in->error.empty()) {
                  c->Infof("Standard input ended: stopping");
                } else {
                  c->Infof("Standard input ended (%v): stopping", in->error);
                }
              })
        .Recv(sigs,
              [&, c = ctx](std::optional<int> sig) {
                stopping = true;
                // Before the log line, which may block.
                letStopSignalsEnd(sigs);
                if (sig) c->Infof("Received signal %v", signals::Name(*sig));
              })
        .Run();
  }
  signals::Stop(sigs);
  released->Close();
  if (release.joinable()) release.Join();

  s.Cleanup();
  shutdown();
  return 0;
}
