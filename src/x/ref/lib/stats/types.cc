/*
 * Statistics objects that hold one value and the time of its last change, both under the object's
 * own reader-writer lock. The getters lock separately, so a caller reading value and time may get
 * them from different updates. The constructor functions register the object under its name, then
 * hand it to the caller to update.
 */
#include "x/ref/lib/stats/types.h"

#include <utility>

#include "x/ref/lib/stats/repository.h"

namespace x::ref::lib::stats {

void Integer::Set(int64_t value) {
  const base::Time now = TimeNow();
  base::WriterLock l(mu_);
  last_update_ = now;
  value_ = value;
}

void Integer::Incr(int64_t delta) {
  const base::Time now = TimeNow();
  base::WriterLock l(mu_);
  last_update_ = now;
  // Unsigned addition wraps where signed overflow would be undefined: INT64_MAX plus 1 gives
  // INT64_MIN.
  value_ = static_cast<int64_t>(static_cast<uint64_t>(value_) + static_cast<uint64_t>(delta));
}

base::Time Integer::LastUpdate() const {
  base::ReaderLock l(mu_);
  return last_update_;
}

StatsValue Integer::Value() const {
  base::ReaderLock l(mu_);
  return value_;
}

void String::Set(std::string value) {
  const base::Time now = TimeNow();
  base::WriterLock l(mu_);
  last_update_ = now;
  value_ = std::move(value);
}

base::Time String::LastUpdate() const {
  base::ReaderLock l(mu_);
  return last_update_;
}

StatsValue String::Value() const {
  base::ReaderLock l(mu_);
  return value_;
}

std::shared_ptr<Integer> NewInteger(std::string_view name) {
  auto i = std::make_shared<Integer>();
  internal::Register(name, i);
  return i;
}

std::shared_ptr<String> NewString(std::string_view name) {
  auto s = std::make_shared<String>();
  internal::Register(name, s);
  return s;
}

}  // namespace x::ref::lib::stats
