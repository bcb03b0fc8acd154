// Waiting for a call's request header without a thread. An accepted flow is
// on a pool thread only while it has bytes that bring its request header
// closer, never to wait for them: a flow that has sent part of its header
// (or nothing), whose connection's type flow is not set up yet, or whose
// header's type has not arrived, waits on the signal that ends that wait
// (its read queue's readable signal, the type cache's ready signal, the
// type decoder's progress) and on a timer at the budget's request time,
// holding no thread. The bytes read meanwhile are read again by the call.
//
//   auto wait = std::make_shared<headerWait>(pool, budget.RequestTimeout);
//   wait->Submit(accepted);                          // the accept loop
//   // on the pool thread that takes f:
//   arrivingFlow::arrival a = f->arrive(types);
//   if (a.wait) wait->Park(f, a.wait); else if (!a.ended) serveFlow(f, ...);
//   wait->Close();                                   // closes the flows still waiting
#ifndef X_REF_RUNTIME_INTERNAL_RPC_HEADER_WAIT_H_
#define X_REF_RUNTIME_INTERNAL_RPC_HEADER_WAIT_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/signal.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "base/timer.h"
#include "y42/flow/model.h"

namespace y42::yom {
class TypeDecoder;
}  // namespace y42::yom

namespace x::ref::runtime::internal::flow {
class ReadNotifier;
}  // namespace x::ref::runtime::internal::flow

namespace x::ref::runtime::internal::rpc {

class callPool;
class typeCache;

// The most of a request header a flow may have read while it waits without
// a thread. A longer header (a very long name or many blessings) is read
// the rest of the way on a pool thread, within the same time.
inline constexpr size_t kMaxWaitedHeader = size_t{64} << 10;

// What stands between the bytes a flow has sent so far (its kind byte
// first) and a decoder that reads its request header without waiting.
struct headerNeed {
  enum Kind {
    kNothing,   // the header is in, or what came is no header: reading it fails at once
    kBytes,     // at least `bytes` more bytes
    kTypeFlow,  // the connection's type flow
    kType,      // the type of the header, whose id is `type`
  };
  Kind kind = kNothing;
  size_t bytes = 0;
  uint64_t type = 0;
};

// dec is the connection's type decoder; null while its type flow is not
// set up. Looks types up without waiting.
headerNeed requestHeaderNeed(std::string_view got, const ::y42::yom::TypeDecoder* dec);

// An accepted flow and what has been read of it while its request header
// arrived: its reads give those bytes first. Used by one thread at a time.
class arrivingFlow final : public ::y42::flow::Flow {
 public:
  // deadline: when the flow is closed if its header is not in.
  arrivingFlow(std::shared_ptr<::y42::flow::Flow> f, base::Time deadline);

  // What arrive found.
  struct arrival {
    // Wait for it, then arrive again. Null when a thread may serve the flow
    // without waiting for its header: the header is in with its types, the
    // flow is of another kind, what came is no header, the header is too
    // long to wait for here, or the flow cannot tell when it has bytes.
    base::SignalPtr wait;
    // The flow ended before its header could be read: nothing to serve.
    bool ended = false;
  };
  // Reads what has come, without waiting, until the header is in.
  arrival arrive(typeCache& types);
  base::Time deadline() const { return deadline_; }
  // Fires at the flow's first bytes or its end; null when it cannot tell.
  base::SignalPtr readable();

  // The wrapped flow's, except for reading.
  base::Error Close() override { return f_->Close(); }
  base::SignalPtr Closed() const override { return f_->Closed(); }
  std::shared_ptr<::y42::flow::ManagedConn> Conn() const override { return f_->Conn(); }
  ::y42::security::Blessings LocalBlessings() const override { return f_->LocalBlessings(); }
  ::y42::flow::Discharges LocalDischarges() const override { return f_->LocalDischarges(); }
  ::y42::naming::Endpoint LocalEndpoint() const override { return f_->LocalEndpoint(); }
  ::y42::flow::IOResult Read(std::span<char> buf) override;
  base::Result<std::string> ReadMsg() override;
  ::y42::security::Blessings RemoteBlessings() const override { return f_->RemoteBlessings(); }
  ::y42::flow::Discharges RemoteDischarges() const override { return f_->RemoteDischarges(); }
  ::y42::naming::Endpoint RemoteEndpoint() const override { return f_->RemoteEndpoint(); }
  ::y42::context::Ptr SetDeadlineContext(const ::y42::context::Ptr& ctx,
                                         base::Time deadline) override {
    return f_->SetDeadlineContext(ctx, deadline);
  }
  ::y42::flow::IOResult Write(std::string_view data) override { return f_->Write(data); }
  ::y42::flow::IOResult WriteMsg(std::span<const std::string_view> parts) override {
    return f_->WriteMsg(parts);
  }
  ::y42::flow::IOResult WriteMsgAndClose(std::span<const std::string_view> parts) override {
    return f_->WriteMsgAndClose(parts);
  }

 private:
  // Reads at most max queued bytes; false at the flow's end or failure.
  bool readQueued(size_t max);
  void dropRead();

  const std::shared_ptr<::y42::flow::Flow> f_;
  ::x::ref::runtime::internal::flow::ReadNotifier* const rn_;  // null: f_ cannot tell
  const base::Time deadline_;
  std::string got_;      // read by arrive
  size_t replayed_ = 0;  // of got_, given to reads
  std::shared_ptr<::y42::yom::TypeDecoder> dec_;
};

// The flows waiting for the rest of their request header.
class headerWait : public std::enable_shared_from_this<headerWait> {
 public:
  headerWait(callPool& pool, base::Duration timeout) : pool_(pool), timeout_(timeout) {}

  // Takes an accepted flow: it waits for its first bytes, or goes to the
  // pool (as an arrivingFlow) when it has some.
  void Submit(std::shared_ptr<::y42::flow::Flow> f) EXCLUDES(mu_);
  // f goes to the pool once s fires or f ends; it is closed when its
  // deadline passes first, or at once when this has closed.
  void Park(std::shared_ptr<arrivingFlow> f, base::SignalPtr s) EXCLUDES(mu_);
  // Closes the flows still waiting; none reaches the pool afterwards.
  void Close() EXCLUDES(mu_);

 private:
  struct waiting {
    std::shared_ptr<arrivingFlow> f;
    base::SignalPtr awaited;
    uint64_t onAwaited = 0;
    base::SignalPtr ended;
    uint64_t onEnded = 0;
    base::Timer timer;
    void forget();
  };

  void wake(uint64_t id, bool expired) EXCLUDES(mu_);

  callPool& pool_;
  const base::Duration timeout_;
  base::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  uint64_t next_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, waiting> waiting_ GUARDED_BY(mu_);
};

}  // namespace x::ref::runtime::internal::rpc

#endif  // X_REF_RUNTIME_INTERNAL_RPC_HEADER_WAIT_H_
