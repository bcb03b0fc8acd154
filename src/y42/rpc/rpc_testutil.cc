/*
 * Records RPC traffic in memory and replays prepared answers, so code can be tested without a
 * network. A client call is noted and then answered from a table by method, or opened as a stream
 * whose Send and Recv go to the client's one fake stream. That stream keeps its queued items as
 * functions, which Recv runs in order on the reader's destination. Nothing here locks, so
 * concurrent use needs outside synchronization.
 */
#include "y42/rpc/rpc_testutil.h"

#include <utility>

namespace y42::rpc::testing {

base::Error RecordingGlobChildrenCall::Send(const naming::GlobChildrenReply& reply) {
  if (const auto* n = reply.Get<naming::GlobChildrenReplyName>()) names.push_back(n->Value);
  return base::Error();
}

// The item is recorded even when send_err makes the send fail.
base::Error FakeStreamServerCall::Send(ydl::ReflectValue item) {
  sent.push_back(item.Interface());
  return send_err;
}

base::Error FakeStreamServerCall::Recv(ydl::ReflectValue item) {
  // A drained queue reads as a clean end of stream, not as a failure.
  if (recv_.empty()) return base::EndOfStream();
  auto f = std::move(recv_.front());
  // The entry is removed before it runs, so a queued error or a type mismatch uses up its place
  // and the next Recv goes on with the following entry.
  recv_.pop_front();
  return f(item);
}

namespace {

RecordedCall Record(const std::string& name, const std::string& method,
                    const std::vector<ydl::ReflectValue>& in, size_t num_results, size_t num_opts) {
  RecordedCall c{name, method, {}, num_results, num_opts};
  for (const ydl::ReflectValue& v : in) c.args.push_back(v.Interface());
  return c;
}

// The client's side of a streamed call over the client's fake stream.
class FakeClientCall : public ClientCall {
 public:
  explicit FakeClientCall(std::shared_ptr<FakeStreamServerCall> s) : s_(std::move(s)) {}
  base::Error Recv(ydl::ReflectValue item) override { return s_->Recv(item); }
  base::Error Send(ydl::ReflectValue item) override { return s_->Send(item); }
  base::Error CloseSend() override { return base::Error(); }
  base::Error Finish(std::vector<ydl::ReflectValue>) override { return base::Error(); }
  std::pair<std::vector<std::string>, security::Blessings> RemoteBlessings() const override {
    return {};
  }
  std::shared_ptr<const security::Call> Security() const override { return nullptr; }

 private:
  std::shared_ptr<FakeStreamServerCall> s_;
};

}  // namespace

base::Error FakeClient::Call(const context::Ptr&, const std::string& name,
                             const std::string& method, std::vector<ydl::ReflectValue> in,
                             std::vector<ydl::ReflectValue> results, const CallOpts& opts) {
  calls.push_back(Record(name, method, in, results.size(), opts.size()));
  auto it = answers.find(method);
  if (it == answers.end()) return base::Error();
  return it->second(results);
}

base::Result<std::shared_ptr<ClientCall>> FakeClient::StartCall(const context::Ptr&,
                                                                const std::string& name,
                                                                const std::string& method,
                                                                std::vector<ydl::ReflectValue> args,
                                                                const CallOpts& opts) {
  // The number of results is recorded as 0 because a streamed call names its results only at
  // Finish.
  calls.push_back(Record(name, method, args, 0, opts.size()));
  // All started calls share one stream: with items A and B queued, a Recv on the first call takes
  // A and a Recv on the second then takes B.
  return std::shared_ptr<ClientCall>(std::make_shared<FakeClientCall>(stream));
}

std::vector<std::string> IdChain(const base::Error& err) {
  std::vector<std::string> out;
  base::Error e = err;
  while (e) {
    out.push_back(std::string(yerror::IDOf(e)));
    // An error that is no yerror::E has no parameters to follow, so its identifier ends the chain.
    const auto* x = e.As<yerror::E>();
    if (x == nullptr) break;
    base::Error next;
    for (const base::Any& p : x->ParamList) {
      // Later matches overwrite earlier ones, so parameters ("x", e1, e2) lead on to e2. With no
      // error among them next stays empty and the loop ends.
      if (const base::Error* pe = p.Get<base::Error>()) next = *pe;
    }
    e = next;
  }
  return out;
}

}  // namespace y42::rpc::testing
