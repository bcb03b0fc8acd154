// Setup and key extraction for tests: parameters and private keys that
// satisfy the schemes' key equations, made from a seed so that tests are
// reproducible. The module itself never makes either.
#ifndef X_LIB_IBE_IBE_TESTUTIL_H_
#define X_LIB_IBE_IBE_TESTUTIL_H_

#include <memory>
#include <string_view>

#include "x/lib/ibe/ibe.h"

namespace x::lib::ibe {

enum class Scheme { kBB1, kBB2 };

// Public parameters with the master secret that extracts their keys.
struct TestMaster {
  Scheme scheme;
  std::shared_ptr<const Params> params;
  bn256::Scalar a, b, c;  // BB1: alpha, beta, delta; BB2: x, y
};

TestMaster TestSetup(Scheme scheme, std::string_view seed);

// The key of the identity; seed picks the key's own randomness.
std::shared_ptr<const PrivateKey> TestExtract(const TestMaster& master, std::string_view identity,
                                              std::string_view seed = "r");

// A scalar below n made from a seed.
bn256::Scalar TestScalar(std::string_view seed);

}  // namespace x::lib::ibe

#endif  // X_LIB_IBE_IBE_TESTUTIL_H_
