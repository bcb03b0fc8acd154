// DNS messages (header, questions, and answer, authority and additional
// records) read and written in the wire layout of RFC 1035, for the
// multicast DNS responder and querier.
//
// Names are held as text ending in a dot ("host.local."), label bytes as
// they are. Packing never writes compression pointers; unpacking follows
// them. Each record kind describes its fields once, as a walk over tagged
// field references; packing, unpacking and printing are visitors over it.
//
//   dns::Msg m;
//   m.Response = true;
//   auto a = std::make_shared<dns::RR_A>();
//   a->Hdr = dns::RR_Header("host.local.", dns::kTypeA, 1, 120);
//   a->A = 0xC0A80102;
//   m.Answer.push_back(a);
//   std::optional<std::vector<uint8_t>> bytes = m.Pack();
//
//   dns::Msg in;
//   if (!in.Unpack(datagram)) return;  // dropped
//
// No locks: any thread may pack and unpack, but packing writes each record's
// Rdlength, so one record must not be packed by two threads at once.
// Nothing here fails by ending the process: every failure is a false result.
#ifndef MDNSSD_DNS_MSG_H_
#define MDNSSD_DNS_MSG_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace mdnssd::dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeNS = 2;
inline constexpr uint16_t kTypeCNAME = 5;
inline constexpr uint16_t kTypeSOA = 6;
inline constexpr uint16_t kTypeMB = 7;
inline constexpr uint16_t kTypeMG = 8;
inline constexpr uint16_t kTypeMR = 9;
inline constexpr uint16_t kTypePTR = 12;
inline constexpr uint16_t kTypeHINFO = 13;
inline constexpr uint16_t kTypeMINFO = 14;
inline constexpr uint16_t kTypeMX = 15;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeSRV = 33;
inline constexpr uint16_t kTypeANY = 255;

// The largest message Pack writes, and the room PackTo appends into.
inline constexpr size_t kMaxMsgSize = 1460;
// The longest character-string (one of a TXT record's strings), in bytes
// after its length byte.
inline constexpr size_t kMaxStringLen = 255;
// The longest name Unpack accepts, in wire bytes (labels, their length
// bytes and the final 0): the limit of RFC 1035, which also bounds what a
// chain of pointers can spell.
inline constexpr size_t kMaxNameWireLen = 255;

// A reference to one field of a walkable value.
using Field = std::variant<bool*, int*, uint16_t*, uint32_t*, std::array<uint8_t, 16>*,
                           std::string*, std::vector<std::string>*>;
// Called once per field in wire order with the field, its name and its tag
// ("domain", "ipv4", "ipv6" or ""); false stops the walk.
using Visitor = std::function<bool(Field, std::string_view name, std::string_view tag)>;

// The header flags of a message, as its own fields.
struct MsgHdr {
  uint16_t ID = 0;
  bool Response = false;
  int Opcode = 0;
  bool Authoritative = false;
  bool Truncated = false;
  bool RecursionDesired = false;
  bool RecursionAvailable = false;
  int Rcode = 0;

  // Only printing walks the message header.
  bool Walk(const Visitor& f);
};

// The 12-byte header on the wire.
struct dnsHeader {
  uint16_t Id = 0;
  uint16_t Bits = 0;
  uint16_t Qdcount = 0;
  uint16_t Ancount = 0;
  uint16_t Nscount = 0;
  uint16_t Arcount = 0;

  bool Walk(const Visitor& f);
};

struct Question {
  std::string Name;
  uint16_t Qtype = 0;
  uint16_t Qclass = 0;

  bool Walk(const Visitor& f);
};

struct RR_Header;

// A resource record: its header, and a walk over the header then the data.
class RR {
 public:
  virtual ~RR() = default;
  virtual RR_Header& Header() = 0;
  virtual bool Walk(const Visitor& f) = 0;
};

// The record header. As a record of its own it stands for a record whose
// data was not decoded (an unknown type, or data shorter than declared).
struct RR_Header : RR {
  std::string Name;
  uint16_t Rrtype = 0;
  uint16_t Class = 0;
  uint32_t Ttl = 0;
  uint16_t Rdlength = 0;
  // Of a received record: the IP address (text) of the host it came from;
  // empty for one made here. Never sent.
  std::string From;

  RR_Header() = default;
  RR_Header(std::string name, uint16_t rrtype, uint16_t cls, uint32_t ttl)
      : Name(std::move(name)), Rrtype(rrtype), Class(cls), Ttl(ttl) {}
  RR_Header(const RR_Header&) = default;
  RR_Header& operator=(const RR_Header&) = default;

  RR_Header& Header() override { return *this; }
  bool Walk(const Visitor& f) override;
};

