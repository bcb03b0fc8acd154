/*
 * Makes identifiers from a random prefix and a counter, so the random source is needed once per
 * run of identifiers and not for each. Random goes through one process-wide generator that draws
 * from SystemRandom. NewID holds the mutex over the draw, the count and the copy it returns, so no
 * two callers see the same counter value.
 */
#include "y42/uniqueid/uniqueid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/hex.h"
#include "y42/uniqueid/random_generator.h"

namespace y42::uniqueid {
namespace {

// Bytes 0..13 are the random prefix; bytes 14 and 15 the counter.
constexpr size_t kPrefixLen = 14;
constexpr uint16_t kMaxCount = 0x7fff;

}  // namespace

std::string Id::String() const {
  std::string out = "0x";
  base::AppendHexEncode(&out, std::string_view(reinterpret_cast<const char*>(data()), size()));
  return out;
}

base::Error SystemRandom(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // A signal interrupted the call, so it is made again; a short read instead advances done and
      // the loop asks for the rest.
      if (errno == EINTR) continue;
      return base::NewError(std::string("getrandom: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  return base::Error();
}

RandomGenerator::RandomGenerator() : RandomGenerator(SystemRandom) {}

RandomGenerator::RandomGenerator(RandomSource source) : source_(std::move(source)) {}

base::Result<Id> RandomGenerator::NewID() {
  base::MutexLock lock(&mu_);
  // Two values call for a new prefix: 0 at the start or after a failed draw, and 0x8000 after a
  // full run.
  if (count_ > kMaxCount || count_ == 0) {
    count_ = 0;
    if (base::Error err = source_(std::span<uint8_t>(id_.data(), kPrefixLen))) return err;
  }
  id_[14] = static_cast<uint8_t>(count_ >> 8);
  id_[15] = static_cast<uint8_t>(count_ & 0xff);
  ++count_;
  // The counter never exceeds 0x7fff here, so the top bit is free: count 0x0102 gives bytes 0x81
  // and 0x02.
  id_[14] |= 0x80;
  return id_;
}

base::Result<Id> Random() {
  // Never destroyed: identifiers may be made while the process exits.
  static RandomGenerator* generator = new RandomGenerator();
  return generator->NewID();
}

void Init() {
  static std::once_flag once;
  std::call_once(once, [] { internal::RegisterSchemaType(); });
}

namespace internal {

void RegisterSchemaType() {
  ydl::NativeInit();
  ydl::Register<Id>();
}

}  // namespace internal
}  // namespace y42::uniqueid

size_t std::hash<y42::uniqueid::Id>::operator()(const y42::uniqueid::Id& id) const noexcept {
  uint64_t lo, hi;
  std::memcpy(&lo, id.data(), 8);
  std::memcpy(&hi, id.data() + 8, 8);
  // Identifiers of one prefix differ only in their last bytes: mix both halves.
  return static_cast<size_t>(lo ^ (hi * 0x9e3779b97f4a7c15ULL));
}
