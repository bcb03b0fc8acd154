// Inside the RPC client: the client record, one call in progress
// (flowClient), the peer authorizers handed to the connection manager, and
// pinned connections. Only the client's own files and tests include it.
//
// Tasks: the close task (one per client); one task per candidate server of a
// connection attempt (a single candidate is tried on the caller's thread) and
// one clean-up task per finished collection that still has attempts to wait
// for (else the clean-up runs inline); both on reused threads
// (base::GoDetached); one reconnection task per pinned connection. The
// attempts and the pin tasks are counted in wg_, raised under mu_ only while
// closing_ is false, so the close task's wait on wg_ begins only once no task
// can be added.
//
// Locks: client::mu_ guards closing_ and is held while wg_ is raised;
// flowClient::sendClosedMu_ guards sendClosed_; pinnedConn::mu_ guards the
// pinned connection. None is held while another is taken.
#ifndef X_REF_RUNTIME_INTERNAL_RPC_CLIENT_INTERNAL_H_
#define X_REF_RUNTIME_INTERNAL_RPC_CLIENT_INTERNAL_H_

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "base/waitgroup.h"
#include "x/ref/runtime/internal/flow/conn/buffering_flow.h"
#include "x/ref/runtime/internal/rpc/client.h"
#include "x/ref/runtime/internal/rpc/type_cache.h"
#include "x/ref/runtime/internal/rpc/wire.h"
#include "y42/context/context.h"
#include "y42/flow/model.h"
#include "y42/rpc/call_model.h"
#include "y42/rpc/wire.h"
#include "y42/security/call.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/decoder.h"
#include "y42/yom/encoder.h"

namespace x::ref::runtime::internal::rpc {

namespace context = ::y42::context;
namespace yflow = ::y42::flow;

// The default connection deadline of a call whose context has none.
inline constexpr base::Duration kDefaultConnDeadline = 60 * base::Second;
// The longest back-off of a retried call or a pin's reconnection.
inline constexpr base::Duration kMaxBackoff = 60 * base::Second;
// A pin's first reconnection delay.
inline constexpr base::Duration kPinInitialDelay = 50 * base::Millisecond;

// Computed once per StartCall, Call and PinConnection; used by every
// attempt and retry of it.
struct connectionOpts {
  base::Time connDeadline;        // no retry begins after it
  base::Duration channelTimeout;  // 0: the manager's default
  bool useOnlyCached = false;     // dial over cached connections only
  bool noRetry = false;
};

// The outcome of one connection attempt to one candidate.
struct serverStatus {
  size_t index = 0;
  std::string server;  // the name tried
  std::string suffix;  // the name relative to that server
  std::shared_ptr<yflow::Flow> flow;
  std::optional<::y42::yerror::SubErr> serverErr;  // set on failure
  std::shared_ptr<::y42::yom::TypeEncoder> typeEnc;
  std::shared_ptr<::y42::yom::TypeDecoder> typeDec;
};

// What tryConnectToName gives besides the result.
struct connectOutcome {
  std::shared_ptr<serverStatus> status;  // set on success
  ::y42::yerror::ActionCode action = ::y42::yerror::NoRetry;
  bool requireResolve = false;
  base::Error err;
};

// For tests: the clock that times back-off and reconnection sleeps, and the
// source of the back-off's random 0..99 ms.
struct clientClockOpt final : ::y42::rpc::ClientOpt {
  explicit clientClockOpt(base::Clock* c) : clock(c) {}
  base::Clock* clock;
};

class pinnedConn;

class client final : public ::y42::rpc::Client, public std::enable_shared_from_this<client> {
 public:
  client(const context::Ptr& ctx, const ::y42::rpc::ClientOpts& opts);
  ~client() override;
  // Starts the close task; called once, right after construction.
  void start();

  base::Error Call(const context::Ptr& ctx, const std::string& name, const std::string& method,
                   std::vector<::y42::ydl::ReflectValue> in,
                   std::vector<::y42::ydl::ReflectValue> results,
                   const ::y42::rpc::CallOpts& opts) override;
  void Close() override;
  base::SignalPtr Closed() const override { return closed_; }
  base::Result<std::shared_ptr<yflow::PinnedConn>> PinConnection(
      const context::Ptr& ctx, const std::string& name, const ::y42::rpc::CallOpts& opts) override;
  base::Result<std::shared_ptr<::y42::rpc::ClientCall>> StartCall(
      const context::Ptr& ctx, const std::string& name, const std::string& method,
      std::vector<::y42::ydl::ReflectValue> args, const ::y42::rpc::CallOpts& opts) override;

