#include "x/ref/services/tidestore/tidestorelib/stream.h"

#include <memory>
#include <utility>

#include "base/go.h"
#include "base/waitgroup.h"
#include "x/ref/services/tidestore/tidestorelib/call.h"
#include "y42/naming/endpoint.h"
#include "y42/security/blessings.h"
#include "y42/services/watch/watch.h"
#include "y42/tidestore/tidestore.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::tidestorelib {

namespace rpc = ::y42::rpc;
namespace yerror = ::y42::yerror;

namespace {

// The live stream threads.
base::WaitGroup& live() {
  static auto* wg = new base::WaitGroup;
  return *wg;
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
  streamCall(y42::context::Ptr ctx, std::shared_ptr<bridge::fakeServerCall> call)
      : LocalCall(std::move(call)), ctx(std::move(ctx)) {}

  // Neither stream has an input side.
  base::Error Recv(y42::ydl::ReflectValue) override {
    return yerror::New(yerror::ErrInternal, ctx);
  }

  const y42::context::Ptr ctx;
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
    y42_tidestore_KeyValue rec{};
    if (base::Error err = PutKeyValue(*item.As<tsapi::KeyValue>(), &rec)) return err;
    cbs.onKeyValue(cbs.hOnKeyValue, rec);
    return base::Error();
  }

  const y42_tidestore_CollectionScanCallbacks cbs;
};

base::Error nullCallback(const char* function) {
  return yerror::New(yerror::ErrBadArg, nullptr, std::string(function) + ": null callback");
}

}  // namespace

void WaitForStreams() { live().Wait(); }

}  // namespace x::ref::services::tidestore::tidestorelib

namespace lib = ::x::ref::services::tidestore::tidestorelib;
namespace bridge = ::x::ref::services::tidestore::bridge;
namespace tsapi = ::y42::services::tidestore;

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
    auto stream = std::make_shared<lib::watchStreamImpl>(ctx, call, cbs);
    lib::startStream("tidestore-watch", [db = std::move(*db), stream, marker = std::move(marker),
                                         patterns = std::move(patterns)]() {
      auto stub = std::make_unique<tsapi::DatabaseWatcherWatchPatternsServerCallStub>();
      stub->Init(*stream);
      base::Error err = lib::guarded(
          [&] { return db->WatchPatterns(stream->ctx, stub.get(), marker, patterns); });
      y42_tidestore_YError rec{};
      lib::FillError(err, &rec);
      stream->cbs.onError(stream->cbs.hOnChange, stream->cbs.hOnError, rec);
    });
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
    auto stream = std::make_shared<lib::scanStreamImpl>(ctx, call, cbs);
    lib::startStream("tidestore-scan", [c = std::move(*c), stream, bh = std::move(bh),
                                        start = std::move(start), limit = std::move(limit)]() {
      auto stub = std::make_unique<tsapi::CollectionScanServerCallStub>();
      stub->Init(*stream);
      base::Error err =
          lib::guarded([&] { return c->Scan(stream->ctx, stub.get(), bh, start, limit); });
      y42_tidestore_YError rec{};
      lib::FillError(err, &rec);
      stream->cbs.onDone(stream->cbs.hOnKeyValue, stream->cbs.hOnDone, rec);
    });
    return base::Error();
  });
}

}  // extern "C"
