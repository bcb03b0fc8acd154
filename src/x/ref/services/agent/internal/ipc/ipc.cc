#include "x/ref/services/agent/internal/ipc/ipc.h"

#include <ctype.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "base/fmt.h"
#include "base/go.h"
#include "base/mutex.h"
#include "base/waitgroup.h"
#include "x/lib/ylog/ylog.h"
#include "x/ref/services/agent/agent.h"
#include "y42/ydl/native.h"

namespace x::ref::services::agent::internal::ipc {

namespace yom = ::y42::yom;
namespace ylog = ::x::lib::ylog;

namespace {

// The socket-protocol version this end speaks.
constexpr int32_t kVersion = 1;

// The system's text for err in lower case ("no such file or directory").
std::string errnoText(int err) {
  std::string t = strerror(err);
  if (!t.empty()) t[0] = static_cast<char>(tolower(static_cast<unsigned char>(t[0])));
  return t;
}

base::Error SysError(std::string_view op, int err) {
  return base::NewError(base::Sprintf("%s: %s", op, errnoText(err)));
}

// Gathers the values of one message, written to the socket at once by Flush:
// one system call per message, not one per value.
class FdSink final : public yom::ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  base::Error Write(std::string_view data) override {
    buf_.append(data);
    return base::Error();
  }
  base::Error Flush() {
    std::string_view data = buf_;
    base::Error err = writeAll(data);
    buf_.clear();
    return err;
  }
  // Drops what was gathered: a message that failed half-way is not sent.
  void Discard() { buf_.clear(); }

 private:
  base::Error writeAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return SysError("write", errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return base::Error();
  }

  const int fd_;
  std::string buf_;
};

class FdSource final : public yom::ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  yom::ReadResult Read(std::span<uint8_t> window) override {
    while (true) {
      ssize_t n = ::recv(fd_, window.data(), window.size(), 0);
      if (n > 0) return {static_cast<size_t>(n), base::Error()};
      if (n == 0) return {0, base::EndOfStream()};
      if (errno == EINTR) continue;
      return {0, SysError("read", errno)};
    }
  }

 private:
  const int fd_;
};

// A unix-socket address for path, or an error for a path that cannot be one.
base::Error UnixAddr(std::string_view path, sockaddr_un* addr) {
  *addr = {};
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr->sun_path)) {
    return base::Errorf("unix socket path %q is too long or empty", path);
  }
  memcpy(addr->sun_path, path.data(), path.size());
  return base::Error();
}

// Set on the endpoint's own threads, so that Close does not wait for itself.
thread_local const IPC::State* currentEndpoint = nullptr;

}  // namespace

void internal::LogDecodeError(size_t index, const base::Error& err) {
  ylog::VI(3)->Infof("decode error for argument %d: %v", index, err);
}

// A call waiting for its answer, which the reader (or whoever ends the
// call) hands over with set, once.
class Pending {
 public:
  std::vector<ValueReader> results;

  void set(base::Error err) EXCLUDES(mu_) {
    err_ = std::move(err);
    {
      base::MutexLock l(&mu_);
      done_.store(true, std::memory_order_release);
    }
    // After the unlock, so that the woken caller does not block on mu_ again;
    // the setter holds its own reference to this.
    cv_.Signal();
  }

  // The answer usually comes within tens of microseconds: the caller looks
  // for it that long, letting other runnable threads go first, before it
  // sleeps, which saves it a wake-up.
  base::Error wait() EXCLUDES(mu_) {
    auto end = std::chrono::steady_clock::now() + kSpin;
    while (!done_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < end) {
      std::this_thread::yield();
    }
    base::MutexLock l(&mu_);
    while (!done_.load(std::memory_order_acquire)) cv_.Wait(&mu_);
    return err_;
  }

 private:
  static constexpr auto kSpin = std::chrono::microseconds(50);
  base::Mutex mu_;
  base::CondVar cv_;
  std::atomic<bool> done_{false};
  // Written once, before done_.
  base::Error err_;
};

struct IPC::State {
  // Written by Serve before the endpoint has connections; read by readers.
  std::map<std::string, Method, std::less<>> handlers;

