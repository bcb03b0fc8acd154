#include "x/ref/runtime/internal/rpc/header_wait.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "x/ref/runtime/internal/flow/flow.h"
#include "x/ref/runtime/internal/rpc/call_pool.h"
#include "x/ref/runtime/internal/rpc/type_cache.h"
#include "x/ref/runtime/internal/rpc/wire.h"
#include "y42/yom/binary_util.h"
#include "y42/yom/type_decoder.h"
#include "y42/yom/version.h"

namespace x::ref::runtime::internal::rpc {

namespace flow = ::y42::flow;
namespace yom = ::y42::yom;

namespace {

// What a flow reads at a time while the length of its header is not known:
// enough for most headers, little of the arguments that follow.
constexpr size_t kReadChunk = 512;
// The most it reads at a time.
constexpr size_t kReadMost = 4096;

// Walks the message header of the request as the decoder reads it, over
// the bytes that have come: each step either goes on or says what is
// missing.
class headerScan {
 public:
  explicit headerScan(std::string_view b) : b_(b) {}

  // The next number; false when its bytes have not all come (need() says
  // so) or it is malformed (need() is kNothing).
  bool Int(yom::IntWithControl* v) {
    return take(yom::byteSliceBinaryPeekIntWithControl(rest()), v);
  }
  bool Uint(uint64_t* v) {
    yom::PeekedUint u;
    if (!take(yom::byteSliceBinaryPeekUint(rest()), &u)) return false;
    *v = u.value;
    return true;
  }
  // count numbers, each at least a byte: bounded by what has come.
  bool Skip(uint64_t count) {
    uint64_t v;
    for (uint64_t i = 0; i < count; ++i) {
      if (!Uint(&v)) return false;
    }
    return true;
  }
  // What the message still needs, its body of n bytes starting here.
  headerNeed Body(uint64_t n) const {
    if (n > std::numeric_limits<size_t>::max() - pos_) return headerNeed{};
    const size_t end = pos_ + static_cast<size_t>(n);
    return end <= b_.size() ? headerNeed{} : headerNeed{headerNeed::kBytes, end - b_.size(), 0};
  }
  const headerNeed& need() const { return need_; }

 private:
  std::string_view rest() const { return b_.substr(pos_); }
  template <typename T>
  bool take(base::Result<T> r, T* v) {
    if (r.ok()) {
      pos_ += static_cast<size_t>(r->byteLen);
      *v = *r;
      return true;
    }
    // Cut short: one more byte at least. Anything else is no header.
    if (r.error() == base::EndOfStream()) need_ = headerNeed{headerNeed::kBytes, 1, 0};
    return false;
  }

