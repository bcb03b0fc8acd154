// Connection messages: the records that two connection endpoints exchange
// over one transport message stream, and their one binary form. One encoded
// message is exactly one transport message; the transport delimits it.
//
//   message::Data d;
//   d.ID = 10;
//   d.Payload = {base::SharedBytes::Borrow("abc")};
//   std::string buf;
//   message::Append(d, buf);                         // 77 0A 00 61 62 63
//   base::Result<message::Message> m = message::Read(ctx, base::SharedBytes(std::move(buf)));
//   if (auto* d = std::get_if<message::Data>(&*m)) Use(d->Payload);
//
// The form: one type byte, then the record's fields in order. Numbers are
// varints: 0 to 127 as one byte, larger values as the byte 256 - n followed
// by the n big-endian bytes of the value (n from 1 to 8). Byte strings are a
// varint count and the bytes; the last field of some records is "the rest of
// the message". Encoding is deterministic (both sides of a handshake sign
// re-encoded Setup messages), and decoding accepts non-minimal varints.
//
// Decoded payloads are views of the buffer given to Read (base::SharedBytes),
// so they keep that buffer alive for as long as they are held; every other
// decoded field is copied out. Records are plain values.
#ifndef Y42_FLOW_MESSAGE_MESSAGE_H_
#define Y42_FLOW_MESSAGE_MESSAGE_H_

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/shared_bytes.h"
#include "y42/context/context_fwd.h"
#include "y42/naming/endpoint.h"
#include "y42/rpc/version/version.h"
#include "y42/security/types.h"
#include "y42/yerror/yerror.h"

namespace y42::flow::message {

// Bits of the Flags of OpenFlow and Data.
// The sender's last message on the flow.
inline constexpr uint64_t CloseFlag = 1;
// The payload is not part of the encoded message: it travels, unsealed, as
// the next transport message.
inline constexpr uint64_t DisableEncryptionFlag = 2;
// On OpenFlow: the flow is a side channel.
inline constexpr uint64_t SideChannelFlag = 4;

// A Setup option whose number this side does not know, kept as received.
struct SetupOption {
  uint64_t opt = 0;
  std::string payload;

  std::string String() const;
  friend bool operator==(const SetupOption&, const SetupOption&) = default;
};

using NaClPublicKey = std::array<uint8_t, 32>;

// Option numbers of Setup: 1 key, 2 remote endpoint, 3 local endpoint, 4
// Mtu, 5 SharedTokens; others are kept in uninterpretedOptions. Each is
// written only when set (a zero endpoint or a 0 number is not set).
struct Setup {
  rpc::version::RPCVersionRange Versions;
  std::optional<NaClPublicKey> PeerNaClPublicKey;
  naming::Endpoint PeerRemoteEndpoint;  // the sender's view of the receiver
  naming::Endpoint PeerLocalEndpoint;   // the sender's own endpoint
  uint64_t Mtu = 0;                     // largest payload the sender takes; 0: not given
  uint64_t SharedTokens = 0;            // credit offered to share among flows; 0: not given
  std::vector<SetupOption> uninterpretedOptions;

  std::string String() const;
  friend bool operator==(const Setup&, const Setup&) = default;
};

struct TearDown {
  std::string Message;  // why the sender closes
  std::string String() const { return Message; }
  friend bool operator==(const TearDown&, const TearDown&) = default;
};

struct EnterLameDuck {
  friend bool operator==(const EnterLameDuck&, const EnterLameDuck&) = default;
};
struct AckLameDuck {
  friend bool operator==(const AckLameDuck&, const AckLameDuck&) = default;
};

struct Auth {
  uint64_t BlessingsKey = 0;  // never 0
  uint64_t DischargeKey = 0;  // 0: no discharges
  security::Signature ChannelBinding;

  std::string String() const;
  friend bool operator==(const Auth& a, const Auth& b);
};

struct OpenFlow {
  uint64_t ID = 0;
  uint64_t InitialCounters = 0;  // credit granted to the peer on this flow
  uint64_t BlessingsKey = 0;     // never 0
  uint64_t DischargeKey = 0;
  uint64_t Flags = 0;
  // Written one part after the other; read back as one part (none when
  // empty or when DisableEncryptionFlag is set).
  std::vector<base::SharedBytes> Payload;

  std::string String() const;
  friend bool operator==(const OpenFlow&, const OpenFlow&) = default;
};

struct Release {
  std::map<uint64_t, uint64_t> Counters;  // flow id -> credit returned
  std::string String() const;
  friend bool operator==(const Release&, const Release&) = default;
};

struct Data {
  uint64_t ID = 0;
  uint64_t Flags = 0;
  std::vector<base::SharedBytes> Payload;  // as for OpenFlow

  std::string String() const;
  friend bool operator==(const Data&, const Data&) = default;
};

struct MultiProxyRequest {
  friend bool operator==(const MultiProxyRequest&, const MultiProxyRequest&) = default;
};
struct ProxyServerRequest {
  friend bool operator==(const ProxyServerRequest&, const ProxyServerRequest&) = default;
};

struct ProxyResponse {
  std::vector<naming::Endpoint> Endpoints;
  std::string String() const;
  friend bool operator==(const ProxyResponse&, const ProxyResponse&) = default;
};

struct HealthCheckRequest {
  friend bool operator==(const HealthCheckRequest&, const HealthCheckRequest&) = default;
};
struct HealthCheckResponse {
  friend bool operator==(const HealthCheckResponse&, const HealthCheckResponse&) = default;
};

struct ProxyErrorResponse {
  std::string Error;
  std::string String() const { return Error; }
  friend bool operator==(const ProxyErrorResponse&, const ProxyErrorResponse&) = default;
};

// Every connection message. The alternative at index i has the type byte
// 0x7E - i; the bytes 0x00-0x70 and 0x7F-0xFF name no message.
using Message = std::variant<Setup, TearDown, EnterLameDuck, AckLameDuck, Auth, OpenFlow, Release,
                             Data, MultiProxyRequest, ProxyServerRequest, ProxyResponse,
                             HealthCheckRequest, HealthCheckResponse, ProxyErrorResponse>;

// The message's type byte.
uint8_t TypeByte(const Message& m);
// The record's name: "Setup", "Data", ...
std::string_view Name(const Message& m);
// The text for debug logs: the record's own text, or its fields.
std::string String(const Message& m);

// Appends the encoding of m to buf. Encoding never fails.
void Append(const Message& m, std::string& buf);

// Decodes one whole message. Errors (made with ctx): ErrInvalidMsg for a
// malformed record (naming the body's size and the field, counted from 0 in
// wire order), ErrUnknownMsg for a type byte that names no message,
// ErrMissingBlessings for an Auth or OpenFlow without blessings,
// ErrInvalidSetupOption for a malformed Mtu or SharedTokens option. Bytes
// after the last field of a record that has one are ignored.
base::Result<Message> Read(const context::Ptr& ctx, const base::SharedBytes& msg);

// Type byte, body size, field, cause (empty when the bytes ran short).
extern const yerror::ErrorDef<uint8_t, uint64_t, uint64_t, base::Error> ErrInvalidMsg;
// Option number, field.
extern const yerror::ErrorDef<uint64_t, uint64_t> ErrInvalidSetupOption;
// Type byte.
extern const yerror::ErrorDef<uint8_t> ErrUnknownMsg;
// Type byte.
extern const yerror::ErrorDef<uint8_t> ErrMissingBlessings;

// Registers the module's errors; idempotent.
void Init();

}  // namespace y42::flow::message

#endif  // Y42_FLOW_MESSAGE_MESSAGE_H_