  base::Mutex mu;
  int listener GUARDED_BY(mu) = -1;
  std::vector<std::shared_ptr<IPCConn>> conns GUARDED_BY(mu);
  base::Time idleStartTime GUARDED_BY(mu);

  // Every thread of the endpoint: readers, request tasks, the accept loop.
  base::WaitGroup tasks;

  // Starts a thread of the endpoint; false when none could start.
  bool go(std::string name, std::function<void()> fn) {
    tasks.Add(1);
    bool ok = base::GoDetached(std::move(name), [this, fn = std::move(fn)] {
      currentEndpoint = this;
      fn();
      currentEndpoint = nullptr;
      tasks.Done();
    });
    if (!ok) tasks.Done();
    return ok;
  }
};

struct IPCConn::State {
  State(int fd, std::shared_ptr<IPC::State> ipc)
      : fd(fd),
        ipc(std::move(ipc)),
        sink(std::make_shared<FdSink>(fd)),
        enc(yom::NewEncoder(sink)),
        dec(yom::NewDecoder(std::make_shared<FdSource>(fd))) {}

  const int fd;
  const std::shared_ptr<IPC::State> ipc;

  base::Mutex mu;
  base::CondVar writable_cv;
  // False until this end's ConnInfo is on the stream.
  bool writable GUARDED_BY(mu) = false;
  bool closed GUARDED_BY(mu) = false;
  // Written under mu, with enc.
  const std::shared_ptr<FdSink> sink;
  const std::unique_ptr<yom::Encoder> enc PT_GUARDED_BY(mu);
  uint64_t nextId GUARDED_BY(mu) = 0;
  std::map<uint64_t, std::shared_ptr<Pending>> rpcs GUARDED_BY(mu);

  // Read by the reader thread alone.
  const std::unique_ptr<yom::Decoder> dec;
  std::atomic<int> requestTasks{0};

  // Waits until the stream may be written; the caller holds mu.
  void awaitWritable() REQUIRES(mu) {
    while (!writable && !closed) writable_cv.Wait(&mu);
  }
};

IPCConn::IPCConn(std::unique_ptr<State> s) : s_(std::move(s)) {}

// Only now may the descriptor be reused: nobody can write to it any more.
IPCConn::~IPCConn() { ::close(s_->fd); }

namespace {

using ConnPtr = std::shared_ptr<IPCConn>;
using IPCStatePtr = std::shared_ptr<IPC::State>;

void readLoop(const ConnPtr& conn);

// Starts a connection on a socket; the caller holds the endpoint mutex.
// Nullptr (the socket closed) when no reader thread could start.
ConnPtr newConnLocked(const IPCStatePtr& ipc, int fd) REQUIRES(ipc->mu) {
  auto conn = std::make_shared<IPCConn>(std::make_unique<IPCConn::State>(fd, ipc));
  ipc->conns.push_back(conn);
  ipc->idleStartTime = base::Time();
  if (!ipc->go("ipc-reader", [conn] { readLoop(conn); })) {
    ipc->conns.pop_back();
    if (ipc->conns.empty()) ipc->idleStartTime = base::Now();
    return nullptr;
  }
  return conn;
}

// Removes conn from its endpoint and shuts its socket down.
void closeConn(const ConnPtr& conn) {
  IPCConn::State& s = conn->state();
  {
    base::MutexLock l(&s.ipc->mu);
    auto& conns = s.ipc->conns;
    auto it = std::find(conns.begin(), conns.end(), conn);
    if (it != conns.end()) {
      *it = std::move(conns.back());
      conns.pop_back();
      if (conns.empty()) s.ipc->idleStartTime = base::Now();
    }
  }
  ::shutdown(s.fd, SHUT_RDWR);
}

void finish(const ConnPtr& conn) {
  closeConn(conn);
  IPCConn::State& s = conn->state();
  std::map<uint64_t, std::shared_ptr<Pending>> rpcs;
  {
    base::MutexLock l(&s.mu);
    s.closed = true;
    rpcs.swap(s.rpcs);
  }
  s.writable_cv.SignalAll();
  for (auto& [id, p] : rpcs) p->set(base::EndOfStream());
}

// Skips n values of the stream.
base::Error skipValues(yom::Decoder& dec, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) {
    if (base::Error err = dec.SchemaDecoder().SkipValue()) return err;
  }
  return base::Error();
}

