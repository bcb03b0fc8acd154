// Fuzzes the reading of rtnetlink batches: splitting into messages, the
// address and link messages with their attributes and text forms, the
// route records of a dump, and the change watcher's handling of a batch.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "x/lib/netconfig/netconfig.h"
#include "x/lib/netconfig/notifier.h"
#include "x/lib/netconfig/rtnetlink.h"

namespace nl = ::x::lib::netconfig::internal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view batch(reinterpret_cast<const char*>(data), size);
  base::Result<std::vector<nl::NetlinkMessage>> msgs = nl::ParseNetlinkMessages(batch);
  if (msgs.ok()) {
    for (nl::NetlinkMessage m : *msgs) {
      // Every message read both ways, whatever its type says.
      for (uint16_t type : {m.Type, nl::kRTM_NEWADDR, nl::kRTM_NEWLINK}) {
        m.Type = type;
        if (base::Result<nl::rtAddressMessage> a = nl::parsertAddressMessage(m); a.ok()) {
          (void)a->String();
          (void)a->Address();
        }
        if (base::Result<nl::rtLinkMessage> l = nl::parsertLinkMessage(m); l.ok()) {
          (void)l->String();
        }
      }
      m.Type = nl::kRTM_NEWROUTE;
      for (const x::lib::netconfig::IPRouteRef& r : nl::ParseRoutes({m}, false)) {
        (void)r->Net.String();
        (void)x::lib::netconfig::IsDefaultIPRoute(*r);
      }
    }
  }
  nl::AddrTracker tracker;
  int events = 0;
  tracker.HandleBatch(batch, [&] { ++events; });
  tracker.HandleBatch(batch, [&] { ++events; });
  return 0;
}
