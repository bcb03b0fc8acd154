/*
 * Written parts collect in a pooled string, which goes to the wrapped flow as one message when the
 * next part would push it past mtu_, on Flush, or on closing. WriteMsg and WriteMsgAndClose share
 * addLocked for the collecting; Close and WriteMsgAndClose share finishLocked for the last send.
 * finishLocked returns the string to the pool and so leaves buf_ null, which is how the public
 * methods know to pass later calls straight through.
 */
#include "x/ref/runtime/internal/flow/conn/buffering_flow.h"

#include <utility>
#include <vector>

#include "x/ref/runtime/internal/flow/conn/conn.h"

namespace x::ref::runtime::internal::flow::conn {

namespace {

// Buffers outlive their flows, keeping the capacity they grew to, so that a
// short call allocates none.
class bufferPool {
 public:
  std::unique_ptr<std::string> get() {
    base::MutexLock l(&mu_);
    if (free_.empty()) return std::make_unique<std::string>();
    std::unique_ptr<std::string> b = std::move(free_.back());
    free_.pop_back();
    b->clear();
    return b;
  }
  // Keeps at most 64 idle strings; one returned beyond that is freed when b goes out of scope.
  void put(std::unique_ptr<std::string> b) {
    base::MutexLock l(&mu_);
    if (free_.size() < kMaxIdle) free_.push_back(std::move(b));
  }

 private:
  static constexpr size_t kMaxIdle = 64;
  base::Mutex mu_;
  std::vector<std::unique_ptr<std::string>> free_ GUARDED_BY(mu_);
};

bufferPool& pool() {
  static bufferPool* p = new bufferPool();  // process-wide, never destroyed
  return *p;
}

}  // namespace

BufferingFlow::BufferingFlow(std::shared_ptr<::y42::flow::Flow> f, uint64_t mtu)
    : f_(std::move(f)), mtu_(mtu), buf_(pool().get()) {}

// Returns the string without sending what it still holds; get() clears it before the next use.
BufferingFlow::~BufferingFlow() {
  base::MutexLock l(&mu_);
  if (buf_ != nullptr) pool().put(std::move(buf_));
}

std::shared_ptr<BufferingFlow> NewBufferingFlow(const ::y42::context::Ptr&,
                                                std::shared_ptr<::y42::flow::Flow> f) {
  uint64_t mtu = kDefaultMTU;
  // A null Conn(), or one that is not an MTUer, makes the cast null and leaves the default.
  if (auto m = std::dynamic_pointer_cast<MTUer>(f->Conn())) mtu = m->MTU();
  return std::make_shared<BufferingFlow>(std::move(f), mtu);
}

::y42::flow::IOResult BufferingFlow::Write(std::string_view data) { return WriteMsg({&data, 1}); }

::y42::flow::IOResult BufferingFlow::addLocked(std::span<const std::string_view> parts) {
  size_t n = 0;
  for (std::string_view p : parts) {
    // Parts are never split, and an empty buffer takes a part of any size, so a message can be
    // longer than the unit. With a unit of 1000, parts of 600 and 500 send the 600 and keep the
    // 500.
    if (!buf_->empty() && buf_->size() + p.size() > mtu_) {
      std::string_view whole = *buf_;
      ::y42::flow::IOResult r = f_->WriteMsg({&whole, 1});
      if (r.err) return {n, r.err};  // the bytes stay for a later Flush or Close
      buf_->clear();
    }
    buf_->append(p);
    n += p.size();
  }
  return {n, base::Error()};
}

::y42::flow::IOResult BufferingFlow::WriteMsg(std::span<const std::string_view> parts) {
  base::MutexLock l(&mu_);
  if (buf_ == nullptr) return f_->WriteMsg(parts);
  return addLocked(parts);
}

base::Error BufferingFlow::Flush() {
  base::MutexLock l(&mu_);
  if (buf_ == nullptr || buf_->empty()) return base::Error();
  std::string_view whole = *buf_;
  base::Error err = f_->WriteMsg({&whole, 1}).err;
  buf_->clear();
  return err;
}

base::Error BufferingFlow::finishLocked() {
  std::string_view whole = *buf_;
  base::Error err = f_->WriteMsgAndClose({&whole, 1}).err;
  // The move leaves buf_ null even when the send failed, so a second Close goes to the wrapped
  // flow.
  pool().put(std::move(buf_));
  return err;
}

base::Error BufferingFlow::Close() {
  base::MutexLock l(&mu_);
  if (buf_ == nullptr) return f_->Close();
  return finishLocked();
}

::y42::flow::IOResult BufferingFlow::WriteMsgAndClose(std::span<const std::string_view> parts) {
  base::MutexLock l(&mu_);
  if (buf_ == nullptr) return f_->WriteMsgAndClose(parts);
  ::y42::flow::IOResult r = addLocked(parts);
  // A failed send returns before finishLocked, so buf_ is kept and the wrapped flow is not closed
  // here.
  if (r.err) return r;
  return {r.n, finishLocked()};
}

}  // namespace x::ref::runtime::internal::flow::conn