// Answers one request, on a task of its own or on the reader thread.
void handleReq(const ConnPtr& conn, uint64_t id, const std::function<Reply()>& invoke,
               base::Error decodeErr) {
  IPCConn::State& s = conn->state();
  Reply reply;
  if (decodeErr) {
    reply.err = decodeErr;
  } else {
    reply = invoke();
  }
  RpcMessage msg = RpcMessageResp{
      RpcResponse{id, reply.err, decodeErr ? 0 : static_cast<uint32_t>(reply.results.size())}};
  bool broken = false;
  {
    base::MutexLock l(&s.mu);
    s.awaitWritable();
    ylog::VI(4)->Infof("handleReq sending %v", msg);
    if (base::Error err = s.enc->Encode(msg)) {
      ylog::VI(3)->Infof("handleReq error %v", err);
      broken = true;
    } else if (!decodeErr) {
      for (const ValueWriter& w : reply.results) {
        if (base::Error err = w(*s.enc)) {
          ylog::VI(3)->Infof("handleReq result error %v", err);
          broken = true;
          break;
        }
      }
    }
    if (broken) {
      s.sink->Discard();
    } else if (base::Error err = s.sink->Flush()) {
      ylog::VI(3)->Infof("handleReq error %v", err);
      broken = true;
    }
  }
  if (broken) finish(conn);
}

// Completes the call answered by resp; an error ends the read loop.
base::Error handleResp(IPCConn::State& s, const RpcResponse& resp) {
  std::shared_ptr<Pending> p;
  {
    base::MutexLock l(&s.mu);
    auto it = s.rpcs.find(resp.Id);
    if (it != s.rpcs.end()) {
      p = std::move(it->second);
      s.rpcs.erase(it);
    }
  }
  if (p != nullptr && resp.NumArgs == p->results.size()) {
    for (size_t i = 0; i < p->results.size(); ++i) {
      if (base::Error err = p->results[i](*s.dec)) {
        ylog::VI(3)->Infof("result decode error for result %d: %v", i, err);
        p->set(err);
        return err;
      }
    }
    p->set(resp.Err);
    return base::Error();
  }
  // Not ours, or not the values we expect: pass over them.
  skipValues(*s.dec, resp.NumArgs).IgnoreError();
  if (p != nullptr) p->set(resp.Err ? resp.Err : base::NewError("invalid results"));
  return base::Error();
}

// Reads a request's arguments on the reader thread (so the stream stays in
// step) and answers it there (an error, or a method served on the reader) or
// starts the task that answers it.
void dispatch(const ConnPtr& conn, const RpcRequest& req) {
  IPCConn::State& s = conn->state();
  std::function<Reply()> invoke;
  base::Error err;
  auto it = s.ipc->handlers.find(req.Method);
  if (it == s.ipc->handlers.end()) {
    err = skipValues(*s.dec, req.NumArgs);
    if (!err) err = base::NewError("unknown method");
  } else if (req.NumArgs != it->second.numParams) {
    err = skipValues(*s.dec, req.NumArgs);
    if (!err) {
      err = base::Errorf("wrong number of args: expected %d, got %d", it->second.numParams,
                         req.NumArgs);
    }
  } else {
    base::Result<std::function<Reply()>> r = it->second.decode(*s.dec);
    if (r.ok()) {
      invoke = std::move(*r);
    } else {
      err = r.error();
    }
  }
  uint64_t id = req.Id;
  if (err) {
    // An error calls nothing back: answered here.
    handleReq(conn, id, nullptr, base::Errorf("%s: %v", req.Method, err));
    return;
  }
  if (it->second.onReader) {
    handleReq(conn, id, invoke, base::Error());
    return;
  }
  if (s.requestTasks.fetch_add(1) >= kMaxRequestTasks) {
    s.requestTasks.fetch_sub(1);
    handleReq(conn, id, nullptr, base::Errorf("%s: too many requests in flight", req.Method));
    return;
  }
  bool started = s.ipc->go("ipc-request", [conn, id, invoke = std::move(invoke), err] {
    handleReq(conn, id, invoke, err);
    conn->state().requestTasks.fetch_sub(1);
  });
  if (!started) {
    s.requestTasks.fetch_sub(1);
    handleReq(conn, id, nullptr, base::Errorf("%s: no thread to serve the request", req.Method));
  }
}

