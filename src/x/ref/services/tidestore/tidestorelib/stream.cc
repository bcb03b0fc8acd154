#include "x/ref/services/tidestore/tidestorelib/stream.h"

#include <atomic>
#include <map>
#include <memory>
#include <utility>

#include "base/go.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "base/waitgroup.h"
#include "x/lib/ylog/ylog.h"
#include "x/ref/services/tidestore/server/watch.h"
#include "x/ref/services/tidestore/tidestorelib/call.h"
#include "y42/naming/endpoint.h"
#include "y42/security/blessings.h"
#include "y42/services/watch/watch.h"
#include "y42/tidestore/tidestore.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/oneshot.h"
#include "y42/yom/raw_bytes.h"

namespace x::ref::services::tidestore::tidestorelib {

namespace rpc = ::y42::rpc;
namespace yerror = ::y42::yerror;

namespace {

// The live stream threads.
base::WaitGroup& live() {
  static auto* wg = new base::WaitGroup;
  return *wg;
}

// The cancels of the live streams' contexts, for the end of the process; and
// whether it has begun, after which no host callback runs.
struct endings {
  base::Mutex mu;
  std::map<const void*, y42::context::CancelFunc> cancels GUARDED_BY(mu);
  std::atomic<bool> exiting{false};
};
endings& ends() {
  static auto* e = new endings;  // never destroyed: stream threads outlive statics
  return *e;
}

// Starts fn on a thread of its own, counted until fn has returned and
// released what it captured.
void startStream(const char* name, std::function<void()> fn) {
  live().Add(1);
  base::Go(name, [fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;
    live().Done();
  }).Detach();
}

// The streaming call given to a server method: the stream object's Send and
// Recv, the local server call for everything else.
class streamCall : public LocalCall<rpc::StreamServerCall> {
 public:
  streamCall(const y42::context::Ptr& parent, std::shared_ptr<bridge::fakeServerCall> call)
      : LocalCall(std::move(call)), ctx(cancelable(parent, this)) {}
  ~streamCall() override {
    base::MutexLock l(ends().mu);
    ends().cancels.erase(this);
  }

  // Neither stream has an input side.
  base::Error Recv(y42::ydl::ReflectValue) override {
    return yerror::New(yerror::ErrInternal, ctx);
  }

  // Canceled (or Timeout past a deadline) once the stream's context has
  // ended: a stream stops at its next item rather than run to its end for no
  // one, and the host reads why from the identifier.
  base::Error Live() const {
    base::Error err = y42::context::Err(ctx);
    if (!err) return err;
    if (err == y42::context::DeadlineExceeded()) return yerror::NewErrTimeout(ctx);
    return yerror::NewErrCanceled(ctx);
  }

  const y42::context::Ptr ctx;

 private:
  static y42::context::Ptr cancelable(const y42::context::Ptr& parent, const void* key) {
    auto [ctx, cancel] = y42::context::WithCancel(parent);
    base::MutexLock l(ends().mu);
    if (ends().exiting) {
      cancel();
    } else {
      ends().cancels[key] = std::move(cancel);
    }
    return ctx;
  }
};

// Exceptions never leave a stream thread: they become its outcome.
template <typename Fn>
base::Error guarded(Fn&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return base::NewError(std::string("tidestorelib: ") + e.what());
  } catch (...) {
    return base::NewError("tidestorelib: unknown exception");
  }
}

class watchStreamImpl final : public streamCall {
 public:
  watchStreamImpl(y42::context::Ptr ctx, std::shared_ptr<bridge::fakeServerCall> call,
                  y42_tidestore_DbWatchPatternsCallbacks cbs)
      : streamCall(std::move(ctx), std::move(call)), cbs(cbs) {}

  base::Error Send(y42::ydl::ReflectValue item) override {
    if (item.Type() != y42::ydl::ReflectTypeOf<y42::services::watch::Change>()) {
      return yerror::New(yerror::ErrInternal, ctx);
    }
    if (base::Error err = Live()) return err;
    base::Result<y42::tidestore::WatchChange> wc =
        y42::tidestore::ToWatchChange(*item.As<y42::services::watch::Change>());
    if (!wc.ok()) return wc.error();
    y42_tidestore_WatchChange rec{};
    if (base::Error err = PutWatchChange(*wc, &rec)) return err;
    cbs.onChange(cbs.hOnChange, rec);
    return base::Error();
  }

  const y42_tidestore_DbWatchPatternsCallbacks cbs;
};

class scanStreamImpl final : public streamCall {
 public:
  scanStreamImpl(y42::context::Ptr ctx, std::shared_ptr<bridge::fakeServerCall> call,
                 y42_tidestore_CollectionScanCallbacks cbs)
      : streamCall(std::move(ctx), std::move(call)), cbs(cbs) {}

