// Fuzzes the reading of an advertisement from a found mDNS instance: its
// name (the base32hex id) and its TXT strings (chunks joined, then every
// entry: addresses packed with DEFLATE, keys, hash, time stamp, status,
// attributes and attachments). The first byte is the name's length, the
// name follows, and the rest is the TXT record's data, strings with their
// length bytes; no data at all is an instance that went away. What reads
// must hold no more than its input pays for.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "footprint.h"
#include "mdnssd/dns/msg.h"
#include "mdnssd/mdns.h"
#include "x/ref/lib/discovery/plugins/mdns/encoding.h"

namespace mdns = ::x::ref::lib::discovery::plugins::mdns;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t nameLen = std::min<size_t>(data[0], in.size());
  ::mdnssd::ServiceInstance inst;
  inst.Name = std::string(in.substr(0, nameLen));
  in.remove_prefix(nameLen);
  if (!in.empty()) {
    auto rr = std::make_shared<::mdnssd::dns::RR_TXT>();
    while (!in.empty()) {
      const size_t n = std::min<size_t>(static_cast<uint8_t>(in[0]), in.size() - 1);
      rr->Txt.emplace_back(in.substr(1, n));
      in.remove_prefix(1 + n);
    }
    inst.TxtRRs.push_back(rr);
  }
  auto adinfo = mdns::newAdInfo(inst);
  if (adinfo.ok()) fuzz::checkFootprint(**adinfo, size);
  return 0;
}