// Both ends write their ConnInfo at once and check the other's.
bool negotiateVersion(const ConnPtr& conn) {
  IPCConn::State& s = conn->state();
  ConnInfo mine{kVersion, kVersion};
  base::Error werr;
  {
    base::MutexLock l(&s.mu);
    ylog::VI(4)->Infof("negotiateVersion: sending %v", mine);
    // A write this small does not wait for the peer to read.
    werr = s.enc->Encode(mine);
    if (base::Error err = s.sink->Flush(); !werr) werr = err;
    s.writable = true;
  }
  s.writable_cv.SignalAll();
  if (werr) {
    ylog::VI(3)->Infof("ipc.negotiateVersion encode: %v", werr);
    return false;
  }
  ConnInfo theirs;
  if (base::Error err = s.dec->Decode(&theirs)) {
    ylog::VI(3)->Infof("ipc.negotiateVersion decode: %v", err);
    theirs = ConnInfo{};
  }
  if (theirs.MinVersion <= kVersion && kVersion <= theirs.MaxVersion) return true;
  ylog::VI(3)->Infof("ipc.negotiateVersion %d not in remote range: %d-%d", kVersion,
                     theirs.MinVersion, theirs.MaxVersion);
  return false;
}

void readLoop(const ConnPtr& conn) {
  IPCConn::State& s = conn->state();
  if (!negotiateVersion(conn)) {
    finish(conn);
    return;
  }
  while (true) {
    RpcMessage msg;
    if (base::Error err = s.dec->Decode(&msg)) {
      ylog::VI(3)->Infof("ipc read error: %v", err);
      break;
    }
    ylog::VI(4)->Infof("readMessage decoded %v", msg);
    if (const auto* resp = msg.Get<RpcMessageResp>()) {
      if (handleResp(s, resp->Value)) break;
    } else {
      dispatch(conn, msg.Get<RpcMessageReq>()->Value);
    }
  }
  finish(conn);
}

void listenLoop(const IPCStatePtr& ipc) {
  int lfd;
  {
    base::MutexLock l(&ipc->mu);
    lfd = ipc->listener;
  }
  while (lfd >= 0) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      ylog::VI(3)->Infof("Accept error: %v", SysError("accept", errno));
      break;
    }
    base::MutexLock l(&ipc->mu);
    if (ipc->listener < 0) {
      ::close(fd);
      break;
    }
    newConnLocked(ipc, fd);
  }
  ::close(lfd);
}

}  // namespace

base::Error IPCConn::Call(std::string_view method, std::vector<ValueWriter> args,
                          std::vector<ValueReader> results) {
  auto p = std::make_shared<Pending>();
  p->results = std::move(results);
  bool broken = false;
  {
    base::MutexLock l(&s_->mu);
    s_->awaitWritable();
    RpcMessage msg = RpcMessageReq{
        RpcRequest{s_->nextId++, std::string(method), static_cast<uint32_t>(args.size())}};
    uint64_t id = msg.Get<RpcMessageReq>()->Value.Id;
    ylog::VI(4)->Infof("startCall sending %v", msg);
    if (base::Error err = s_->enc->Encode(msg)) {
      ylog::VI(4)->Infof("startCall encode error %v", err);
      s_->sink->Discard();
      return err;
    }
    for (const ValueWriter& w : args) {
      if (base::Error err = w(*s_->enc)) {
        ylog::VI(4)->Infof("startCall arg error %v", err);
        p->set(err);
        broken = true;
        break;
      }
    }
    // The header and its arguments leave together; if they cannot, the
    // stream is out of step (part of the message may have gone).
    if (broken) {
      s_->sink->Discard();
    } else if (base::Error err = s_->sink->Flush()) {
      ylog::VI(4)->Infof("startCall encode error %v", err);
      p->set(err);
      broken = true;
    }
    if (!broken) {
      if (s_->closed) {
        p->set(base::EndOfStream());
      } else {
        s_->rpcs.emplace(id, p);
      }
    }
  }
  // The stream is no longer in step.
  if (broken) finish(shared_from_this());
  return p->wait();
}