#define MDNSSD_DNS_RR_COMMON                   \
  RR_Header Hdr;                               \
  RR_Header& Header() override { return Hdr; } \
  bool Walk(const Visitor& f) override

struct RR_A : RR {
  MDNSSD_DNS_RR_COMMON;
  uint32_t A = 0;  // first octet in the most significant byte
};
struct RR_NS : RR {
  MDNSSD_DNS_RR_COMMON;
  std::string Ns;
};
struct RR_CNAME : RR {
  MDNSSD_DNS_RR_COMMON;
  std::string Cname;
};
struct RR_SOA : RR {
  MDNSSD_DNS_RR_COMMON;
  std::string Ns;
  std::string Mbox;
  uint32_t Serial = 0;
  uint32_t Refresh = 0;
  uint32_t Retry = 0;
  uint32_t Expire = 0;
  uint32_t Minttl = 0;
};
struct RR_MB : RR {
  MDNSSD_DNS_RR_COMMON;
  std::string Mb;
};
struct RR_MG : RR {
  MDNSSD_DNS_RR_COMMON;
  std::string Mg;
};
struct RR_MR : RR {
  MDNSSD_DNS_RR_COMMON;
  std::string Mr;
};
struct RR_PTR : RR {
  MDNSSD_DNS_RR_COMMON;
  std::string Ptr;
};
struct RR_HINFO : RR {
  MDNSSD_DNS_RR_COMMON;
  std::string Cpu;
  std::string Os;
};
struct RR_MINFO : RR {
  MDNSSD_DNS_RR_COMMON;
  std::string Rmail;
  std::string Email;
};
struct RR_MX : RR {
  MDNSSD_DNS_RR_COMMON;
  uint16_t Pref = 0;
  std::string Mx;
};
struct RR_TXT : RR {
  MDNSSD_DNS_RR_COMMON;
  std::vector<std::string> Txt;
};
struct RR_AAAA : RR {
  MDNSSD_DNS_RR_COMMON;
  std::array<uint8_t, 16> AAAA{};
};
struct RR_SRV : RR {
  MDNSSD_DNS_RR_COMMON;
  uint16_t Priority = 0;
  uint16_t Weight = 0;
  uint16_t Port = 0;
  std::string Target;
};

#undef MDNSSD_DNS_RR_COMMON

// The record kinds the reader decodes, by type code; built on first use and
// only read afterwards.
const std::map<uint16_t, std::shared_ptr<RR> (*)()>& rr_mk();

struct Msg : MsgHdr {
  std::vector<::mdnssd::dns::Question> Question;
  std::vector<std::shared_ptr<RR>> Answer;
  std::vector<std::shared_ptr<RR>> NS;
  std::vector<std::shared_ptr<RR>> Extra;

  // The whole message, at most kMaxMsgSize bytes; nullopt when anything does
  // not pack or the message does not fit. Writes each record's Rdlength.
  std::optional<std::vector<uint8_t>> Pack();
  // `packed` (a message of answers only, typically from Pack) with this
  // message's answers appended and its answer count raised, within
  // kMaxMsgSize bytes; nullopt when the flags differ, either message has
  // other sections, or the answers do not fit.
  std::optional<std::vector<uint8_t>> PackTo(std::span<const uint8_t> packed);
  // Fills the message from one datagram; false when it does not decode
  // (the message is then partly filled and is dropped).
  bool Unpack(std::span<const uint8_t> msg);
  // The text dump for log lines.
  std::string String();
};

// The internal steps, over a buffer and an offset. Each gives the offset
// after what it wrote or read and a success flag; on failure the offset is
// the buffer's length, so that every later step fails too.
struct Packed {
  size_t off;
  bool ok;
};
struct UnpackedName {
  std::string name;
  size_t off;
  bool ok;
};
struct UnpackedRR {
  std::shared_ptr<RR> rr;
  size_t off;
  bool ok;
};

Packed packDomainName(std::string_view name, std::span<uint8_t> msg, size_t off);
UnpackedName unpackDomainName(std::span<const uint8_t> msg, size_t off);
// Over anything with a Walk (the wire header, a question, a record).
Packed packStruct(const std::function<bool(const Visitor&)>& walk, std::span<uint8_t> msg,
                  size_t off);
Packed unpackStruct(const std::function<bool(const Visitor&)>& walk, std::span<const uint8_t> msg,
                    size_t off);
Packed packRR(RR& rr, std::span<uint8_t> msg, size_t off);
UnpackedRR unpackRR(std::span<const uint8_t> msg, size_t off);
std::string printStruct(const std::function<bool(const Visitor&)>& walk);

// printStruct of a record.
std::string String(RR& rr);

}  // namespace mdnssd::dns

#endif  // MDNSSD_DNS_MSG_H_
