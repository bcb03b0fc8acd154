/*
 * Moves the content into bigger storage, so pointers and views taken before the call no longer
 * hold.
 */
#include "y42/yom/encbuf.h"

namespace y42::yom {

void encbuf::Enlarge(size_t min) {
  size_t size = 2 * buf_.size();
  if (buf_.empty()) size = size_;
  if (size - end_ < min) size = end_ + min + 1024;
  std::vector<uint8_t> grown(size);
  if (end_ > 0) std::memcpy(grown.data(), buf_.data(), end_);
  buf_.swap(grown);
}

}  // namespace y42::yom
