// Fuzzes the reading of connection messages: arbitrary bytes as one whole
// message. Whatever decodes must encode again, and that encoding must decode
// to an equal message that encodes to the same bytes (a peer's Setup is
// re-encoded and signed, so the trip has to be stable). The debug text of
// every decoded message is made too.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/result.h"
#include "base/shared_bytes.h"
#include "y42/flow/message/message.h"

namespace message = ::y42::flow::message;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = (message::Init(), true);
  (void)init;
  // A buffer of its own, so that a payload view reaching past the message
  // is caught.
  const base::SharedBytes in =
      base::SharedBytes::Copy(std::string(reinterpret_cast<const char*>(data), size));
  base::Result<message::Message> m = message::Read(nullptr, in);
  if (!m.ok()) return 0;
  (void)message::String(*m);
  std::string once;
  message::Append(*m, once);
  base::Result<message::Message> back = message::Read(nullptr, base::SharedBytes(once));
  if (!back.ok()) __builtin_trap();
  std::string twice;
  message::Append(*back, twice);
  if (twice != once || !(*back == *m)) __builtin_trap();
  return 0;
}
