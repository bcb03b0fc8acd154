// The message pipe: connection messages over one transport message stream,
// each sealed by the connection's control cipher. One connection message is
// one transport message; a Data or OpenFlow message with
// DisableEncryptionFlag is followed by its payload as one more transport
// message, unsealed.
//
//   messagePipe mp(transport);                       // the null cipher: unsealed
//   mp.writeMsg(ctx, message::Setup{...});
//   base::Result<message::Message> peer = mp.readMsg(ctx);
//   base::Result<std::string> binding =
//       mp.setupEncryption(ctx, mine.Public, mine.Private, theirKey);   // sealed from now on
//
// Decoded payloads are views of the transport message they came in
// (base::SharedBytes): a message read keeps exactly that buffer alive, for as
// long as the payload is held, and nothing is copied on the way. The buffer
// of a long message comes back to the pipe when its last view goes, and the
// next long message is read into it: a stream of them costs no allocation,
// and no trimming and first touch of the heap's pages, per message.
//
// Threads: at most one writer at a time (the connection grants the turn to
// write) and at most one reader (the handshake task, then the read loop);
// one writer and one reader may run at once. setupEncryption runs while
// neither reads nor writes are in progress (the handshake calls it under the
// connection mutex, after its Setup went out and the peer's came in).
#ifndef X_REF_RUNTIME_INTERNAL_FLOW_CONN_MESSAGE_PIPE_H_
#define X_REF_RUNTIME_INTERNAL_FLOW_CONN_MESSAGE_PIPE_H_

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/shared_bytes.h"
#include "x/ref/runtime/internal/flow/crypto/crypto.h"
#include "y42/context/context_fwd.h"
#include "y42/flow/message/message.h"
#include "y42/flow/model.h"

namespace x::ref::runtime::internal::flow::conn {

// Buffers of long messages read, kept for the next ones. Shared with the
// payloads that hold them, which may outlive the pipe.
class spareBuffers {
 public:
  // At most this many, each of at most kMaxCapacity bytes, are kept: enough
  // for a reader that keeps up with a stream of messages of the MTU's size,
  // little for a connection that is idle.
  static constexpr size_t kMax = 4;
  static constexpr size_t kMaxCapacity = size_t{1} << 17;
  // Smaller buffers are not worth keeping: transports read only long
  // messages into a spare.
  static constexpr size_t kMinCapacity = size_t{1} << 14;

  // A kept buffer, or an empty string.
  std::string take() EXCLUDES(mu_);
  // Keeps b if there is room and it is not too large; frees it otherwise.
  void give(std::string b) EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  std::vector<std::string> kept_ GUARDED_BY(mu_);
};

class messagePipe {
 public:
  // The size writeBuf starts with.
  static constexpr size_t kInitialWriteBuf = 65536;

  explicit messagePipe(std::shared_ptr<::y42::flow::MsgReadWriteCloser> rw);
  messagePipe(const messagePipe&) = delete;
  messagePipe& operator=(const messagePipe&) = delete;

  // Switches from the null cipher to the box cipher of the three keys and
  // returns its channel binding. Fails (the cipher unchanged) when the
  // peer's key is unusable.
  base::Result<std::string> setupEncryption(const ::y42::context::Ptr& ctx,
                                            const crypto::BoxKey& localPublic,
                                            const crypto::BoxKey& localPrivate,
                                            const crypto::BoxKey& remotePublic);

  // Encodes, seals and sends one message (and an unsealed payload, see
  // above). Errors: the cipher's or the transport's.
  base::Error writeMsg(const ::y42::context::Ptr& ctx, const ::y42::flow::message::Message& m);

  // Receives, opens and decodes one message. Errors: the transport's
  // unchanged; ErrInvalidMsg (type 0, the transport message's size, field 0)
  // when it is not authentic; the decoder's.
  base::Result<::y42::flow::message::Message> readMsg(const ::y42::context::Ptr& ctx);

  // The transport stream, for closing it.
  const std::shared_ptr<::y42::flow::MsgReadWriteCloser>& rw() const { return rw_; }

 private:
  const std::shared_ptr<::y42::flow::MsgReadWriteCloser> rw_;
  std::shared_ptr<crypto::ControlCipher> cipher_;  // replaced once, by setupEncryption
  std::string writeBuf_;                           // the writer's; reused for every message
  const std::shared_ptr<spareBuffers> spares_;     // for the reader's long messages
  std::string readSpare_;                          // the reader's; from spares_

  // The read message's bytes, owned so that a long one's buffer goes back
  // to spares_.
  base::SharedBytes own(std::string bytes) const;
};

}  // namespace x::ref::runtime::internal::flow::conn

#endif  // X_REF_RUNTIME_INTERNAL_FLOW_CONN_MESSAGE_PIPE_H_