  // Call without its API log lines.
  base::Error callWithRetries(const context::Ptr& ctx, const std::string& name,
                              const std::string& method,
                              const std::vector<::y42::ydl::ReflectValue>& in,
                              const std::vector<::y42::ydl::ReflectValue>& results,
                              const ::y42::rpc::CallOpts& opts);
  // The parts of the connection path, exposed for the tests.
  connectionOpts getConnectionOptions(const context::Ptr& ctx,
                                      const ::y42::rpc::CallOpts& opts) const;
  // closeSend: the caller sends no stream items (Call), so the end of its
  // stream goes out with the request.
  base::Result<std::shared_ptr<::y42::rpc::ClientCall>> startCall(
      const context::Ptr& ctx, const std::string& name, const std::string& method,
      const std::vector<::y42::ydl::ReflectValue>& args, const connectionOpts& copts,
      const ::y42::rpc::CallOpts& opts, bool closeSend = false);
  base::Result<std::shared_ptr<serverStatus>> connectToName(
      const context::Ptr& ctx, const std::string& name, const std::string& method,
      const std::vector<::y42::ydl::ReflectValue>& args, const connectionOpts& copts,
      const ::y42::rpc::CallOpts& opts);
  connectOutcome tryConnectToName(const context::Ptr& ctx, const std::string& name,
                                  const std::string& method,
                                  const std::vector<::y42::ydl::ReflectValue>& args,
                                  const connectionOpts& copts, const ::y42::rpc::CallOpts& opts);
  // Sleeps the back-off of attempt n, ending at latest 100 ms before the
  // deadline. False without sleeping when 100 ms or less are left, and false
  // when ctx or the client's context ends during the sleep.
  bool backoff(const context::Ptr& ctx, int n, base::Time deadline);
  // The error of a series of retries whose back-off said no: the end of
  // ctx or of the client when one of them ended the sleep, else last.
  base::Error afterBackoff(const context::Ptr& ctx, const base::Error& last) const;
  // The delay of attempt n before the deadline cut: (100 + r) ms doubled n
  // times, at most 60 s.
  static base::Duration backoffDelay(int n, int r);

  base::Clock* clock() const { return clock_; }
  const std::shared_ptr<yflow::Manager>& flowMgr() const { return flowMgr_; }
  typeCache& types() { return typeCache_; }
  // Raises wg_ unless the client is closing; false when closing.
  bool addTask() EXCLUDES(mu_);
  void doneTask() { wg_.Done(); }
  const context::Ptr& clientCtx() const { return ctx_; }

 private:
  friend class pinnedConn;
  void tryConnectToServer(const context::Ptr& ctx, size_t index, const std::string& server,
                          const std::string& name, const std::string& method,
                          std::shared_ptr<yflow::PeerAuthorizer> auth, const connectionOpts& copts,
                          base::Chan<std::shared_ptr<serverStatus>> queue);
  connectOutcome failedTryConnectToName(const context::Ptr& ctx, const std::string& name,
                                        const std::vector<std::shared_ptr<serverStatus>>& results,
                                        base::Chan<std::shared_ptr<serverStatus>> queue);
  base::Result<std::shared_ptr<serverStatus>> connectPinned(const context::Ptr& ctx,
                                                            const std::string& name,
                                                            const connectionOpts& copts,
                                                            const ::y42::rpc::CallOpts& opts);
  void reconnectPinnedConn(const context::Ptr& ctx, std::shared_ptr<pinnedConn> pin,
                           std::string name, connectionOpts copts, ::y42::rpc::CallOpts opts);
  int randomMillis();

  // Constant after construction.
  context::Ptr ctx_;
  context::CancelFunc stop_;
  std::shared_ptr<yflow::Manager> flowMgr_;
  std::vector<std::string> preferredProtocols_;
  base::Clock* clock_ = nullptr;  // null: the system clock
  const base::SignalPtr closed_ = base::NewSignal();

  typeCache typeCache_;
  base::WaitGroup wg_;
  base::Mutex mu_;
  bool closing_ GUARDED_BY(mu_) = false;
};

// One call in progress on one call flow.
class flowClient final : public ::y42::rpc::ClientCall {
 public:
  // Wraps the flow and writes the call-flow marker; on failure the flow is
  // closed.
  static base::Result<std::shared_ptr<flowClient>> New(
      const context::Ptr& ctx, std::shared_ptr<yflow::Flow> flow,
      std::shared_ptr<::y42::yom::TypeEncoder> typeEnc,
      std::shared_ptr<::y42::yom::TypeDecoder> typeDec);

  // Sends the request header and the arguments; with closeSend also the end
  // of the client's stream, in the same flush (the bytes CloseSend would
  // send next, one message fewer).
  base::Error start(const std::string& suffix, const std::string& method,
                    const std::vector<::y42::ydl::ReflectValue>& args,
                    const ::y42::rpc::CallOpts& opts, bool closeSend = false)
      EXCLUDES(sendClosedMu_);

  base::Error CloseSend() override EXCLUDES(sendClosedMu_);
  base::Error Finish(std::vector<::y42::ydl::ReflectValue> results) override;
  base::Error Recv(::y42::ydl::ReflectValue item) override;
  std::pair<std::vector<std::string>, ::y42::security::Blessings> RemoteBlessings() const override;
  std::shared_ptr<const ::y42::security::Call> Security() const override;
  base::Error Send(::y42::ydl::ReflectValue item) override EXCLUDES(sendClosedMu_);

