/*
 * Answers trace queries from the store found in each call's context, so the service keeps no state
 * and one instance can serve any number of calls. Trace returns a single record by id, and
 * AllTraces streams the records one by one. The two treat a context without a store differently:
 * the first reports an error, the second an empty stream.
 */
#include "x/ref/services/internal/ytracelib/ytrace_service.h"

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "y42/context/context.h"
#include "y42/services/ytrace/store.h"
#include "y42/yerror/yerror.h"
#include "y42/ytrace/ytrace.h"

namespace x::ref::services::internal::ytracelib {

namespace yrpc = ::y42::rpc;
namespace yerror = ::y42::yerror;
namespace sytrace = ::y42::services::ytrace;
namespace ytrace = ::y42::ytrace;
using ::y42::context::Ptr;

namespace {

class ytraceService final : public sytrace::StoreServerMethods {
 public:
  base::Result<ytrace::TraceRecord> Trace(const Ptr& ctx, const yrpc::ServerCall&,
                                          const y42::uniqueid::Id& id) override {
    ytrace::StorePtr store = ytrace::GetStore(ctx);
    std::optional<ytrace::TraceRecord> rec;
    // With no store, rec stays empty, so a missing store and an unknown id both end in the same
    // ErrNoExist.
    if (store != nullptr) rec = store->TraceRecord(id);
    if (!rec.has_value()) {
      return yerror::New(yerror::ErrNoExist, ctx, std::string("No trace with id %x"), id.String());
    }
    return std::move(*rec);
  }

  base::Error AllTraces(const Ptr& ctx, sytrace::StoreAllTracesServerCall& call) override {
    ytrace::StorePtr store = ytrace::GetStore(ctx);
    if (store == nullptr) return base::Error();
    for (const ytrace::TraceRecord& rec : store->TraceRecords()) {
      // The first failed send ends the stream, and its error is returned unchanged.
      if (base::Error err = call.SendStream().Send(rec)) return err;
    }
    return base::Error();
  }
};

}  // namespace

yrpc::Object NewYtraceService() {
  return yrpc::ObjectOf(sytrace::StoreServer(std::make_shared<ytraceService>()));
}

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    yerror::Init();
    sytrace::Init();
  });
}

}  // namespace x::ref::services::internal::ytracelib