  base::Error Send(y42::ydl::ReflectValue item) override {
    if (item.Type() != y42::ydl::ReflectTypeOf<tsapi::KeyValue>()) {
      return yerror::New(yerror::ErrInternal, ctx);
    }
    if (base::Error err = Live()) return err;
    y42_tidestore_KeyValue rec{};
    if (base::Error err = PutKeyValue(*item.As<tsapi::KeyValue>(), &rec)) return err;
    cbs.onKeyValue(cbs.hOnKeyValue, rec);
    return base::Error();
  }

  const y42_tidestore_CollectionScanCallbacks cbs;
};

// Query results: the first item is the header, the column names; every
// later one a row.
class execStreamImpl final : public streamCall {
 public:
  execStreamImpl(y42::context::Ptr ctx, std::shared_ptr<bridge::fakeServerCall> call,
                 y42_tidestore_DbExecCallbacks cbs)
      : streamCall(std::move(ctx), std::move(call)), cbs(cbs) {}

  base::Error Send(y42::ydl::ReflectValue item) override {
    if (item.Type() != y42::ydl::ReflectTypeOf<tsapi::RawValues>()) {
      return yerror::New(yerror::ErrInternal, ctx);
    }
    if (base::Error err = Live()) return err;
    const tsapi::RawValues& values = *item.As<tsapi::RawValues>();
    if (!headerSent_) {
      std::vector<std::string> names(values.size());
      for (size_t i = 0; i < values.size(); ++i) {
        if (base::Error err = values[i].ToValue(&names[i])) return err;
      }
      headerSent_ = true;
      y42_tidestore_Strings rec{};
      PutStrings(names, &rec);
      cbs.onHeader(cbs.hOnResult, rec);
      return base::Error();
    }
    y42_tidestore_BytesList rec{};
    if (base::Error err = PutRawValues(values, &rec)) return err;
    cbs.onRow(cbs.hOnResult, rec);
    return base::Error();
  }

  const y42_tidestore_DbExecCallbacks cbs;

 private:
  bool headerSent_ = false;  // read and written on the stream's thread only
};

// Runs method(stub) for the stream on a thread of its own, then hands the
// outcome to final(record): exactly once, after the last item. done, when
// given, is closed as the method returns, before the final callback.
template <typename Stub, typename Stream, typename Method, typename Final>
void runStream(const char* name, std::shared_ptr<Stream> stream, Method method, Final final,
               std::shared_ptr<base::Signal> done = nullptr) {
  startStream(name, [stream = std::move(stream), method = std::move(method),
                     final = std::move(final), done = std::move(done)]() {
    auto stub = std::make_unique<Stub>();
    stub->Init(*stream);
    base::Error err = guarded([&] { return method(stream->ctx, stub.get()); });
    // A method that ended with its context's bare error reports it as the
    // standard error, so the host reads Canceled or Timeout.
    if (err == y42::context::Canceled() || err == y42::context::DeadlineExceeded()) {
      if (base::Error why = stream->Live()) err = why;
    }
    if (done) done->Close();
    if (ends().exiting) return;  // the host is ending: it gets no more callbacks
    y42_tidestore_YError rec{};
    FillError(err, &rec);
    final(stream->cbs, rec);
  });
}

base::Error nullCallback(const char* function) {
  return yerror::New(yerror::ErrBadArg, nullptr, std::string(function) + ": null callback");
}

}  // namespace

void WaitForStreams() { live().Wait(); }

void EndStreamsAtExit(base::Duration limit) {
  std::map<const void*, y42::context::CancelFunc> cancels;
  {
    base::MutexLock l(ends().mu);
    ends().exiting = true;
    cancels.swap(ends().cancels);
  }
  for (auto& [_, cancel] : cancels) cancel();
  if (!live().WaitFor(limit)) {
    x::lib::ylog::Errorf("tidestore: streams still running as the process ends");
  }
}

}  // namespace x::ref::services::tidestore::tidestorelib

namespace lib = ::x::ref::services::tidestore::tidestorelib;
namespace bridge = ::x::ref::services::tidestore::bridge;
namespace tsapi = ::y42::services::tidestore;
namespace server = ::x::ref::services::tidestore::server;

