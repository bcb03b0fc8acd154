#include "x/ref/runtime/internal/flow/conn/writer.h"

namespace x::ref::runtime::internal::flow::conn {

void writerQueue::activate(writer* w) {
  int p = w->priority();
  if (active_[p] == w || w->next != w) return;
  writer* h = active_[p];
  if (h == nullptr) {
    active_[p] = w;
    return;
  }
  writer* tail = h->prev;
  w->prev = tail;
  w->next = h;
  tail->next = w;
  h->prev = w;
  // The head holds the turn only when it was alone in its ring when granted
  // it (the ring could not turn past it): the newcomer goes first next time,
  // so that writers alternate from the start.
  if (h == writing_) active_[p] = w;
}

void writerQueue::deactivate(writer* w) {
  int p = w->priority();
  writer* prev = w->prev;
  writer* next = w->next;
  if (active_[p] == w) active_[p] = (next == w) ? nullptr : next;
  next->prev = prev;
  prev->next = next;
  w->prev = w;
  w->next = w;
}

void writerQueue::notifyNext(writer* w) {
  if (writer* h = grantNext(w)) h->notify();
}

writer* writerQueue::grantNext(writer* w) {
  if (writing_ == w) writing_ = nullptr;
  if (writing_ != nullptr) return nullptr;
  for (int p = 0; p < kNumPriorities; ++p) {
    writer* h = active_[p];
    if (h == nullptr) continue;
    active_[p] = h->next;
    writing_ = h;
    return h;
  }
  return nullptr;
}

size_t writerQueue::ringSize(int p) const {
  const writer* h = active_[p];
  if (h == nullptr) return 0;
  size_t n = 1;
  for (const writer* w = h->next; w != h; w = w->next) ++n;
  return n;
}

uint64_t popFront(std::deque<Payload>& rest, std::vector<Payload>& out, uint64_t count) {
  uint64_t taken = 0;
  while (!rest.empty() && taken < count) {
    Payload& front = rest.front();
    uint64_t n = payloadSize(front);
    if (taken + n > count) {
      uint64_t want = count - taken;
      out.push_back(payloadSlice(front, 0, want));
      front = payloadSlice(front, want);
      return count;
    }
    out.push_back(std::move(front));
    rest.pop_front();
    taken += n;
  }
  return taken;
}

}  // namespace x::ref::runtime::internal::flow::conn
