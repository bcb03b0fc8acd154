// Fuzzes the reading of RPC call headers as a server and a client meet them:
// value messages on a call flow whose types arrive on the connection's type
// flow. The first two input bytes (little endian) are the length of the
// type flow's part, which follows; the rest is the call flow. The call flow
// is read as a run of requests and, separately, as a run of responses; every
// header that reads must write again and read back to the same header.
// The server's wait for a request header scans the same bytes (after the
// call's kind byte) before any decoder reads them, whole and cut short.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "x/ref/runtime/internal/rpc/header_wait.h"
#include "x/ref/runtime/internal/rpc/wire.h"
#include "y42/rpc/errors.h"
#include "y42/rpc/wire.h"
#include "y42/yom/byte_io.h"
#include "y42/yom/decoder.h"
#include "y42/yom/encoder.h"
#include "y42/yom/type_decoder.h"
#include "y42/yom/type_encoder.h"

namespace {

namespace rpc = ::y42::rpc;
namespace yom = ::y42::yom;

// The header written and read back over a fresh pair of flows.
template <typename T>
T RoundTrip(const T& h) {
  auto types = std::make_shared<yom::StringSink>();
  auto values = std::make_shared<yom::StringSink>();
  auto enc = yom::NewEncoderWithTypeEncoder(values, yom::NewTypeEncoder(types));
  if (base::Error err = enc->Encode(h)) __builtin_trap();
  auto td = yom::NewTypeDecoder(std::make_shared<yom::StringSource>(types->data()));
  td->Start();
  auto dec =
      yom::NewDecoderWithTypeDecoder(std::make_shared<yom::StringSource>(values->data()), td);
  T back;
  base::Error err = dec->Decode(&back);
  td->Stop();
  if (err) __builtin_trap();
  return back;
}

template <typename T>
void ReadAll(std::string_view types, std::string_view values) {
  auto td = yom::NewTypeDecoder(std::make_shared<yom::StringSource>(std::string(types)));
  td->Start();
  auto dec =
      yom::NewDecoderWithTypeDecoder(std::make_shared<yom::StringSource>(std::string(values)), td);
  for (int i = 0; i < 64; ++i) {
    T h;
    if (dec->Decode(&h)) break;
    T back = RoundTrip(h);
    if constexpr (std::is_same_v<T, rpc::Request>) {
      // The deadline travels as the time remaining, read against a later
      // present; everything else comes back as it was.
      if (h.Deadline.Time.IsZero() != back.Deadline.Time.IsZero()) __builtin_trap();
      back.Deadline = h.Deadline;
      if (!(back.Suffix == h.Suffix && back.Method == h.Method && back.NumPosArgs == h.NumPosArgs &&
            back.EndStreamArgs == h.EndStreamArgs &&
            back.GrantedBlessings.String() == h.GrantedBlessings.String() &&
            back.TraceRequest == h.TraceRequest && back.Language == h.Language)) {
        __builtin_trap();
      }
    } else {
      if (static_cast<bool>(back.Error) != static_cast<bool>(h.Error) ||
          back.EndStreamResults != h.EndStreamResults || back.NumPosResults != h.NumPosResults ||
          !(back.TraceResponse == h.TraceResponse) || back.AckBlessings != h.AckBlessings) {
        __builtin_trap();
      }
    }
  }
  td->Stop();
}

void ScanForHeader(std::string_view types, std::string_view values) {
  namespace internal = ::x::ref::runtime::internal::rpc;
  auto td = yom::NewTypeDecoder(std::make_shared<yom::StringSource>(std::string(types)));
  td->Start();
  std::string got(1, internal::dataFlow);
  got.append(values);
  for (size_t cut : {got.size() / 2, got.size()}) {
    for (const yom::TypeDecoder* dec : {static_cast<yom::TypeDecoder*>(nullptr), td.get()}) {
      internal::headerNeed need =
          internal::requestHeaderNeed(std::string_view(got).substr(0, cut), dec);
      // Waiting for no byte would wait for ever.
      if (need.kind == internal::headerNeed::kBytes && need.bytes == 0) __builtin_trap();
    }
  }
  td->Stop();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = [] {
    rpc::Init();
    return true;
  }();
  (void)init;
  if (size < 2) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t n = static_cast<uint8_t>(in[0]) | (static_cast<size_t>(static_cast<uint8_t>(in[1])) << 8);
  in.remove_prefix(2);
  if (n > in.size()) n = in.size();
  ReadAll<rpc::Request>(in.substr(0, n), in.substr(n));
  ReadAll<rpc::Response>(in.substr(0, n), in.substr(n));
  ScanForHeader(in.substr(0, n), in.substr(n));
  return 0;
}
