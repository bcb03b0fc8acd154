// Helpers for the decoder's tests: type messages made by hand, decoders over
// byte strings, and random types and values for round trips.
#ifndef Y42_YOM_DECODER_TESTUTIL_H_
#define Y42_YOM_DECODER_TESTUTIL_H_

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "y42/ydl/type.h"
#include "y42/ydl/value.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/decoder.h"
#include "y42/yom/wire_type.h"

namespace y42::yom::testing {

// Starts the encoding module; every test of the decoder calls it.
void InitForTest();

// One type message: [E2] id -t, its length, rec.
std::string TypeMessage(TypeId t, const wireType& rec, bool incomplete = false);
// A stream of one value nested n levels deep, a chain of n nodes of
// N struct{Next ?N}, made by hand: the encoder refuses to write one too deep.
std::string NestedChain(int64_t n);

// A decoder over bytes, type messages inline.
std::unique_ptr<Decoder> DecoderOver(std::string bytes);

// The stream of values written by one NewEncoder.
std::string EncodeAll(const std::vector<ydl::Value>& values);

// Whether err carries the identifier of id_action.
bool Is(const base::Error& err, const yerror::IDAction& id_action);

// Random types (at most depth levels of composite types) and values of them.
// Names are drawn from a small set per test run so that named types repeat.
class RandomValues {
 public:
  explicit RandomValues(uint64_t seed) : rng_(seed) {}
  const ydl::Type* Type(int depth);
  ydl::Value Value(const ydl::Type* t, int depth = 3);

 private:
  const ydl::Type* Scalar();
  const ydl::Type* KeyType();
  std::string Name();
  int Int(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }

  std::mt19937_64 rng_;
  int named_ = 0;
};

}  // namespace y42::yom::testing

#endif  // Y42_YOM_DECODER_TESTUTIL_H_