  const std::string_view b_;
  size_t pos_ = 0;
  headerNeed need_;  // kNothing unless a step found its bytes missing
};

}  // namespace

headerNeed requestHeaderNeed(std::string_view got, const yom::TypeDecoder* dec) {
  if (got.empty()) return headerNeed{headerNeed::kBytes, 1, 0};
  if (got[0] != dataFlow) return headerNeed{};
  if (got.size() < 2) return headerNeed{headerNeed::kBytes, 1, 0};
  if (static_cast<uint8_t>(got[1]) != yom::Version81.Byte()) return headerNeed{};
  // The message header as the decoder reads it: the type id (after the
  // control byte of an incomplete type), the type and any lists of the
  // types it holds, then the body's length.
  headerScan s(got.substr(2));
  yom::IntWithControl id;
  if (!s.Int(&id)) return s.need();
  if (id.control == yom::WireCtrlTypeIncomplete) {
    if (!s.Int(&id)) return s.need();
    if (id.control != 0 || id.value >= 0) return headerNeed{};
  } else if (id.control != 0) {
    return headerNeed{};
  }
  if (id.value == 0) return headerNeed{};
  bool hasLen = true;
  if (id.value > 0) {
    if (dec == nullptr) return headerNeed{headerNeed::kTypeFlow, 0, 0};
    const auto tid = static_cast<uint64_t>(id.value);
    const ::y42::ydl::Type* t = dec->lookupKnownType(tid);
    if (t == nullptr) return headerNeed{headerNeed::kType, 0, tid};
    hasLen = yom::hasChunkLen(t);
    const bool hasAny = yom::containsAny(t);
    uint64_t n;
    if (hasAny || yom::containsTypeObject(t)) {
      if (!s.Uint(&n) || !s.Skip(n)) return s.need();
    }
    if (hasAny) {
      if (!s.Uint(&n) || !s.Skip(n)) return s.need();
    }
  }
  // A value without a length is no request; the decoder says so before it
  // reads the value. A type message (negative id) is refused once its
  // length is read.
  if (!hasLen) return headerNeed{};
  uint64_t len;
  if (!s.Uint(&len)) return s.need();
  if (id.value < 0) return headerNeed{};
  return s.Body(len);
}

// ---------------------------------------------------------------------------
// arrivingFlow

arrivingFlow::arrivingFlow(std::shared_ptr<flow::Flow> f, base::Time deadline)
    : f_(std::move(f)),
      rn_(dynamic_cast<::x::ref::runtime::internal::flow::ReadNotifier*>(f_.get())),
      deadline_(deadline) {}

arrivingFlow::arrival arrivingFlow::arrive(typeCache& types) {
  if (rn_ == nullptr) return {};
  for (;;) {
    headerNeed need = requestHeaderNeed(got_, dec_.get());
    // A call is read only once its connection's types can be, even one
    // that fails: reading it would wait for them.
    const bool call = !got_.empty() && got_[0] == dataFlow;
    if (call && need.kind == headerNeed::kNothing && dec_ == nullptr) {
      need = headerNeed{headerNeed::kTypeFlow, 0, 0};
    }
    if (need.kind == headerNeed::kNothing) return {};
    if (need.kind == headerNeed::kBytes) {
      const size_t room = kMaxWaitedHeader - std::min(got_.size(), kMaxWaitedHeader);
      if (need.bytes > room) return {};
      base::SignalPtr readable = rn_->Readable();
      if (!readable->Closed()) return {readable};
      if (!readQueued(std::min(room, std::max(need.bytes, kReadChunk)))) return {nullptr, true};
      continue;
    }
    // The types' signals do not fire when the flow ends.
    if (f_->Closed()->Closed()) return {nullptr, true};
    if (need.kind == headerNeed::kTypeFlow) {
      std::shared_ptr<flow::ManagedConn> conn = f_->Conn();
      base::SignalPtr ready = types.ready(conn);
      if (!ready->Closed()) return {ready};
      if (conn->Closed()->Closed()) return {nullptr, true};
      base::Result<typeCoders> coders = types.get(nullptr, conn);
      if (!coders.ok()) return {};  // the call fails at once
      dec_ = coders->dec;
      continue;
    }
    // Taken before the look-up, so that it fires for a type that comes
    // after it.
    base::SignalPtr progress = dec_->Progress();
    if (dec_->lookupKnownType(need.type) != nullptr) continue;
    if (progress == nullptr) return {};  // no more types come: the call fails at once
    if (!progress->Closed()) return {progress};
    // A message came meanwhile: look again.
  }
}

base::SignalPtr arrivingFlow::readable() { return rn_ != nullptr ? rn_->Readable() : nullptr; }

bool arrivingFlow::readQueued(size_t max) {
  // Readable fired and this is the flow's one reader: the read does not
  // wait. What is kept grows by what came, never ahead of it.
  char buf[kReadMost];
  flow::IOResult r = f_->Read(std::span<char>(buf, std::min(max, sizeof buf)));
  got_.append(buf, r.n);
  return r.n > 0;
}

void arrivingFlow::dropRead() {
  std::string().swap(got_);
  replayed_ = 0;
}

flow::IOResult arrivingFlow::Read(std::span<char> buf) {
  if (replayed_ == got_.size()) return f_->Read(buf);
  const size_t n = std::min(buf.size(), got_.size() - replayed_);
  std::memcpy(buf.data(), got_.data() + replayed_, n);
  replayed_ += n;
  if (replayed_ == got_.size()) dropRead();
  return {n, base::Error()};
}

base::Result<std::string> arrivingFlow::ReadMsg() {
  if (replayed_ == got_.size()) return f_->ReadMsg();
  std::string rest = got_.substr(replayed_);
  dropRead();
  return rest;
}

// ---------------------------------------------------------------------------
// headerWait

void headerWait::waiting::forget() {
  awaited->RemoveOnClose(onAwaited);
  if (ended != nullptr) ended->RemoveOnClose(onEnded);
  timer.Stop();
}

void headerWait::Submit(std::shared_ptr<flow::Flow> f) {
  auto a = std::make_shared<arrivingFlow>(std::move(f), base::Now().Add(timeout_));
  base::SignalPtr first = a->readable();
  if (first == nullptr) {
    pool_.Submit(std::move(a));
    return;
  }
  Park(std::move(a), std::move(first));
}

void headerWait::Park(std::shared_ptr<arrivingFlow> f, base::SignalPtr s) {
  // Asked before mu_: a flow may fire its signals under its connection's
  // lock, which its Closed takes.
  base::SignalPtr ended = f->Closed();
  {
    base::MutexLock l(&mu_);
    if (!closed_) {
      const uint64_t id = next_++;
      std::weak_ptr<headerWait> w = weak_from_this();
      // Run by whoever fires the signal, perhaps under locks of its own (the
      // type decoder's, a read queue's caller's): the flow only moves on to
      // the pool, where it is read.
      auto wakeUp = [w, id] {
        if (auto self = w.lock()) self->wake(id, false);
      };
      waiting entry{f, s, s->OnClose(wakeUp), ended, 0, base::Timer()};
      if (entry.onAwaited != 0 && entry.ended != nullptr) {
        entry.onEnded = entry.ended->OnClose(wakeUp);
      }
      const base::Duration left = f->deadline().Sub(base::Now());
      if (entry.onAwaited == 0 || (entry.ended != nullptr && entry.onEnded == 0)) {
        // Fired meanwhile: on to the pool now.
        entry.forget();
        pool_.Submit(std::move(f));
        return;
      }
      if (left > base::Duration()) {
        entry.timer = base::AfterFunc(left, [w, id] {
          if (auto self = w.lock()) self->wake(id, true);
        });
        waiting_.emplace(id, std::move(entry));
        return;
      }
      entry.forget();
    }
  }
  // Out of time, or no more waiting here.
  (void)f->Close();
}

void headerWait::Close() {
  std::map<uint64_t, waiting> left;
  {
    base::MutexLock l(&mu_);
    closed_ = true;
    left.swap(waiting_);
  }
  for (auto& [id, w] : left) {
    w.forget();
    (void)w.f->Close();
  }
}

void headerWait::wake(uint64_t id, bool expired) {
  std::shared_ptr<arrivingFlow> f;
  {
    base::MutexLock l(&mu_);
    auto it = waiting_.find(id);
    if (closed_ || it == waiting_.end()) return;
    it->second.forget();
    f = std::move(it->second.f);
    waiting_.erase(it);
    // Under mu_, so that Close cannot pass a flow on its way to the pool.
    if (!expired) {
      pool_.Submit(std::move(f));
      return;
    }
  }
  (void)f->Close();
}

}  // namespace x::ref::runtime::internal::rpc