  // Closes the flow and maps e by the state of the call's context.
  base::Error close(const base::Error& e);

  flowClient(const context::Ptr& ctx, std::shared_ptr<flow::conn::BufferingFlow> flow);
  // A call dropped before Finish closes its flow, so that the server's end
  // does not wait for the rest of it.
  ~flowClient() override;

 private:
  base::Error send(::y42::ydl::ReflectValue item) EXCLUDES(sendClosedMu_);
  base::Error recv(::y42::ydl::ReflectValue item);
  base::Result<::y42::security::Blessings> initSecurity(const context::Ptr& ctx,
                                                        const std::string& method,
                                                        const std::string& suffix,
                                                        const ::y42::rpc::CallOpts& opts);
  // Writes the end-of-stream header once; errors are not reported.
  void closeSendLocked() REQUIRES(sendClosedMu_);
  base::Error readResponse();
  // The error the caller gets for the error of the server's final header.
  base::Error serverError(const base::Error& serr);
  // For a write of the request cut short by the end of the flow: the
  // server's answer when one came (a server refuses a call before it reads
  // the arguments, then closes the flow), else err.
  base::Error answerOr(const base::Error& err);

  const context::Ptr ctx_;
  const std::shared_ptr<flow::conn::BufferingFlow> flow_;
  std::unique_ptr<::y42::yom::Decoder> dec_;
  std::unique_ptr<::y42::yom::Encoder> enc_;  // used under sendClosedMu_ once started
  // Read and written by the one caller of Recv and Finish.
  ::y42::rpc::Response response_;
  std::vector<std::string> remoteBNames_;
  std::shared_ptr<const ::y42::security::Call> secCall_;
  base::Mutex sendClosedMu_;
  bool sendClosed_ GUARDED_BY(sendClosedMu_) = false;
  bool finished_ = false;  // the one caller's
};

// Decides whether a server is acceptable and what the client presents to it.
class peerAuthorizer final : public yflow::PeerAuthorizer {
 public:
  peerAuthorizer(std::shared_ptr<const ::y42::security::Authorizer> auth, std::string method,
                 std::vector<base::Any> args)
      : auth_(std::move(auth)), method_(std::move(method)), args_(std::move(args)) {}
  base::Result<yflow::PeerAuthorization> AuthorizePeer(
      const context::Ptr& ctx, const ::y42::naming::Endpoint& localEndpoint,
      const ::y42::naming::Endpoint& remoteEndpoint,
      const ::y42::security::Blessings& remoteBlessings,
      const yflow::Discharges& remoteDischarges) override;
  base::Result<yflow::PeerBlessings> BlessingsForPeer(
      const context::Ptr& ctx, const std::vector<std::string>& peerNames) override;

 private:
  const std::shared_ptr<const ::y42::security::Authorizer> auth_;
  const std::string method_;
  const std::vector<base::Any> args_;
};

// Whether err is an error of the identifier id.
inline bool hasID(const base::Error& err, const ::y42::yerror::IDAction& id) {
  return err && ::y42::yerror::IDOf(err) == id.ID;
}

// Identifier and error of a failed read: a time-out of the flow becomes
// Canceled or Timeout by the context's state, an error without identifier
// BadProtocol.
std::pair<::y42::yerror::IDAction, base::Error> decodeNetError(const context::Ptr& ctx,
                                                               const base::Error& e);

// "server.method" or "server:name.method".
std::string suberrName(const std::string& server, const std::string& name,
                       const std::string& method);

// A connection kept open to a named server until Unpin or the end of the
// context it was pinned with.
class pinnedConn final : public yflow::PinnedConn {
 public:
  pinnedConn(context::CancelFunc cancel, base::SignalPtr done, std::shared_ptr<yflow::Flow> flow)
      : cancel_(std::move(cancel)), done_(std::move(done)), flow_(std::move(flow)) {}
  ~pinnedConn() override;
  std::shared_ptr<yflow::ManagedConn> Conn() const override EXCLUDES(mu_);
  void Unpin() override;

  // Replaces the pinned flow, closing the one it replaces; after Unpin the
  // new flow is closed at once.
  void replace(std::shared_ptr<yflow::Flow> flow) EXCLUDES(mu_);
  // Closes the pinned flow.
  void release() EXCLUDES(mu_);
  const base::SignalPtr& done() const { return done_; }

 private:
  const context::CancelFunc cancel_;
  const base::SignalPtr done_;
  mutable base::Mutex mu_;
  std::shared_ptr<yflow::Flow> flow_ GUARDED_BY(mu_);
  bool released_ GUARDED_BY(mu_) = false;
};

}  // namespace x::ref::runtime::internal::rpc

#endif  // X_REF_RUNTIME_INTERNAL_RPC_CLIENT_INTERNAL_H_
