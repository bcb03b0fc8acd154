/*
 * Turns an advertisement into the TXT strings of a DNS-SD instance and reads such an instance
 * back. Writing builds groups of entries, measures them and picks the fullest form the budget
 * allows: everything, the required entries with directory addresses and some attachments, or just
 * the core with directory addresses. Long entries are cut into numbered chunks, with one counter
 * running through all groups so the reader can tell the chunks of different entries apart. Reading
 * joins the chunks of each TXT record first, then dispatches every entry by its key.
 */
#include "x/ref/lib/discovery/plugins/mdns/encoding.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>

#include "base/fmt.h"
#include "base/strings.h"
#include "x/ref/lib/discovery/encoding.h"
#include "x/ref/lib/discovery/validate.h"

namespace x::ref::lib::discovery::plugins::mdns {

namespace {

namespace yd = ::y42::discovery;

constexpr size_t kMaxTxtStringLen = 255;
// A chunk is this much data behind a 5-byte prefix, so a full one is exactly 255 bytes.
constexpr size_t kChunkLen = 250;
constexpr size_t kChunkPrefixLen = 5;
// Sequence 78 is written as '~' (48 + 78 = 126), the last character the join accepts.
constexpr int kMaxSplitSeq = 79;       // '0' to '~'
constexpr size_t kStatusEntryLen = 5;  // "_s=" and one digit, with the length byte

std::string littleEndian8(int64_t v) {
  std::string out(8, '\0');
  // The shift is done unsigned so that a negative value yields its plain two's complement bytes,
  // lowest first.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(static_cast<uint64_t>(v) >> (8 * i));
  return out;
}

// Appends key=value, cut when long, to txts.
void appendTxtRecord(std::vector<std::string>* txts, std::string_view key, std::string_view value,
                     int* seq) {
  std::string entry;
  entry.reserve(key.size() + 1 + value.size());
  entry.append(key).append("=").append(value);
  for (auto& s : internal::maybeSplitTxtRecord(std::move(entry), seq))
    txts->push_back(std::move(s));
}

// The status entry goes first and is left out for a ready advertisement. The budget is checked on
// the final list, status entry included, so callers may pass a form that turns out too large and
// get the error.
base::Result<std::vector<std::string>> packTxtRecords(
    AdStatus status, const std::vector<const std::vector<std::string>*>& groups, size_t budget) {
  std::vector<std::string> out;
  if (status != AdStatusReady) {
    out.push_back("_s=" + std::to_string(static_cast<int>(status.value())));
  }
  for (const auto* g : groups) out.insert(out.end(), g->begin(), g->end());
  if (internal::sizeOfTxtRecords(out) > budget) {
    return base::NewError("max txt record size exceeded");
  }
  return out;
}

}  // namespace

namespace internal {

// The key is not repeated: it is simply the start of the first chunk's data. A 600-byte entry
// gives chunks with 250, 250 and 100 bytes of data, and the counter moves by one per entry, not
// per chunk.
std::vector<std::string> maybeSplitTxtRecord(std::string entry, int* seq) {
  if (entry.size() <= kMaxTxtStringLen) return {std::move(entry)};
  std::vector<std::string> out;
  char s = static_cast<char>('0' + *seq);
  char p = '0';
  for (size_t off = 0; off < entry.size(); off += kChunkLen, ++p) {
    std::string chunk = "_x";
    chunk += s;
    chunk += p;
    chunk += '=';
    chunk.append(entry, off, kChunkLen);
    out.push_back(std::move(chunk));
  }
  ++*seq;
  return out;
}

base::Result<std::vector<std::string>> maybeJoinTxtRecords(const std::vector<std::string>& txt) {
  std::vector<std::string> out;
  std::vector<const std::string*> chunks;
  auto inRange = [](char c) { return c >= '0' && c <= '~'; };
  for (const auto& s : txt) {
    if (s.rfind("_x", 0) != 0) {
      out.push_back(s);
      continue;
    }
    if (s.size() < kChunkPrefixLen || !inRange(s[2]) || !inRange(s[3]) || s[4] != '=') {
      return base::NewError("invalid large txt record");
    }
    chunks.push_back(&s);
  }
  // After the common "_x" come the sequence and part characters, so plain string order groups the
  // chunks by entry and puts the parts in order, however they arrived.
  std::sort(chunks.begin(), chunks.end(),
            [](const std::string* a, const std::string* b) { return *a < *b; });
  // Starting below every sequence character makes the first chunk open a new entry, so nothing is
  // appended to a plain one.
  int prevSeq = -1;
  for (const std::string* c : chunks) {
    int s = static_cast<unsigned char>((*c)[2]);
    if (s > prevSeq) {
      out.emplace_back();
      prevSeq = s;
    }
    std::string& joined = out.back();
    // Caps what a sender can make an entry grow to. With six 250-byte chunks the fifth adds 184
    // bytes to reach 1184 and the sixth adds none.
    size_t room = kMaxTxtRecordLen - std::min(joined.size(), kMaxTxtRecordLen);
    joined.append(*c, kChunkPrefixLen, room);
  }
  return out;
}

size_t sizeOfTxtRecords(const std::vector<std::string>& txts) {
  size_t n = 0;
  for (const auto& s : txts) n += 1 + s.size();
  return n;
}

}  // namespace internal

std::string interfaceNameToServiceName(const std::string& interfaceName) {
  return NewServiceUUID(interfaceName).String() + "._sub._y42";
}

std::string encodeAdId(const yd::AdId& id) {
  // 16 bytes encode to 26 characters and six '=', which are cut here and put back by decodeAdId.
  std::string name =
      Base32HexEncode(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
  return name.substr(0, name.find('='));
}

base::Error decodeAdId(const std::string& name, yd::AdId* id) {
  std::string padded = name;
  while (padded.size() % 8 != 0) padded += '=';
  auto decoded = Base32HexDecode(padded);
  if (!decoded.ok()) return decoded.error();
  // The size must match before the copy, since the id has a fixed size. On failure *id is left
  // untouched.
  if (decoded->size() != id->size()) return base::NewError("invalid hostname");
  std::copy(decoded->begin(), decoded->end(), id->begin());
  return {};
}

size_t txtBudget(const std::string& serviceName, const std::string& instanceName) {
  // The same strings are announced under both service names, so the tighter one decides.
  return std::min({kMaxTxtRecordLen, mdnssd::AnnouncementTxtRoom(serviceName, instanceName),
                   mdnssd::AnnouncementTxtRoom(std::string(kY42ServiceName), instanceName)});
}

base::Result<std::vector<std::string>> newTxtRecords(const AdInfo& adinfo) {
  return internal::newTxtRecords(
      adinfo,
      txtBudget(interfaceNameToServiceName(adinfo.Ad.InterfaceName), encodeAdId(adinfo.Ad.Id)));
}

namespace internal {

base::Result<std::vector<std::string>> newTxtRecords(const AdInfo& adinfo, size_t budget) {
  // Shared by every entry below. If two cut entries had the same number, the join would merge
  // them; gaps left by dropped groups do no harm.
  int seq = 0;
  const yd::Advertisement& ad = adinfo.Ad;

  std::vector<std::string> core;
  appendTxtRecord(&core, "_i", ad.InterfaceName, &seq);
  appendTxtRecord(
      &core, "_h",
      std::string_view(reinterpret_cast<const char*>(adinfo.Hash.data()), adinfo.Hash.size()),
      &seq);
  appendTxtRecord(&core, "_t", littleEndian8(adinfo.TimestampNs), &seq);
  const int64_t coreLen = static_cast<int64_t>(sizeOfTxtRecords(core));

  std::vector<std::string> dir;
  appendTxtRecord(&dir, "_d", PackAddresses(adinfo.DirAddrs), &seq);
  const int64_t dirLen = static_cast<int64_t>(sizeOfTxtRecords(dir));

  std::vector<std::string> required;
  appendTxtRecord(&required, "_a", PackAddresses(ad.Addresses), &seq);
  for (const auto& [name, value] : ad.Attributes) appendTxtRecord(&required, name, value, &seq);
  if (adinfo.EncryptionAlgorithm != EncryptionAlgorithmNone) {
    appendTxtRecord(&required, "_e",
                    PackEncryptionKeys(adinfo.EncryptionAlgorithm, adinfo.EncryptionKeys), &seq);
  }
  const int64_t requiredLen = static_cast<int64_t>(sizeOfTxtRecords(required));

  // Signed, because the required entries alone may exceed the budget and an unsigned difference
  // would wrap.
  int64_t remaining = static_cast<int64_t>(budget) - coreLen - requiredLen;
  if (remaining < 0) return packTxtRecords(AdStatusNotReady, {&core, &dir}, budget);

  struct group {
    size_t size;
    std::vector<std::string> txts;
  };
  std::vector<group> extras;
  int64_t extraLen = 0;
  for (const auto& [name, data] : ad.Attachments) {
    // One more cut entry would get a character past '~', which the join rejects. Stopping early
    // leaves extras short, which rules out the ready form below.
    if (seq >= kMaxSplitSeq) break;
    // Data that is too large without its key and prefixes cannot fit with them, so it is skipped
    // before being copied.
    if (static_cast<int64_t>(data.size()) > remaining) continue;
    group g;
    appendTxtRecord(&g.txts, "__" + name,
                    std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
                    &seq);
    // Counts key, chunk prefixes and length bytes: 977 bytes under "photo" become 985 with the
    // key, and four chunks add 6 each, giving 1009.
    g.size = sizeOfTxtRecords(g.txts);
    extraLen += static_cast<int64_t>(g.size);
    extras.push_back(std::move(g));
  }
  // Ready requires that no attachment was skipped and that all fit together. The directory
  // addresses are then not sent.
  if (extras.size() == ad.Attachments.size() && extraLen <= remaining) {
    std::vector<const std::vector<std::string>*> groups = {&core, &required};
    for (const auto& g : extras) groups.push_back(&g.txts);
    return packTxtRecords(AdStatusReady, groups, budget);
  }

  // From here on something is left out, so the directory and status entries must be paid for too.
  remaining -= dirLen + static_cast<int64_t>(kStatusEntryLen);
  if (remaining < 0) return packTxtRecords(AdStatusNotReady, {&core, &dir}, budget);

  // Smallest first fits the most attachments. With 102 bytes left, groups of 15 and 35 bytes go in
  // and one of 105 stays out. Equal sizes keep their order.
  std::stable_sort(extras.begin(), extras.end(),
                   [](const group& a, const group& b) { return a.size < b.size; });
  // Holds pointers into extras, so extras must not grow or be reordered after this.
  std::vector<const std::vector<std::string>*> groups = {&core, &dir, &required};
  for (const auto& g : extras) {
    if (static_cast<int64_t>(g.size) <= remaining) {
      groups.push_back(&g.txts);
      remaining -= static_cast<int64_t>(g.size);
    }
    if (remaining <= 0) break;
  }
  return packTxtRecords(AdStatusPartial, groups, budget);
}

}  // namespace internal

base::Result<std::shared_ptr<AdInfo>> newAdInfo(const mdnssd::ServiceInstance& inst) {
  auto adinfo = std::make_shared<AdInfo>();
  yd::Advertisement& ad = adinfo->Ad;
  // The id is the first label of the instance name. It is decoded before the lost check so that a
  // lost result still tells which advertisement went away.
  if (base::Error err = decodeAdId(inst.Name.substr(0, inst.Name.find('.')), &ad.Id)) {
    return base::Errorf("invalid host name: %v", err);
  }
  if (inst.SrvRRs.empty() && inst.TxtRRs.empty()) {
    adinfo->Lost = true;
    return adinfo;
  }
  // The advertisement is in its TXT records: their sender is its.
  if (!inst.TxtRRs.empty()) adinfo->HeardFrom = inst.TxtRRs.front()->Hdr.From;
  // Chunks are joined within one record, never across records. A key that occurs again replaces
  // the earlier value, and the first malformed entry fails the whole instance.
  for (const auto& rr : inst.TxtRRs) {
    auto entries = internal::maybeJoinTxtRecords(rr->Txt);
    if (!entries.ok()) return entries.error();
    for (const std::string& entry : *entries) {
      // Splits at the first '=', so binary values may contain more of them.
      size_t eq = entry.find('=');
      if (eq == std::string::npos) return base::Errorf("invalid txt record: %s", entry);
      std::string key = entry.substr(0, eq);
      std::string_view value = std::string_view(entry).substr(eq + 1);
      if (key == "_i") {
        ad.InterfaceName = value;
      } else if (key == "_a" || key == "_d") {
        auto addrs = UnpackAddresses(value);
        if (!addrs.ok()) return addrs.error();
        (key == "_a" ? ad.Addresses : adinfo->DirAddrs) = std::move(*addrs);
      } else if (key == "_e") {
        auto keys = UnpackEncryptionKeys(value);
        if (!keys.ok()) return keys.error();
        adinfo->EncryptionAlgorithm = std::get<0>(*keys);
        adinfo->EncryptionKeys = std::move(std::get<1>(*keys));
      } else if (key == "_h") {
        // A short hash fills just the leading bytes, and surplus bytes are dropped.
        std::copy_n(value.begin(), std::min(value.size(), adinfo->Hash.size()),
                    adinfo->Hash.begin());
      } else if (key == "_t") {
        if (value.size() != 8) return base::NewError("invalid length");
        uint64_t t = 0;
        // Goes from the last byte down, undoing littleEndian8. The unsigned cast keeps bytes of
        // 0x80 and above from sign-extending over the higher bits.
        for (int i = 7; i >= 0; --i) t = t << 8 | static_cast<unsigned char>(value[i]);
        adinfo->TimestampNs = static_cast<int64_t>(t);
      } else if (key == "_s") {
        base::Result<int64_t> status = base::Atoi(value);
        if (!status.ok()) return status.error();
        adinfo->Status = static_cast<uint8_t>(*status);
      } else if (key.rfind("__", 0) == 0) {
        // Drops the "__" that newTxtRecords put before the attachment name.
        ad.Attachments[key.substr(2)].assign(value.begin(), value.end());
      } else {
        // Any key not matched above, even one starting with a single underscore, becomes an
        // attribute.
        ad.Attributes[key] = value;
      }
    }
  }
  return adinfo;
}

}  // namespace x::ref::lib::discovery::plugins::mdns
