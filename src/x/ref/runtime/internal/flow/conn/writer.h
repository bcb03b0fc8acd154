// Writer scheduling of a connection: exactly one message is written at a
// time. Writers wait in one ring per priority (0 control messages, 1 flow
// data, 2 teardown); a lower priority goes first, and writers of one
// priority take turns, one message each: the ring turns as each writer is
// granted the turn, so the writers behind it come first next time.
//
// Everything here is guarded by the connection's mutex; the writer that is
// notified waits for its turn and writes without it.
#ifndef X_REF_RUNTIME_INTERNAL_FLOW_CONN_WRITER_H_
#define X_REF_RUNTIME_INTERNAL_FLOW_CONN_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "base/signal.h"
#include "x/ref/runtime/internal/flow/conn/payload.h"

namespace x::ref::runtime::internal::flow::conn {

inline constexpr int kControlPriority = 0;
inline constexpr int kFlowPriority = 1;
inline constexpr int kTearDownPriority = 2;
inline constexpr int kNumPriorities = 3;

// One party that wants the turn to write. A writer in no ring has both
// links pointing to itself.
class writer {
 public:
  writer() = default;
  virtual ~writer() = default;
  writer(const writer&) = delete;
  writer& operator=(const writer&) = delete;

  virtual int priority() const = 0;
  // Tells the writer it holds the turn. Never blocks.
  virtual void notify() = 0;

  writer* prev = this;
  writer* next = this;
};

// A writer for one control message: notify fires its signal.
class singleMessageWriter final : public writer {
 public:
  explicit singleMessageWriter(int p) : p_(p) {}
  int priority() const override { return p_; }
  void notify() override { writeCh->Close(); }
  const base::SignalPtr writeCh = base::NewSignal();

 private:
  const int p_;
};

// The rings of waiting writers and the holder of the turn.
class writerQueue {
 public:
  // Enters w at the tail of its priority's ring (nothing when already in);
  // ahead of the writer holding the turn when that one is the ring's head.
  void activate(writer* w);
  // Takes w out of its ring (nothing when in none).
  void deactivate(writer* w);
  // Passes the turn on when w (may be null) holds it, and grants it to the
  // head of the first non-empty ring when nobody holds it.
  void notifyNext(writer* w);
  // notifyNext without the notification: returns the writer granted the
  // turn (null when none was), for a caller that acts on its behalf.
  writer* grantNext(writer* w);

  writer* writing() const { return writing_; }
  // The number of writers in priority p's ring.
  size_t ringSize(int p) const;
  writer* head(int p) const { return active_[p]; }

 private:
  writer* active_[kNumPriorities] = {};
  writer* writing_ = nullptr;
};

// Cuts the next piece of a message: takes up to count bytes from the front
// of rest into out (cutting the last part when needed, its remainder staying
// first in rest) and returns the bytes taken. Empty parts at the front go
// along while fewer than count bytes were taken.
uint64_t popFront(std::deque<Payload>& rest, std::vector<Payload>& out, uint64_t count);

}  // namespace x::ref::runtime::internal::flow::conn

#endif  // X_REF_RUNTIME_INTERNAL_FLOW_CONN_WRITER_H_
