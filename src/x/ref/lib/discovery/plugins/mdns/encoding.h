// How an advertisement travels as a DNS-SD service instance: the service
// name of an interface, the instance name of an advertisement id, and the
// TXT strings that carry the rest within what the instance's announcements
// can carry. What does not fit is left to the advertiser's directory, and a
// "_s" entry says so.
#ifndef X_REF_LIB_DISCOVERY_PLUGINS_MDNS_ENCODING_H_
#define X_REF_LIB_DISCOVERY_PLUGINS_MDNS_ENCODING_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "mdnssd/mdns.h"
#include "x/ref/lib/discovery/types.h"

namespace x::ref::lib::discovery::plugins::mdns {

// The generic service every advertisement is also announced under.
inline constexpr std::string_view kY42ServiceName = "y42";
// The most TXT bytes one advertisement takes, however much room its
// announcements have, and the most a joined entry keeps on reading.
inline constexpr size_t kMaxTxtRecordLen = 1184;

// The service UUID text of the interface followed by "._sub._y42".
std::string interfaceNameToServiceName(const std::string& interfaceName);

// The id in upper-case base32hex without padding: 26 characters.
std::string encodeAdId(const ::y42::discovery::AdId& id);
base::Error decodeAdId(const std::string& name, ::y42::discovery::AdId* id);

// The TXT budget of an instance: the TXT bytes, every string with its
// length byte, that both its announcements (under the service and under
// the generic service, without a port) carry in one datagram, and at most
// kMaxTxtRecordLen.
size_t txtBudget(const std::string& serviceName, const std::string& instanceName);

// The TXT strings of an advertisement, within the budget of its instance;
// "max txt record size exceeded" when even the not-ready form does not fit.
base::Result<std::vector<std::string>> newTxtRecords(const AdInfo& adinfo);
// The advertisement a found instance carries, heard from the sender of its
// TXT records; a lost one when the instance has neither SRV nor TXT
// records.
base::Result<std::shared_ptr<AdInfo>> newAdInfo(const mdnssd::ServiceInstance& inst);

namespace internal {

// The TXT strings within a budget of TXT bytes.
base::Result<std::vector<std::string>> newTxtRecords(const AdInfo& adinfo, size_t budget);
// One entry, cut into "_x<seq><part>=" chunks when longer than 255 bytes; a
// cut entry takes the sequence number *seq and advances it.
std::vector<std::string> maybeSplitTxtRecord(std::string entry, int* seq);
// The entries of one TXT record, chunks joined (after the plain entries).
base::Result<std::vector<std::string>> maybeJoinTxtRecords(const std::vector<std::string>& txt);
// The bytes the strings take in a TXT record, each with its length byte.
size_t sizeOfTxtRecords(const std::vector<std::string>& txts);

}  // namespace internal
}  // namespace x::ref::lib::discovery::plugins::mdns

#endif  // X_REF_LIB_DISCOVERY_PLUGINS_MDNS_ENCODING_H_