void IPCConn::Close() { finish(shared_from_this()); }

IPC::IPC() : s_(std::make_shared<State>()) {
  base::MutexLock l(&s_->mu);
  s_->idleStartTime = base::Now();
}

IPC::~IPC() { Close(); }

std::shared_ptr<IPC> IPC::New() {
  ::x::ref::services::agent::Init();
  return std::shared_ptr<IPC>(new IPC());
}

base::Error IPC::Serve(std::vector<Method> methods) {
  std::sort(methods.begin(), methods.end(),
            [](const Method& a, const Method& b) { return a.name < b.name; });
  for (Method& m : methods) {
    if (s_->handlers.count(m.name) != 0) {
      return base::Errorf("Method %s already registered", m.name);
    }
    ylog::VI(4)->Infof("Registered method %q", m.name);
    std::string name = m.name;
    s_->handlers.emplace(std::move(name), std::move(m));
  }
  return base::Error();
}

base::Result<std::shared_ptr<IPCConn>> IPC::Connect(std::string_view path, base::Duration timeout) {
  sockaddr_un addr;
  if (base::Error err = UnixAddr(path, &addr)) return err;
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeout.Nanoseconds());
  while (true) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return SysError("socket", errno);
    int rc;
    do {
      rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      base::MutexLock l(&s_->mu);
      std::shared_ptr<IPCConn> conn = newConnLocked(s_, fd);
      if (conn == nullptr) return base::NewError("ipc: no thread to read the connection");
      return conn;
    }
    int e = errno;
    ::close(fd);
    base::Error err =
        base::NewError(base::Sprintf("dial unix %s: connect: %s", std::string(path), errnoText(e)));
    // Only a socket that does not exist yet is worth waiting for.
    auto now = std::chrono::steady_clock::now();
    if (e != ENOENT || now >= deadline) return err;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(1), deadline - now));
  }
}

base::Error IPC::Listen(std::string_view path) {
  sockaddr_un addr;
  if (base::Error err = UnixAddr(path, &addr)) return err;
  base::MutexLock l(&s_->mu);
  if (s_->listener >= 0) return base::NewError("ipc: already listening");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysError("socket", errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(fd, 64) != 0) {
    int e = errno;
    ::close(fd);
    return base::NewError(base::Sprintf("listen unix %s: %s", std::string(path), errnoText(e)));
  }
  s_->listener = fd;
  IPCStatePtr ipc = s_;
  if (!s_->go("ipc-accept", [ipc] { listenLoop(ipc); })) {
    s_->listener = -1;
    ::close(fd);
    return base::NewError("ipc: no thread to accept connections");
  }
  return base::Error();
}

std::vector<std::shared_ptr<IPCConn>> IPC::Connections() {
  base::MutexLock l(&s_->mu);
  return s_->conns;
}

base::Time IPC::IdleStartTime() {
  base::MutexLock l(&s_->mu);
  return s_->idleStartTime;
}

void IPC::Close() {
  std::vector<std::shared_ptr<IPCConn>> conns;
  {
    base::MutexLock l(&s_->mu);
    if (s_->listener >= 0) {
      // Wakes the accept loop, which closes it.
      ::shutdown(s_->listener, SHUT_RDWR);
      s_->listener = -1;
    }
    conns = s_->conns;
  }
  for (const auto& c : conns) c->Close();
  if (currentEndpoint != s_.get()) s_->tasks.Wait();
}

}  // namespace x::ref::services::agent::internal::ipc
