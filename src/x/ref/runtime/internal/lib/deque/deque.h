// deque::T<Item>: a double-ended queue on a ring buffer that doubles when it
// is full and never shrinks (Clear releases it). Pushing and popping at
// either end take constant time, apart from the growth.
//
//   deque::T<int> q;
//   q.PushBack(1);
//   q.PushFront(0);
//   std::optional<int> first = q.PopFront();   // 0
//   q.Iter([](const int& v) { return v < 10; });  // stops at the first false
//
// Slots outside the items are empty, so the ring keeps nothing alive that
// was removed. Not safe for concurrent use: callers lock around it.
#ifndef X_REF_RUNTIME_INTERNAL_LIB_DEQUE_DEQUE_H_
#define X_REF_RUNTIME_INTERNAL_LIB_DEQUE_DEQUE_H_

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace x::ref::runtime::internal::lib::deque {

template <typename Item>
class T {
 public:
  void PushBack(Item item) {
    reserve();
    contents_[bx_] = std::move(item);
    bx_ = (bx_ + 1) % contents_.size();
    ++size_;
  }

  void PushFront(Item item) {
    reserve();
    fx_ = (fx_ + contents_.size() - 1) % contents_.size();
    contents_[fx_] = std::move(item);
    ++size_;
  }

  // The item removed from that end; nullopt when empty.
  std::optional<Item> PopFront() {
    if (size_ == 0) return std::nullopt;
    std::optional<Item> item = take(fx_);
    fx_ = (fx_ + 1) % contents_.size();
    --size_;
    return item;
  }

  std::optional<Item> PopBack() {
    if (size_ == 0) return std::nullopt;
    bx_ = (bx_ + contents_.size() - 1) % contents_.size();
    std::optional<Item> item = take(bx_);
    --size_;
    return item;
  }

  // The item at that end, left in place; nullptr when empty. Valid until
  // the next change of the deque.
  Item* Front() { return size_ == 0 ? nullptr : &*contents_[fx_]; }
  const Item* Front() const { return size_ == 0 ? nullptr : &*contents_[fx_]; }
  Item* Back() { return size_ == 0 ? nullptr : &*contents_[backSlot()]; }
  const Item* Back() const { return size_ == 0 ? nullptr : &*contents_[backSlot()]; }

  size_t Size() const { return size_; }
  // The ring's length: 0 before the first push and after Clear.
  size_t Cap() const { return contents_.size(); }

  // Calls visitor(item) from front to back until it returns false.
  template <typename Visitor>
  void Iter(Visitor&& visitor) const {
    for (size_t i = 0; i < size_; ++i) {
      if (!visitor(*contents_[(fx_ + i) % contents_.size()])) return;
    }
  }

  // Removes every item and releases the ring.
  void Clear() {
    std::vector<std::optional<Item>>().swap(contents_);
    fx_ = bx_ = size_ = 0;
  }

 private:
  size_t backSlot() const { return (bx_ + contents_.size() - 1) % contents_.size(); }

  std::optional<Item> take(size_t slot) {
    std::optional<Item> item = std::move(contents_[slot]);
    contents_[slot].reset();
    return item;
  }

  // Makes room for one more item.
  void reserve() {
    if (size_ < contents_.size()) return;
    if (contents_.empty()) {
      contents_.resize(4);
      return;
    }
    std::vector<std::optional<Item>> ring(2 * size_);
    for (size_t i = 0; i < size_; ++i) ring[i] = take((fx_ + i) % contents_.size());
    contents_.swap(ring);
    fx_ = 0;
    bx_ = size_;
  }

  std::vector<std::optional<Item>> contents_;
  size_t size_ = 0;
  size_t fx_ = 0;  // the front item's slot
  size_t bx_ = 0;  // the slot after the back item
};

}  // namespace x::ref::runtime::internal::lib::deque

#endif  // X_REF_RUNTIME_INTERNAL_LIB_DEQUE_DEQUE_H_
