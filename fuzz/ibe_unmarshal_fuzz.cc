// Fuzzes the reading of identity-based-encryption parameters and private
// keys, which peers send in the crypter's wire records: the input is read
// as parameters, as a private key for fixed parameters of both schemes and
// as group elements, and whatever reads is used once. Nothing may crash,
// and what reads must marshal back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "x/lib/ibe/bn256/bn256.h"
#include "x/lib/ibe/ibe.h"

namespace ibe = ::x::lib::ibe;
namespace bn256 = ::x::lib::ibe::bn256;

namespace {

const std::shared_ptr<const ibe::Params>& Fixed(int scheme) {
  static const auto* params = [] {
    bn256::G1 g = bn256::G1::Generator();
    bn256::G2 gHat = bn256::G2::Generator();
    auto bb1 = std::make_shared<ibe::bb1params>();
    bb1->g = bb1->g1 = bb1->h = g;
    bb1->gHat = bb1->g1Hat = bb1->hHat = gHat;
    bb1->v = bn256::Pair(g, gHat);
    auto bb2 = std::make_shared<ibe::bb2params>();
    bb2->X = bb2->Y = g;
    bb2->v = bb1->v;
    return new std::shared_ptr<const ibe::Params>[2] { bb1, bb2 };
  }();
  return params[scheme];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::string message = "m";
  if (auto p = ibe::UnmarshalParams(in); p.ok()) {
    if (*ibe::MarshalParams(**p) != in) std::abort();
    std::string c(message.size() + (*p)->CiphertextOverhead(), '\0');
    (*p)->Encrypt("id", message, c).IgnoreError();
  }
  for (int scheme = 0; scheme < 2; scheme++) {
    auto k = ibe::UnmarshalPrivateKey(Fixed(scheme), in);
    if (!k.ok()) continue;
    if (*ibe::MarshalPrivateKey(**k) != in) std::abort();
    std::string c(message.size() + 176, '\0');
    Fixed(scheme)->Encrypt("id", message, c).IgnoreError();
    (*k)->Decrypt(c, message).IgnoreError();
  }
  bn256::G1::Unmarshal(in).ok();
  bn256::G2::Unmarshal(in).ok();
  bn256::GT::Unmarshal(in).ok();
  return 0;
}
