// Message framing over a byte stream: each message goes out as a 3-byte
// header holding 0xFFFFFF minus the message length (big-endian), then the
// message bytes, back to back. So an empty message is FF FF FF and the
// largest, 16,777,215 bytes, is headed 00 00 00.
//
//   std::shared_ptr<framer::Framer> f = framer::New(socket_stream);
//   std::string_view parts[] = {hdr, body};
//   flow::IOResult w = f->WriteMsg(parts);     // one write on the stream
//   base::Result<std::string> m = f->ReadMsg();
//
// Each message costs one write on the stream: header and parts go out in
// one gather write when the stream has one (GatherWriter), else gathered
// into a write buffer that only grows. Reads go through a read buffer, so a
// small message (and often the ones behind it) costs one read on the stream
// for header and body; a body larger than the buffer is read into the
// message itself. Each read returns a buffer of its own (or, with
// ReadMsgInto, the caller's spare), which grows as the body's bytes arrive,
// never far ahead of them: a header alone costs nothing of the length it
// announces. SetReadLimit refuses longer messages outright.
//
// The framer takes no lock: writers must be serialised by the caller, and so
// must readers; one read and one write may run at the same time.
#ifndef X_REF_RUNTIME_PROTOCOLS_LIB_FRAMER_FRAMER_H_
#define X_REF_RUNTIME_PROTOCOLS_LIB_FRAMER_FRAMER_H_

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "y42/flow/model.h"
#include "y42/yerror/yerror.h"

namespace x::ref::runtime::protocols::lib::framer {

namespace flow = ::y42::flow;
namespace yerror = ::y42::yerror;

// The largest message a 3-byte header can describe.
inline constexpr size_t kMaxMessage = 0xFFFFFF;

extern const yerror::ErrorDef<> ErrLargerThan3ByteUInt;
// A message announced longer than the reader's limit: length, limit.
extern const yerror::ErrorDef<uint64_t, uint64_t> ErrMessageTooLarge;

// Registers the module's errors; idempotent.
void Init();

// A byte stream. Read returns at least one byte, or an error
// (base::EndOfStream() at the end); Write writes everything or fails.
class ReadWriteCloser {
 public:
  virtual ~ReadWriteCloser() = default;
  virtual flow::IOResult Read(std::span<char> buf) = 0;
  virtual flow::IOResult Write(std::string_view data) = 0;
  virtual base::Error Close() = 0;
};

// A byte stream that writes several buffers at once (a socket's gather
// write), sparing the framer its copy of each message into one buffer.
class GatherWriter {
 public:
  virtual ~GatherWriter() = default;
  // Writes the parts' bytes, in order: everything or fails.
  virtual flow::IOResult WriteV(std::span<const std::string_view> parts) = 0;
};

// Stores 0xFFFFFF minus n, big-endian, in dst; ErrLargerThan3ByteUInt when n
// does not fit.
base::Error write3ByteUint(char dst[3], size_t n);

class Framer final : public flow::MsgReadWriteCloser {
 public:
  explicit Framer(std::shared_ptr<ReadWriteCloser> rw)
      : rw_(std::move(rw)), gather_(dynamic_cast<GatherWriter*>(rw_.get())) {}

  // Writes the parts as one framed message; the count excludes the header.
  // A message over kMaxMessage is refused before anything is sent.
  flow::IOResult WriteMsg(std::span<const std::string_view> parts) override;
  // The next message. A stream that ends between messages gives
  // base::EndOfStream(); one that ends inside a header or body gives
  // base::UnexpectedEndOfStream(); a header announcing more than the read
  // limit gives ErrMessageTooLarge, with nothing of the body read.
  base::Result<std::string> ReadMsg() override;
  // As ReadMsg; a body of at least kSpareMin bytes goes into *spare's
  // storage, which it fills without growing it in steps (bytes already
  // allocated cost a peer nothing to make us hold).
  base::Result<std::string> ReadMsgInto(std::string* spare) override;
  // The shortest body ReadMsgInto reads into the spare: a short message
  // must not pin a large buffer while it waits to be read.
  static constexpr size_t kSpareMin = 16 * 1024;
  // The longest message ReadMsg accepts from now on (at most kMaxMessage,
  // which is the limit at first).
  void SetReadLimit(size_t max) { readLimit_.store(std::min(max, kMaxMessage)); }
  base::Error Close() override { return rw_->Close(); }

  // The underlying stream, unframed (bytes already buffered come first).
  flow::IOResult Read(std::span<char> buf);
  flow::IOResult Write(std::string_view data) { return rw_->Write(data); }

  // The write buffer's size: the largest framed message written so far.
  size_t BufferSize() const { return buf_.size(); }

 private:
  // Reads exactly buf.size() bytes: buffered ones first, then from the
  // stream (through the buffer unless more is missing than it holds).
  base::Error readFull(std::span<char> buf);
  base::Result<std::string> readMsg(std::string* spare);

  const std::shared_ptr<ReadWriteCloser> rw_;
  GatherWriter* const gather_;  // rw_ itself, when it gathers; else null
  std::string buf_;             // used by the one writer at a time, without gather_
  // Used by the one reader at a time: rbuf_[rpos_, rend_) is read from the
  // stream and not yet consumed.
  char frame_[3];
  std::string rbuf_;
  size_t rpos_ = 0, rend_ = 0;
  base::Error rerr_;  // came with the buffered bytes; reported after them
  std::atomic<size_t> readLimit_{kMaxMessage};
};

std::shared_ptr<Framer> New(std::shared_ptr<ReadWriteCloser> rw);

}  // namespace x::ref::runtime::protocols::lib::framer

#endif  // X_REF_RUNTIME_PROTOCOLS_LIB_FRAMER_FRAMER_H_
