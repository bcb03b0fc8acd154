/*
 * Joins two flows through a pair of in-memory message queues, each the input of one end and the
 * output of the other. Writers append whole messages and signal; readers wait under the queue's
 * lock until there is a message or the queue has closed. Closing either end closes both queues,
 * but messages already queued can still be read before the end of the stream shows.
 */
#include "x/ref/runtime/internal/rpc/wire_testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace x::ref::runtime::internal::rpc::testing {

namespace flow = ::y42::flow;

// One direction of a pair.
struct pipeState {
  base::Mutex mu;
  base::CondVar cv;
  std::deque<std::string> msgs GUARDED_BY(mu);
  size_t offset GUARDED_BY(mu) = 0;  // read of the front message so far
  bool closed GUARDED_BY(mu) = false;

  void close() {
    base::MutexLock l(&mu);
    closed = true;
    cv.SignalAll();
  }
};

base::Error pipeFlow::Close() {
  in_->close();
  out_->close();
  closed_->Close();
  return base::Error();
}

void pipeFlow::SetReadLimit(base::Duration limit, std::string what) {
  readLimit_ = limit;
  awaited_ = std::move(what);
}

namespace {

// Waits until there is something to read or the end has come; false when
// the limit (zero: none) passed first, having failed the test.
bool waitReadable(pipeState& s, base::Duration limit, const std::string& what) REQUIRES(s.mu) {
  if (limit == base::Duration()) {
    while (s.msgs.empty() && !s.closed) s.cv.Wait(&s.mu);
    return true;
  }
  // Fixed once before the loop, so that wakeups which find nothing do not extend the limit.
  auto deadline = base::SteadyDeadline(limit);
  while (s.msgs.empty() && !s.closed) {
    // A message or a close can arrive just as the deadline passes, so the state is tested again
    // before the test is failed.
    if (s.cv.WaitWithDeadline(&s.mu, deadline) && s.msgs.empty() && !s.closed) {
      ADD_FAILURE() << "timed out after " << limit.String() << " waiting for " << what;
      return false;
    }
  }
  return true;
}

}  // namespace

flow::IOResult pipeFlow::Read(std::span<char> buf) {
  base::MutexLock l(&in_->mu);
  if (!waitReadable(*in_, readLimit_, awaited_))
    return {0, base::NewError("timed out waiting for " + awaited_)};
  // After a successful wait, an empty queue can only mean that it was closed.
  if (in_->msgs.empty()) return {0, base::EndOfStream()};
  const std::string& m = in_->msgs.front();
  // A short buffer takes part of a message: with 10 bytes queued, 4 already read and room for 8,
  // this copies 6, and the message is dropped.
  size_t n = std::min(buf.size(), m.size() - in_->offset);
  std::memcpy(buf.data(), m.data() + in_->offset, n);
  in_->offset += n;
  bytesRead_ += n;
  if (in_->offset == m.size()) {
    in_->msgs.pop_front();
    in_->offset = 0;
  }
  return {n, base::Error()};
}

base::Result<std::string> pipeFlow::ReadMsg() {
  base::MutexLock l(&in_->mu);
  if (!waitReadable(*in_, readLimit_, awaited_))
    return base::NewError("timed out waiting for " + awaited_);
  if (in_->msgs.empty()) return base::EndOfStream();
  // Returns what earlier calls of Read left of the front message, not necessarily all of it.
  std::string m = std::move(in_->msgs.front()).substr(in_->offset);
  bytesRead_ += m.size();
  in_->msgs.pop_front();
  in_->offset = 0;
  return m;
}

flow::IOResult pipeFlow::WriteMsg(std::span<const std::string_view> parts) {
  std::string m;
  for (std::string_view p : parts) m.append(p);
  base::MutexLock l(&out_->mu);
  // Closed is tested under the same lock as the append, so no message enters a closed queue.
  if (out_->closed) return {0, base::EndOfStream()};
  size_t n = m.size();
  out_->msgs.push_back(std::move(m));
  out_->cv.SignalAll();
  return {n, base::Error()};
}

flow::IOResult pipeFlow::Write(std::string_view data) { return WriteMsg({&data, 1}); }

flow::IOResult pipeFlow::WriteMsgAndClose(std::span<const std::string_view> parts) {
  flow::IOResult r = WriteMsg(parts);
  (void)Close();
  return r;
}

std::pair<std::shared_ptr<pipeFlow>, std::shared_ptr<pipeFlow>> flowPair(
    std::shared_ptr<flow::ManagedConn> a, std::shared_ptr<flow::ManagedConn> b) {
  auto ab = std::make_shared<pipeState>();
  // The queues are handed over crossed: the first end reads ba and writes ab, the second the
  // reverse.
  auto ba = std::make_shared<pipeState>();
  base::SignalPtr closed = base::NewSignal();
  return {std::make_shared<pipeFlow>(std::move(a), ba, ab, closed),
          std::make_shared<pipeFlow>(std::move(b), ab, ba, closed)};
}

}  // namespace x::ref::runtime::internal::rpc::testing
