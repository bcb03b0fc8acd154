/*
 * Converts advertisements to bytes and back, and spreads those bytes over the characteristics of a
 * service. On the way out encodeAdInfo serializes each record and packToCharacteristics cuts the
 * results into chunks; on the way in unpackFromCharacteristics joins the chunks and decodeAdInfo
 * parses them. The encoding has no field tags, so writer and reader must keep the same field
 * order. The UUID functions name the services and chunks and supply the base for the scan filter.
 */
#include "x/ref/lib/discovery/plugins/ble/encoding.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/fmt.h"
#include "x/ref/lib/discovery/encoding.h"
#include "x/ref/lib/discovery/validate.h"

namespace x::ref::lib::discovery::plugins::ble {

namespace {

// Bounds both indexes of cUuid, which have one hex digit each; 16 chunks of 512 bytes also make up
// the 8192-byte limit.
constexpr size_t kMaxIndex = 16;

// The first four bytes of the namespace NewServiceUUID derives in: every
// service of the plugin begins with them.
constexpr uint8_t kYondraUuidPrefixes[4] = {0x9b, 0x31, 0xf8, 0x9b};

std::string_view asChars(const std::vector<uint8_t>& v) {
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

// A writable view of the array itself, so that a read fills the record in place.
template <size_t N>
std::span<char> asSpan(std::array<uint8_t, N>& a) {
  return {reinterpret_cast<char*>(a.data()), N};
}

}  // namespace

// The 5 is the version nibble, which kMaskUuid compares along with the prefix; the zeros fall on
// bits the mask ignores.
std::string baseUuid() {
  return base::Sprintf("%02x%02x%02x%02x-0000-5000-0000-000000000000", kYondraUuidPrefixes[0],
                       kYondraUuidPrefixes[1], kYondraUuidPrefixes[2], kYondraUuidPrefixes[3]);
}

Uuid newServiceUuid(const std::string& interfaceName) {
  Uuid u = NewServiceUUID(interfaceName);
  // Only the first four bytes are replaced; the other twelve still depend on the interface name
  // and keep the services apart.
  std::copy_n(kYondraUuidPrefixes, 4, u.begin());
  return u;
}

Uuid toggledUuid(const Uuid& uuid) {
  Uuid t = uuid;
  // The changed bit lies outside the scan mask, so both variants pass the same filter. Toggling
  // twice restores the UUID: a last byte of 2e becomes 2f, then 2e again. The check avoids back()
  // on an empty value.
  if (!t.empty()) t.back() ^= 1;
  return t;
}

std::string cUuid(size_t i, size_t j) {
  return base::Sprintf("31ca10d5-0195-54fa-9344-25fcd7072e%x%x", i, j);
}

base::Result<std::string> encodeAdInfo(const AdInfo& adinfo) {
  const auto& ad = adinfo.Ad;
  EncodingBuffer buf;
  // The id, like the hash and the time stamp below, has a fixed size and goes out without a
  // length.
  buf.Write(std::string_view(reinterpret_cast<const char*>(ad.Id.data()), ad.Id.size()));
  buf.WriteString(ad.InterfaceName);
  buf.WriteBytes(PackAddresses(ad.Addresses));
  buf.WriteInt(static_cast<int64_t>(ad.Attributes.size()));
  for (const auto& [k, v] : ad.Attributes) {
    buf.WriteString(k);
    buf.WriteString(v);
  }
  buf.WriteInt(static_cast<int64_t>(adinfo.EncryptionAlgorithm.value()));
  // The key count is present exactly when an algorithm is set, even if it is 0; decodeAdInfo
  // relies on the same condition to know whether to read one.
  if (adinfo.EncryptionAlgorithm != EncryptionAlgorithmNone) {
    buf.WriteInt(static_cast<int64_t>(adinfo.EncryptionKeys.size()));
    for (const auto& k : adinfo.EncryptionKeys) buf.WriteBytes(asChars(k));
  }
  buf.Write(
      std::string_view(reinterpret_cast<const char*>(adinfo.Hash.data()), adinfo.Hash.size()));
  std::string ts(8, '\0');
  for (int i = 0; i < 8; ++i) {
    // Lowest byte first. The unsigned cast makes the shift bring in zeros for a negative time
    // stamp too.
    ts[i] = static_cast<char>(static_cast<uint64_t>(adinfo.TimestampNs) >> (8 * i));
  }
  buf.Write(ts);
  // Directory addresses and status follow from whether there are attachments; the record's own
  // Status is not consulted, and its DirAddrs are left out when there are none.
  if (ad.Attachments.empty()) {
    buf.WriteBytes("");
    buf.WriteInt(AdStatusReady.value());
  } else {
    buf.WriteBytes(PackAddresses(adinfo.DirAddrs));
    buf.WriteInt(AdStatusPartial.value());
  }
  // A size of exactly 8192 still passes, as it fills 16 chunks completely.
  if (buf.Len() > kMaxAdvertisementSize) {
    return base::NewError("max advertisement size exceeded");
  }
  return std::string(buf.Bytes());
}

base::Result<std::shared_ptr<AdInfo>> decodeAdInfo(std::string_view data) {
  auto adinfo = std::make_shared<AdInfo>();
  auto& ad = adinfo->Ad;
  EncodingBuffer buf(data);
  if (base::Error err = buf.Read(asSpan(ad.Id))) return err;
  auto name = buf.ReadString();
  if (!name.ok()) return name.error();
  ad.InterfaceName = std::move(*name);
  auto packed = buf.ReadBytes();
  if (!packed.ok()) return packed.error();
  auto addrs = UnpackAddresses(*packed);
  if (!addrs.ok()) return addrs.error();
  ad.Addresses = std::move(*addrs);

  auto n = buf.ReadInt();
  if (!n.ok()) return n.error();
  // Each entry takes at least a byte: a count beyond what is left is
  // refused before anything is made for it.
  if (*n > 0 && static_cast<uint64_t>(*n) > buf.Len()) return base::EndOfStream();
  for (int64_t i = 0; i < *n; ++i) {
    auto k = buf.ReadString();
    if (!k.ok()) return k.error();
    auto v = buf.ReadString();
    if (!v.ok()) return v.error();
    ad.Attributes[std::move(*k)] = std::move(*v);
  }

  auto alg = buf.ReadInt();
  if (!alg.ok()) return alg.error();
  adinfo->EncryptionAlgorithm = static_cast<int32_t>(static_cast<uint64_t>(*alg));
  if (adinfo->EncryptionAlgorithm != EncryptionAlgorithmNone) {
    auto m = buf.ReadInt();
    if (!m.ok()) return m.error();
    // A negative count would turn into a huge size in reserve. A key takes at least its length
    // byte, so a count above the bytes left cannot be met.
    if (*m < 0 || static_cast<uint64_t>(*m) > buf.Len()) return base::EndOfStream();
    adinfo->EncryptionKeys.reserve(static_cast<size_t>(*m));
    for (int64_t i = 0; i < *m; ++i) {
      auto k = buf.ReadBytes();
      if (!k.ok()) return k.error();
      adinfo->EncryptionKeys.emplace_back(*k);
    }
  }

  if (base::Error err = buf.Read(asSpan(adinfo->Hash))) return err;
  std::string_view ts = buf.Next(8);
  // Checked before the loop indexes the view, which may be shorter than 8 bytes at the end of the
  // data.
  if (ts.size() != 8) return base::NewError("invalid length");
  uint64_t t = 0;
  // Starts at the last byte, the most significant one: 08 07 06 05 04 03 02 01 gives
  // 0x0102030405060708.
  for (int i = 7; i >= 0; --i) t = t << 8 | static_cast<unsigned char>(ts[i]);
  adinfo->TimestampNs = static_cast<int64_t>(t);

  auto dir = buf.ReadBytes();
  if (!dir.ok()) return dir.error();
  auto dirAddrs = UnpackAddresses(*dir);
  if (!dirAddrs.ok()) return dirAddrs.error();
  adinfo->DirAddrs = std::move(*dirAddrs);
  auto status = buf.ReadInt();
  if (!status.ok()) return status.error();
  adinfo->Status = static_cast<uint8_t>(static_cast<uint64_t>(*status));
  return adinfo;
}

Characteristics packToCharacteristics(const std::vector<std::string>& encoded) {
  Characteristics cs;
  for (size_t i = 0; i < encoded.size(); ++i) {
    std::string_view rest = encoded[i];
    // 513 bytes give chunks of 512 and 1; 1024 give two, with no empty third. An empty string
    // would get no entry, and unpacking would stop at its index.
    for (size_t j = 0; !rest.empty(); ++j) {
      size_t n = std::min(rest.size(), kCharacteristicSize);
      cs[cUuid(i, j)] = std::string(rest.substr(0, n));
      rest.remove_prefix(n);
    }
  }
  return cs;
}

std::vector<std::string> unpackFromCharacteristics(const Characteristics& cs) {
  std::vector<std::string> out;
  for (size_t i = 0; i < kMaxIndex; ++i) {
    auto first = cs.find(cUuid(i, 0));
    // A missing first chunk ends the whole list, whereas a missing later chunk ends only its own
    // advertisement, which is then returned cut short.
    if (first == cs.end()) break;
    std::string encoded = first->second;
    for (size_t j = 1; j < kMaxIndex; ++j) {
      auto c = cs.find(cUuid(i, j));
      if (c == cs.end()) break;
      encoded += c->second;
    }
    out.push_back(std::move(encoded));
  }
  return out;
}

}  // namespace x::ref::lib::discovery::plugins::ble
