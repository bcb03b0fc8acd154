// The far end of an agent connection for tests, driven by hand.
#ifndef X_REF_SERVICES_AGENT_INTERNAL_IPC_IPC_TESTUTIL_H_
#define X_REF_SERVICES_AGENT_INTERNAL_IPC_IPC_TESTUTIL_H_

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "x/ref/services/agent/agent.h"
#include "y42/ydl/native.h"
#include "y42/yom/decoder.h"
#include "y42/yom/encoder.h"

namespace x::ref::services::agent::internal::ipc::testing {

// The far end of a connection driven by hand: it writes and reads the
// protocol's values itself, to check the wire and to misbehave.
class RawPeer {
 public:
  // Listens at path; Accept takes the one connection.
  explicit RawPeer(const std::string& path);
  ~RawPeer();
  void Accept();
  template <typename T>
  void Write(const T& v) {
    ASSERT_FALSE(enc_->Encode(v));
  }
  template <typename T>
  T Read() {
    T v;
    base::Error err = dec_->Decode(&v);
    EXPECT_FALSE(err) << err.ToString();
    return v;
  }
  RpcRequest ReadRequest() {
    RpcMessage m = Read<RpcMessage>();
    EXPECT_NE(m.Get<RpcMessageReq>(), nullptr);
    return m.Get<RpcMessageReq>() ? m.Get<RpcMessageReq>()->Value : RpcRequest{};
  }
  // Whether the other end has ended the connection (reads until it has or
  // a value arrives).
  bool Ended();
  // Ended, but false when nothing arrives within the time given.
  bool Ended(std::chrono::milliseconds within);
  // Ends this end of the connection.
  void Hangup();

 private:
  int lfd_ = -1;
  int fd_ = -1;
  std::unique_ptr<::y42::yom::Encoder> enc_;
  std::unique_ptr<::y42::yom::Decoder> dec_;
};

}  // namespace x::ref::services::agent::internal::ipc::testing

#endif  // X_REF_SERVICES_AGENT_INTERNAL_IPC_IPC_TESTUTIL_H_
