// Test doubles of the RPC model: a stream server call that records what is
// sent and hands out queued items, a glob-children call that records the
// names, and a client that records calls and answers them from a table.
#ifndef Y42_RPC_RPC_TESTUTIL_H_
#define Y42_RPC_RPC_TESTUTIL_H_

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/any.h"
#include "base/error.h"
#include "y42/naming/endpoint.h"
#include "y42/naming/glob_reply.h"
#include "y42/rpc/model.h"
#include "y42/security/blessings.h"
#include "y42/ydl/reflect.h"
#include "y42/yerror/yerror.h"

namespace y42::rpc::testing {

// The ServerCall accessors of a call that knows nothing: empty blessings and
// endpoints, no security call or server, the suffix `suffix`.
template <typename Base>
class NullCall : public Base {
 public:
  security::Blessings GrantedBlessings() const override { return {}; }
  naming::Endpoint LocalEndpoint() const override { return {}; }
  naming::Endpoint RemoteEndpoint() const override { return {}; }
  std::shared_ptr<const security::Call> Security() const override { return nullptr; }
  std::shared_ptr<rpc::Server> Server() const override { return nullptr; }
  std::string Suffix() const override { return suffix; }

  std::string suffix = "fake/suffix";
};

// Queued items must be of the type the reader asks for.
class FakeStreamServerCall : public NullCall<StreamServerCall> {
 public:
  template <typename T>
  void Queue(T item) {
    recv_.push_back([item = std::move(item)](ydl::ReflectValue dest) -> base::Error {
      if (dest.Type() != ydl::ReflectTypeOf<T>()) return base::NewError("wrong item type");
      *dest.As<T>() = item;
      return base::Error();
    });
  }
  // The next Recv fails with err.
  void QueueError(base::Error err) {
    recv_.push_back([err](ydl::ReflectValue) { return err; });
  }

  base::Error Send(ydl::ReflectValue item) override;
  base::Error Recv(ydl::ReflectValue item) override;

  std::vector<base::Any> sent;  // the items sent, boxed
  base::Error send_err;         // what Send returns

 private:
  std::deque<std::function<base::Error(ydl::ReflectValue)>> recv_;
};

// A GlobChildren__ call that records the child names sent (and ignores
// the error variant).
class RecordingGlobChildrenCall : public NullCall<GlobChildrenServerCall>,
                                  public GlobChildrenServerCall::Sender {
 public:
  GlobChildrenServerCall::Sender& SendStream() override { return *this; }
  base::Error Send(const naming::GlobChildrenReply& reply) override;

  std::vector<std::string> names;
};

// One recorded call.
struct RecordedCall {
  std::string name;
  std::string method;
  std::vector<base::Any> args;  // boxed
  size_t num_results = 0;
  size_t num_opts = 0;
};

class FakeClient : public Client {
 public:
  // Fills the results of a call of `method`; absent: the call succeeds and
  // leaves them zero.
  std::map<std::string, std::function<base::Error(std::vector<ydl::ReflectValue>&)>> answers;
  std::vector<RecordedCall> calls;
  // What StartCall's calls hand out to Recv, in order.
  std::shared_ptr<FakeStreamServerCall> stream = std::make_shared<FakeStreamServerCall>();

  base::Error Call(const context::Ptr& ctx, const std::string& name, const std::string& method,
                   std::vector<ydl::ReflectValue> in, std::vector<ydl::ReflectValue> results,
                   const CallOpts& opts) override;
  void Close() override {}
  base::SignalPtr Closed() const override { return nullptr; }
  base::Result<std::shared_ptr<flow::PinnedConn>> PinConnection(const context::Ptr&,
                                                                const std::string&,
                                                                const CallOpts&) override {
    return base::NewError("not pinned");
  }
  base::Result<std::shared_ptr<ClientCall>> StartCall(const context::Ptr& ctx,
                                                      const std::string& name,
                                                      const std::string& method,
                                                      std::vector<ydl::ReflectValue> args,
                                                      const CallOpts& opts) override;
};

// The identifiers of an error and of the errors it wraps, each being the
// last error parameter of the one before.
std::vector<std::string> IdChain(const base::Error& err);

}  // namespace y42::rpc::testing

#endif  // Y42_RPC_RPC_TESTUTIL_H_
