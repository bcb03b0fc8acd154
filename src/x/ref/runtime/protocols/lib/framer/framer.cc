/*
 * Cuts a byte stream into messages, each sent as a 3-byte header and then its body. The header
 * holds kMaxMessage minus the body size, high byte first, and readMsg reverses that subtraction.
 * Reads go through a buffer that may run past the current message, so Read, ReadMsg and
 * ReadMsgInto all drain it before touching the stream. Writing uses buf_, reading uses rbuf_,
 * rpos_, rend_ and rerr_, and no lock here guards either side.
 */
#include "x/ref/runtime/protocols/lib/framer/framer.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

namespace x::ref::runtime::protocols::lib::framer {

constexpr yerror::Package kPkg{"yx/x/ref/runtime/protocols/lib/framer"};
const yerror::ErrorDef<> ErrLargerThan3ByteUInt{
    kPkg, "LargerThan3ByteUInt", yerror::NoRetry,
    "{1:}{2:} integer too large to represent in 3 bytes"};
const yerror::ErrorDef<uint64_t, uint64_t> ErrMessageTooLarge{
    kPkg, "MessageTooLarge", yerror::NoRetry,
    "{1:}{2:} message of {3} bytes is longer than the limit of {4}"};

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    yerror::Init();
    yerror::RegisterAll({&ErrLargerThan3ByteUInt, &ErrMessageTooLarge});
  });
}

base::Error write3ByteUint(char dst[3], size_t n) {
  // A larger n would wrap the unsigned subtraction below. For n = kMaxMessage - 0x010203 the bytes
  // written are 01 02 03.
  if (n > kMaxMessage) return ErrLargerThan3ByteUInt.New(nullptr);
  size_t v = kMaxMessage - n;
  dst[0] = static_cast<char>((v >> 16) & 0xff);
  dst[1] = static_cast<char>((v >> 8) & 0xff);
  dst[2] = static_cast<char>(v & 0xff);
  return base::Error();
}

namespace {

// More parts than this are gathered into the write buffer instead.
constexpr size_t kMaxGather = 15;

}  // namespace

flow::IOResult Framer::WriteMsg(std::span<const std::string_view> parts) {
  size_t total = 0;
  for (std::string_view p : parts) total += p.size();
  if (total > kMaxMessage) return {0, ErrLargerThan3ByteUInt.New(nullptr)};
  // Up to 14 parts go out uncopied behind the header; 15 or more are joined in buf_.
  if (gather_ != nullptr && parts.size() < kMaxGather) {
    char header[3];
    if (base::Error err = write3ByteUint(header, total)) return {0, err};
    std::string_view all[kMaxGather + 1];
    all[0] = std::string_view(header, 3);
    std::copy(parts.begin(), parts.end(), all + 1);
    flow::IOResult w = gather_->WriteV(std::span<const std::string_view>(all, parts.size() + 1));
    // The caller counts body bytes only: 10 bytes written are reported as 7, and a write that
    // stops inside the header as 0.
    return {w.n >= 3 ? w.n - 3 : 0, w.err};
  }
  size_t framed = total + 3;
  // buf_ grows but never shrinks, so it can be longer than this frame; the write below is
  // therefore limited to framed bytes.
  if (buf_.size() < framed) buf_ = std::string(framed, '\0');
  if (base::Error err = write3ByteUint(buf_.data(), total)) return {0, err};
  size_t off = 3;
  for (std::string_view p : parts) {
    std::memcpy(buf_.data() + off, p.data(), p.size());
    off += p.size();
  }
  flow::IOResult w = rw_->Write(std::string_view(buf_.data(), framed));
  return {w.n >= 3 ? w.n - 3 : 0, w.err};
}

namespace {

// Room for many small messages; a body at least this large skips the buffer.
constexpr size_t kReadBuffer = 16 * 1024;

}  // namespace