extern "C" {

void y42_tidestore_DbWatchPatterns(y42_tidestore_String cName, y42_tidestore_String cResumeMarker,
                                   y42_tidestore_CollectionRowPatterns cPatterns,
                                   y42_tidestore_DbWatchPatternsCallbacks cbs,
                                   y42_tidestore_YError* cErr) {
  std::string name = lib::TakeString(cName);
  y42::services::watch::ResumeMarker marker(lib::TakeString(cResumeMarker));
  std::vector<tsapi::CollectionRowPattern> patterns = lib::TakePatterns(cPatterns);
  lib::Serve(cErr, [&](const bridge::Bridge& b) -> base::Error {
    if (cbs.onChange == nullptr || cbs.onError == nullptr) {
      return lib::nullCallback("DbWatchPatterns");
    }
    auto [ctx, call] =
        b.NewCtxCall(name, bridge::MethodDesc(tsapi::DatabaseWatcherDesc(), "WatchPatterns"));
    auto db = b.GetDb(ctx, *call, name);
    if (!db.ok()) return db.error();
    // The call returns once the watch has fixed where it starts (or has
    // failed), so that every write the host commits after it is delivered.
    // The watch says so before its first send: the host's callbacks never
    // run while its own thread waits here.
    auto started = base::NewSignal();
    ctx = server::WithWatchStartedFunc(ctx, [started] { started->Close(); });
    auto stream = std::make_shared<lib::watchStreamImpl>(ctx, call, cbs);
    lib::runStream<tsapi::DatabaseWatcherWatchPatternsServerCallStub>(
        "tidestore-watch", stream,
        [db = std::move(*db), marker = std::move(marker), patterns = std::move(patterns)](
            const y42::context::Ptr& ctx, auto* stub) {
          return db->WatchPatterns(ctx, stub, marker, patterns);
        },
        [](const y42_tidestore_DbWatchPatternsCallbacks& cbs, y42_tidestore_YError rec) {
          cbs.onError(cbs.hOnChange, cbs.hOnError, rec);
        },
        started);
    started->Wait();
    return base::Error();
  });
}

void y42_tidestore_CollectionScan(y42_tidestore_String cName, y42_tidestore_String cBatchHandle,
                                  y42_tidestore_Bytes cStart, y42_tidestore_Bytes cLimit,
                                  y42_tidestore_CollectionScanCallbacks cbs,
                                  y42_tidestore_YError* cErr) {
  std::string name = lib::TakeString(cName);
  tsapi::BatchHandle bh(lib::TakeString(cBatchHandle));
  y42::ydl::Bytes start(lib::TakeBytes(cStart));
  y42::ydl::Bytes limit(lib::TakeBytes(cLimit));
  lib::Serve(cErr, [&](const bridge::Bridge& b) -> base::Error {
    if (cbs.onKeyValue == nullptr || cbs.onDone == nullptr) {
      return lib::nullCallback("CollectionScan");
    }
    auto [ctx, call] = b.NewCtxCall(name, bridge::MethodDesc(tsapi::CollectionDesc(), "Scan"));
    auto c = b.GetCollection(ctx, *call, name);
    if (!c.ok()) return c.error();
    lib::runStream<tsapi::CollectionScanServerCallStub>(
        "tidestore-scan", std::make_shared<lib::scanStreamImpl>(ctx, call, cbs),
        [c = std::move(*c), bh = std::move(bh), start = std::move(start), limit = std::move(limit)](
            const y42::context::Ptr& ctx, auto* stub) {
          return c->Scan(ctx, stub, bh, start, limit);
        },
        [](const y42_tidestore_CollectionScanCallbacks& cbs, y42_tidestore_YError rec) {
          cbs.onDone(cbs.hOnKeyValue, cbs.hOnDone, rec);
        });
    return base::Error();
  });
}

void y42_tidestore_DbExec(y42_tidestore_String cName, y42_tidestore_String cBatchHandle,
                          y42_tidestore_String cQuery, y42_tidestore_BytesList cParams,
                          y42_tidestore_DbExecCallbacks cbs, y42_tidestore_YError* cErr) {
  std::string name = lib::TakeString(cName);
  tsapi::BatchHandle bh(lib::TakeString(cBatchHandle));
  std::string query = lib::TakeString(cQuery);
  base::Result<tsapi::RawValues> params = lib::TakeRawValues(cParams);
  lib::Serve(cErr, [&](const bridge::Bridge& b) -> base::Error {
    if (cbs.onHeader == nullptr || cbs.onRow == nullptr || cbs.onDone == nullptr) {
      return lib::nullCallback("DbExec");
    }
    if (!params.ok()) return params.error();
    auto [ctx, call] = b.NewCtxCall(name, bridge::MethodDesc(tsapi::DatabaseDesc(), "Exec"));
    auto db = b.GetDb(ctx, *call, name);
    if (!db.ok()) return db.error();
    lib::runStream<tsapi::DatabaseExecServerCallStub>(
        "tidestore-exec", std::make_shared<lib::execStreamImpl>(ctx, call, cbs),
        [db = std::move(*db), bh = std::move(bh), query = std::move(query),
         params = std::move(*params)](const y42::context::Ptr& ctx, auto* stub) {
          return db->Exec(ctx, stub, bh, query, params);
        },
        [](const y42_tidestore_DbExecCallbacks& cbs, y42_tidestore_YError rec) {
          cbs.onDone(cbs.hOnResult, cbs.hOnDone, rec);
        });
    return base::Error();
  });
}

}  // extern "C"
