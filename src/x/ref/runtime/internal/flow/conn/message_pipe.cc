/*
 * Turns connection messages into sealed transport messages and back. A write encodes into one
 * reused buffer, grows it by the seal's size, seals it in place and hands it to the transport; a
 * read opens the received bytes, gives them shared ownership and only then decodes, so that
 * payloads can point into them. When the last such view goes, a buffer of suitable capacity
 * returns to a small mutex-guarded list, from which a later read takes it. Both directions go
 * through the same cipher object, which setupEncryption replaces.
 */
#include "x/ref/runtime/internal/flow/conn/message_pipe.h"

#include <string_view>
#include <utility>
#include <vector>

#include "base/shared_bytes.h"
#include "y42/context/context.h"

namespace x::ref::runtime::internal::flow::conn {

namespace message = ::y42::flow::message;

namespace {

// The payload parts of a message whose payload travels apart, or null.
const std::vector<base::SharedBytes>* SeparatePayload(const message::Message& m) {
  if (const auto* d = std::get_if<message::Data>(&m)) {
    if ((d->Flags & message::DisableEncryptionFlag) != 0) return &d->Payload;
  } else if (const auto* o = std::get_if<message::OpenFlow>(&m)) {
    if ((o->Flags & message::DisableEncryptionFlag) != 0) return &o->Payload;
  }
  return nullptr;
}

// Casting const away is sound here because the caller's message is itself non-const.
std::vector<base::SharedBytes>* SeparatePayload(message::Message& m) {
  return const_cast<std::vector<base::SharedBytes>*>(
      SeparatePayload(static_cast<const message::Message&>(m)));
}

void Log(const ::y42::context::Ptr& ctx, std::string_view what, const message::Message& m) {
  if (ctx && ctx->V(2)) {
    ctx->Infof("%s low-level message: %s: %s", what, message::Name(m), message::String(m));
  }
}

}  // namespace

std::string spareBuffers::take() {
  base::MutexLock l(&mu_);
  if (kept_.empty()) return std::string();
  // The buffer given back last is taken first.
  std::string b = std::move(kept_.back());
  kept_.pop_back();
  return b;
}

void spareBuffers::give(std::string b) {
  if (b.capacity() < kMinCapacity || b.capacity() > kMaxCapacity) return;
  base::MutexLock l(&mu_);
  if (kept_.size() < kMax) kept_.push_back(std::move(b));
}

base::SharedBytes messagePipe::own(std::string bytes) const {
  // The same bounds as in give(): a buffer it would refuse gets plain ownership, without the
  // custom deleter.
  if (bytes.capacity() < spareBuffers::kMinCapacity ||
      bytes.capacity() > spareBuffers::kMaxCapacity) {
    return base::SharedBytes(std::move(bytes));
  }
  // Back to the spares when the last view of it goes, on whichever thread.
  return base::SharedBytes(std::shared_ptr<const std::string>(
      new std::string(std::move(bytes)), [spares = spares_](const std::string* b) {
        // Made non-const here; only the views are read-only.
        std::unique_ptr<std::string> owned(const_cast<std::string*>(b));
        // The deleter holds its own reference to the spares, so this works after the pipe is gone.
        // The storage moves to the list, and owned frees the emptied string object.
        spares->give(std::move(*owned));
      }));
}

messagePipe::messagePipe(std::shared_ptr<::y42::flow::MsgReadWriteCloser> rw)
    : rw_(std::move(rw)),
      cipher_(std::make_shared<crypto::NullControlCipher>()),
      spares_(std::make_shared<spareBuffers>()) {
  writeBuf_.reserve(kInitialWriteBuf);
}

base::Result<std::string> messagePipe::setupEncryption(const ::y42::context::Ptr&,
                                                       const crypto::BoxKey& localPublic,
                                                       const crypto::BoxKey& localPrivate,
                                                       const crypto::BoxKey& remotePublic) {
  base::Result<std::shared_ptr<crypto::ControlCipher>> c =
      crypto::NewControlCipherRPC11(localPublic, localPrivate, remotePublic);
  // Returning before the assignment leaves the old cipher in use.
  if (!c.ok()) return c.error();
  cipher_ = std::move(*c);
  return std::string(cipher_->ChannelBinding());
}

base::Error messagePipe::writeMsg(const ::y42::context::Ptr& ctx, const message::Message& m) {
  writeBuf_.clear();
  message::Append(m, writeBuf_);
  // Room for the seal; the buffer grows only for a message larger than any
  // before it.
  writeBuf_.resize(writeBuf_.size() + cipher_->MACSize());
  if (base::Error err = cipher_->Seal(writeBuf_)) return err;
  const std::string_view sealed = writeBuf_;
  if (base::Error err = rw_->WriteMsg({&sealed, 1}).err) return err;
  // The sealed part must go first: the reader learns from its flags that a bare payload follows.
  if (const std::vector<base::SharedBytes>* payload = SeparatePayload(m)) {
    std::vector<std::string_view> parts;
    parts.reserve(payload->size());
    for (const base::SharedBytes& p : *payload) parts.push_back(p.view());
    if (base::Error err = rw_->WriteMsg(parts).err) return err;
  }
  Log(ctx, "Wrote", m);
  return {};
}

base::Result<message::Message> messagePipe::readMsg(const ::y42::context::Ptr& ctx) {
  // Kept when a short message does not take it.
  if (readSpare_.capacity() < spareBuffers::kMinCapacity) readSpare_ = spares_->take();
  base::Result<std::string> got = rw_->ReadMsgInto(&readSpare_);
  if (!got.ok()) return got.error();
  std::string& bytes = *got;
  // Taken before own() moves the bytes away; both the error and the trimming below need it.
  const size_t size = bytes.size();
  if (!cipher_->Open(bytes)) {
    return message::ErrInvalidMsg.New(ctx, uint8_t{0}, size, 0, base::Error());
  }
  const base::SharedBytes whole = own(std::move(bytes));
  // Cuts off the seal: with a 16-byte seal, 100 encoded bytes arrive as 116 and the decoder sees
  // the first 100. The subtraction cannot wrap, since Open has already refused a message too short
  // for its seal.
  base::Result<message::Message> m = message::Read(ctx, whole.Sub(0, size - cipher_->MACSize()));
  if (!m.ok()) return m.error();
  if (std::vector<base::SharedBytes>* payload = SeparatePayload(*m)) {
    // Read without a spare, so this buffer is simply freed after its last view. However many parts
    // were sent, they arrive as one.
    base::Result<std::string> next = rw_->ReadMsg();
    if (!next.ok()) return next.error();
    *payload = {base::SharedBytes(std::move(*next))};
  }
  Log(ctx, "Read", *m);
  return m;
}

}  // namespace x::ref::runtime::internal::flow::conn
