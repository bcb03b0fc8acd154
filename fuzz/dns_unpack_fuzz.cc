// Fuzzes the reading of DNS datagrams: the header and its counts, names
// with their pointers, every record kind, and the text dump of what was
// read. A message that reads is packed again, as the responder would when
// it passes records on.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mdnssd/dns/msg.h"

namespace dns = ::mdnssd::dns;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dns::Msg m;
  bool ok = m.Unpack(std::span<const uint8_t>(data, size));
  (void)m.String();
  if (ok) {
    std::optional<std::vector<uint8_t>> packed = m.Pack();
    if (packed.has_value()) {
      dns::Msg again;
      again.Response = m.Response;
      again.Opcode = m.Opcode;
      again.Authoritative = m.Authoritative;
      again.Truncated = m.Truncated;
      again.RecursionDesired = m.RecursionDesired;
      again.RecursionAvailable = m.RecursionAvailable;
      again.Rcode = m.Rcode;
      again.Answer = m.Answer;
      (void)again.PackTo(*packed);
    }
  }
  return 0;
}
