// A flow wrapper that gathers small writes into few, large flow messages: a
// message goes out when the buffer would grow past the connection's
// transmission unit, when the writer flushes, or when the flow is closed.
// Reading and every other operation go to the wrapped flow unchanged.
//
//   auto bf = conn::NewBufferingFlow(ctx, flow);
//   bf->Write(header);
//   bf->Write(args);
//   bf->Flush();          // both leave as one message
//
// mu_ is held for the whole of each writing operation, sends included, so
// that the pieces of concurrent writers never interleave in the buffer.
#ifndef X_REF_RUNTIME_INTERNAL_FLOW_CONN_BUFFERING_FLOW_H_
#define X_REF_RUNTIME_INTERNAL_FLOW_CONN_BUFFERING_FLOW_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "y42/context/context_fwd.h"
#include "y42/flow/model.h"

namespace x::ref::runtime::internal::flow::conn {

class BufferingFlow final : public ::y42::flow::Flow {
 public:
  BufferingFlow(std::shared_ptr<::y42::flow::Flow> f, uint64_t mtu);
  ~BufferingFlow() override;

  // Writes: WriteMsg returns the bytes taken into the buffer.
  ::y42::flow::IOResult Write(std::string_view data) override;
  ::y42::flow::IOResult WriteMsg(std::span<const std::string_view> parts) override EXCLUDES(mu_);
  ::y42::flow::IOResult WriteMsgAndClose(std::span<const std::string_view> parts) override
      EXCLUDES(mu_);
  // Sends what is buffered (dropped when the send fails).
  base::Error Flush() EXCLUDES(mu_);
  // Sends what is buffered as the flow's last message and closes.
  base::Error Close() override EXCLUDES(mu_);

  // Passed to the wrapped flow.
  base::SignalPtr Closed() const override { return f_->Closed(); }
  std::shared_ptr<::y42::flow::ManagedConn> Conn() const override { return f_->Conn(); }
  ::y42::security::Blessings LocalBlessings() const override { return f_->LocalBlessings(); }
  ::y42::flow::Discharges LocalDischarges() const override { return f_->LocalDischarges(); }
  ::y42::naming::Endpoint LocalEndpoint() const override { return f_->LocalEndpoint(); }
  ::y42::flow::IOResult Read(std::span<char> buf) override { return f_->Read(buf); }
  base::Result<std::string> ReadMsg() override { return f_->ReadMsg(); }
  ::y42::security::Blessings RemoteBlessings() const override { return f_->RemoteBlessings(); }
  ::y42::flow::Discharges RemoteDischarges() const override { return f_->RemoteDischarges(); }
  ::y42::naming::Endpoint RemoteEndpoint() const override { return f_->RemoteEndpoint(); }
  ::y42::context::Ptr SetDeadlineContext(const ::y42::context::Ptr& ctx,
                                         base::Time deadline) override {
    return f_->SetDeadlineContext(ctx, deadline);
  }

  uint64_t mtu() const { return mtu_; }

 private:
  // Adds the parts, sending the buffer whenever a part would overflow it.
  ::y42::flow::IOResult addLocked(std::span<const std::string_view> parts) REQUIRES(mu_);
  base::Error finishLocked() REQUIRES(mu_);

  const std::shared_ptr<::y42::flow::Flow> f_;
  const uint64_t mtu_;
  base::Mutex mu_;
  // Absent once closed: writes then go to the wrapped flow directly.
  std::unique_ptr<std::string> buf_ GUARDED_BY(mu_);
};

// Wraps f; the unit is the connection's (an MTUer), else 65,536 bytes.
std::shared_ptr<BufferingFlow> NewBufferingFlow(const ::y42::context::Ptr& ctx,
                                                std::shared_ptr<::y42::flow::Flow> f);

}  // namespace x::ref::runtime::internal::flow::conn

#endif  // X_REF_RUNTIME_INTERNAL_FLOW_CONN_BUFFERING_FLOW_H_
