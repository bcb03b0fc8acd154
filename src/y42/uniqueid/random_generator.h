// uniqueid::RandomGenerator: a generator of identifiers of one's own, over
// the operating system's random source or another one (tests use a failing
// one). Most code wants uniqueid::Random() from uniqueid.h instead.
//
//   uniqueid::RandomGenerator gen(source);
//   base::Result<uniqueid::Id> id = gen.NewID();
#ifndef Y42_UNIQUEID_RANDOM_GENERATOR_H_
#define Y42_UNIQUEID_RANDOM_GENERATOR_H_

#include <cstdint>

#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "y42/uniqueid/uniqueid.h"

namespace y42::uniqueid {

// Makes identifiers that share a random prefix for 32768 identifiers in a
// row. Safe for concurrent use.
class RandomGenerator {
 public:
  // A generator that draws from the operating system.
  RandomGenerator();
  // A generator that draws from `source` (tests use a failing one).
  explicit RandomGenerator(RandomSource source);

  RandomGenerator(const RandomGenerator&) = delete;
  RandomGenerator& operator=(const RandomGenerator&) = delete;

  // The next identifier. The only failure is the random source's; the
  // counter then stays at 0, so the next call draws again.
  base::Result<Id> NewID() EXCLUDES(mu_);

 private:
  const RandomSource source_;  // constant after construction
  base::Mutex mu_;             // serialises NewID, the draw included
  // The random prefix in bytes 0..13 and the counter bytes of the last
  // identifier made in bytes 14 and 15.
  Id id_ GUARDED_BY(mu_){};
  // The counter value of the next identifier.
  uint16_t count_ GUARDED_BY(mu_) = 0;
};

}  // namespace y42::uniqueid

#endif  // Y42_UNIQUEID_RANDOM_GENERATOR_H_