flow::IOResult Framer::Read(std::span<char> buf) {
  if (rpos_ == rend_) {
    // A held-back error is handed out once, after the bytes that came before it; the next call
    // asks the stream again.
    if (rerr_) return {0, std::exchange(rerr_, base::Error())};
    return rw_->Read(buf);
  }
  size_t n = std::min(buf.size(), rend_ - rpos_);
  std::memcpy(buf.data(), rbuf_.data() + rpos_, n);
  rpos_ += n;
  return {n, base::Error()};
}

base::Error Framer::readFull(std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    if (rpos_ < rend_) {
      size_t n = std::min(buf.size() - got, rend_ - rpos_);
      std::memcpy(buf.data() + got, rbuf_.data() + rpos_, n);
      rpos_ += n;
      got += n;
      continue;
    }
    flow::IOResult r;
    if (rerr_) {
      r.err = std::exchange(rerr_, base::Error());
    } else if (buf.size() - got >= kReadBuffer) {
      // The buffer is empty at this point, so reading straight into the caller's memory keeps the
      // byte order and saves a copy.
      r = rw_->Read(buf.subspan(got));
      got += r.n;
    } else {
      if (rbuf_.empty()) rbuf_.resize(kReadBuffer);
      r = rw_->Read(std::span<char>(rbuf_.data(), rbuf_.size()));
      rpos_ = 0;
      rend_ = r.n;
      if (r.n > 0) {
        rerr_ = r.err;  // reported once the bytes before it are consumed
        continue;
      }
    }
    if (got == buf.size()) break;
    if (r.err) {
      // A plain end of stream means that not one byte of buf arrived; an end after some bytes is
      // reported as unexpected.
      if (r.err == base::EndOfStream() && got > 0) return base::UnexpectedEndOfStream();
      return r.err;
    }
  }
  return base::Error();
}

base::Result<std::string> Framer::ReadMsg() { return readMsg(nullptr); }

base::Result<std::string> Framer::ReadMsgInto(std::string* spare) { return readMsg(spare); }

base::Result<std::string> Framer::readMsg(std::string* spare) {
  if (base::Error err = readFull(frame_)) return err;
  // Where char is signed, a byte of 0x80 or more would sign-extend and spoil the higher bits
  // without the casts.
  size_t v = static_cast<size_t>(static_cast<unsigned char>(frame_[0])) << 16 |
             static_cast<size_t>(static_cast<unsigned char>(frame_[1])) << 8 |
             static_cast<unsigned char>(frame_[2]);
  const size_t n = kMaxMessage - v;
  // The limit is loaded once, so the comparison and the error agree. On refusal the body stays
  // unread, and the stream is not at the start of a frame.
  if (const size_t limit = readLimit_.load(); n > limit) {
    return ErrMessageTooLarge.New(nullptr, uint64_t{n}, uint64_t{limit});
  }
  std::string msg;
  // A smaller message leaves the spare alone. Once taken, its storage is gone from the caller even
  // if the read fails.
  if (spare != nullptr && n >= kSpareMin) {
    msg = std::move(*spare);
    spare->clear();
    // Its old bytes would be copied along if it had to grow.
    if (msg.capacity() < n) msg.clear();
  }
  // The body's buffer at most doubles what has arrived (after a first
  // read-buffer's worth, or the spare's storage), so a peer pays in bytes
  // sent for what it makes us hold, whatever length it announces. Shrinking
  // a spare, or growing it within its storage, fills nothing.
  size_t got = 0;
  while (got < n) {
    // With no spare and no extra capacity, n = 100000 is read in steps ending at 16384, 32768,
    // 65536 and 100000.
    const size_t next = std::min(n, std::max({kReadBuffer, 2 * got, msg.capacity()}));
    msg.resize(next);
    if (base::Error err = readFull(std::span<char>(msg).subspan(got))) {
      // readFull sees each step on its own, so an end exactly between two steps looks plain to it
      // although the body is incomplete.
      if (err == base::EndOfStream() && got > 0) return base::UnexpectedEndOfStream();
      return err;
    }
    got = next;
  }
  return msg;
}

std::shared_ptr<Framer> New(std::shared_ptr<ReadWriteCloser> rw) {
  return std::make_shared<Framer>(std::move(rw));
}

}  // namespace x::ref::runtime::protocols::lib::framer
