/*
 * Encodes a message record as one type byte followed by its fields, and decodes such bytes back
 * into a record. Append derives the type byte from the record's place in the Message variant, then
 * lets the AppendBody overload for the record write the fields. Read checks the type byte and
 * hands the buffer to a BodyReader, which consumes the body from the front and counts fields so
 * that an error can say where decoding stopped. The two directions mirror each other field by
 * field, so a change of order or form must be made in both.
 */
#include "y42/flow/message/message.h"

#include <mutex>
#include <utility>

#include "base/fmt.h"
#include "base/hex.h"
#include "y42/flow/message/varint.h"

namespace y42::flow::message {

constexpr yerror::Package kPkg{"yx/y42/flow/message"};
// Format parameters 1 and 2 are the component and operation, so the declared arguments start at 3:
// type, size, field, cause. Calls to New must pass them in that order. A missing cause still
// prints, as "field 0: <nil>.".
const yerror::ErrorDef<uint8_t, uint64_t, uint64_t, base::Error> ErrInvalidMsg{
    kPkg, "InvalidMsg", yerror::NoRetry,
    "{1:}{2:} message of type {3} and size {4} failed decoding at field {5}{:6}."};
const yerror::ErrorDef<uint64_t, uint64_t> ErrInvalidSetupOption{
    kPkg, "InvalidSetupOption", yerror::NoRetry,
    "{1:}{2:} setup option{:3} failed decoding at field{:4}."};
const yerror::ErrorDef<uint8_t> ErrUnknownMsg{kPkg, "UnknownMsg", yerror::NoRetry,
                                              "{1:}{2:} unknown message type{:3}."};
const yerror::ErrorDef<uint8_t> ErrMissingBlessings{
    kPkg, "MissingBlessings", yerror::NoRetry, "{1:}{2:} {3} message received with no blessings."};

// Concurrent callers wait in call_once until the first one has finished registering. A new
// ErrorDef has to be added to the list here as well as defined above.
void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    yerror::Init();
    yerror::RegisterAll(
        {&ErrInvalidMsg, &ErrInvalidSetupOption, &ErrUnknownMsg, &ErrMissingBlessings});
  });
}

namespace internal {

// Writes the shortest form. 300 needs n = 2 bytes, so it becomes 256 - 2 = FE, then 01 2C.
void AppendVarint(std::string& buf, uint64_t v) {
  if (v <= 127) {
    buf.push_back(static_cast<char>(v));
    return;
  }
  int n = 0;
  // Counts the significant bytes. v is at least 128 here, so n ends up between 1 and 8 and the
  // prefix between FF and F8.
  for (uint64_t x = v; x != 0; x >>= 8) ++n;
  buf.push_back(static_cast<char>(256 - n));
  for (int i = n - 1; i >= 0; --i) buf.push_back(static_cast<char>(v >> (8 * i)));
}

void AppendLenBytes(std::string& buf, std::string_view bytes) {
  AppendVarint(buf, bytes.size());
  buf.append(bytes);
}

// On success, moves `in` past the varint. On failure neither `in` nor v changes, which lets
// callers report the error from the old position.
bool ReadVarint(std::string_view& in, uint64_t& v) {
  if (in.empty()) return false;
  const uint8_t first = static_cast<uint8_t>(in[0]);
  if (first <= 127) {
    v = first;
    in.remove_prefix(1);
    return true;
  }
  const size_t n = 256 - first;  // 1 for 0xFF ... 8 for 0xF8
  // `in` is not empty here, so in.size() - 1 cannot wrap around. The test n > 8 turns down first
  // bytes 0x80 to 0xF7, whose value would not fit in 64 bits.
  if (n > 8 || in.size() - 1 < n) return false;
  uint64_t x = 0;
  for (size_t i = 1; i <= n; ++i) x = (x << 8) | static_cast<uint8_t>(in[i]);
  v = x;
  in.remove_prefix(n + 1);
  return true;
}

bool ReadLenBytes(std::string_view& in, std::string_view& bytes) {
  // Works on a copy, so that `in` stays put even when the count is readable but the bytes it
  // announces are not all there.
  std::string_view rest = in;
  uint64_t n = 0;
  if (!ReadVarint(rest, n) || n > rest.size()) return false;
  // The result is a view into the input, not a copy; callers that keep it must copy it or hold the
  // buffer. The count was compared with what is left before this, so a huge count cannot reach
  // past the end.
  bytes = rest.substr(0, n);
  in = rest.substr(n);
  return true;
}

}  // namespace internal

namespace {

using internal::AppendLenBytes;
using internal::AppendVarint;
using internal::ReadLenBytes;
using internal::ReadVarint;

// TypeByte computes these bytes from the variant index, while BodyReader::Read spells them out, so
// the two must agree. OpenFlow, at index 5, is 0x7E - 5 = 0x79.
constexpr uint8_t kSetupType = 0x7E;
constexpr uint8_t kAuthType = 0x7A;
constexpr uint8_t kOpenFlowType = 0x79;
constexpr uint8_t kReleaseType = 0x78;
constexpr uint8_t kDataType = 0x77;
constexpr uint8_t kProxyResponseType = 0x74;
// The last type byte that names a message, and the one that stands in the
// error for an empty message.
constexpr uint8_t kLowestType = 0x71;
constexpr uint8_t kEmptyType = 0x7F;

constexpr std::string_view kNames[] = {"Setup",
                                       "TearDown",
                                       "EnterLameDuck",
                                       "AckLameDuck",
                                       "Auth",
                                       "OpenFlow",
                                       "Release",
                                       "Data",
                                       "MultiProxyRequest",
                                       "ProxyServerRequest",
                                       "ProxyResponse",
                                       "HealthCheckRequest",
                                       "HealthCheckResponse",
                                       "ProxyErrorResponse"};
// Checks the count alone. The order must be kept equal to that of the variant by hand, since Name
// looks names up by variant index.
static_assert(std::size(kNames) == std::variant_size_v<Message>);

size_t PayloadSize(const std::vector<base::SharedBytes>& parts) {
  size_t n = 0;
  for (const base::SharedBytes& p : parts) n += p.size();
  return n;
}

void AppendPayload(std::string& buf, uint64_t flags, const std::vector<base::SharedBytes>& parts) {
  // The payload is then sent as a separate transport message. BodyReader::Payload tests the same
  // flag and returns no parts.
  if ((flags & DisableEncryptionFlag) != 0) return;
  for (const base::SharedBytes& p : parts) buf.append(p.view());
}

// After the two versions, each option is its number and a counted payload, so a reader can step
// over a number it does not know. The fixed order of known options keeps the encoding
// deterministic.
void AppendBody(std::string& buf, const Setup& m) {
  AppendVarint(buf, m.Versions.Min);
  AppendVarint(buf, m.Versions.Max);
  if (m.PeerNaClPublicKey) {
    AppendVarint(buf, 1);
    AppendLenBytes(buf, std::string_view(reinterpret_cast<const char*>(m.PeerNaClPublicKey->data()),
                                         m.PeerNaClPublicKey->size()));
  }
  if (!m.PeerRemoteEndpoint.IsZero()) {
    AppendVarint(buf, 2);
    AppendLenBytes(buf, m.PeerRemoteEndpoint.String());
  }
  if (!m.PeerLocalEndpoint.IsZero()) {
    AppendVarint(buf, 3);
    AppendLenBytes(buf, m.PeerLocalEndpoint.String());
  }
  std::string number;
  // A numeric option is a varint inside a counted payload: an Mtu of 65536 becomes 04, the count
  // 04, then FD 01 00 00. The varint goes to `number` first because its length must be written
  // before it.
  for (auto [opt, v] : {std::pair{uint64_t{4}, m.Mtu}, std::pair{uint64_t{5}, m.SharedTokens}}) {
    if (v == 0) continue;
    number.clear();
    AppendVarint(number, v);
    AppendVarint(buf, opt);
    AppendLenBytes(buf, number);
  }
  // These follow the known options in vector order. An entry numbered 1 to 5 would be decoded as
  // the known option of that number.
  for (const SetupOption& o : m.uninterpretedOptions) {
    AppendVarint(buf, o.opt);
    AppendLenBytes(buf, o.payload);
  }
}

// The text carries no count: it runs to the end of the message, which the transport delimits.
void AppendBody(std::string& buf, const TearDown& m) { buf.append(m.Message); }
void AppendBody(std::string& buf, const ProxyErrorResponse& m) { buf.append(m.Error); }

// BlessingsKey is written unchecked although ReadAuth refuses 0, so the caller must have set it. S
// has a count even though it comes last.
void AppendBody(std::string& buf, const Auth& m) {
  AppendVarint(buf, m.BlessingsKey);
  AppendVarint(buf, m.DischargeKey);
  AppendLenBytes(buf, m.ChannelBinding.Purpose);
  AppendLenBytes(buf, m.ChannelBinding.Hash);
  AppendLenBytes(buf, m.ChannelBinding.R);
  AppendLenBytes(buf, m.ChannelBinding.S);
}

void AppendBody(std::string& buf, const OpenFlow& m) {
  // The order in this list is the wire order that ReadOpenFlow expects.
  for (uint64_t v : {m.ID, m.InitialCounters, m.BlessingsKey, m.DischargeKey, m.Flags}) {
    AppendVarint(buf, v);
  }
  AppendPayload(buf, m.Flags, m.Payload);
}

void AppendBody(std::string& buf, const Release& m) {
  // The map iterates by ascending flow id, so equal counters give equal bytes whatever the order
  // of insertion.
  for (const auto& [id, count] : m.Counters) {
    AppendVarint(buf, id);
    AppendVarint(buf, count);
  }
}

void AppendBody(std::string& buf, const Data& m) {
  AppendVarint(buf, m.ID);
  AppendVarint(buf, m.Flags);
  AppendPayload(buf, m.Flags, m.Payload);
}

void AppendBody(std::string& buf, const ProxyResponse& m) {
  for (const naming::Endpoint& ep : m.Endpoints) AppendLenBytes(buf, ep.String());
}

// Records without fields.
template <typename T>
void AppendBody(std::string&, const T&) {}

// Decodes the body of one message: `body` is what follows the type byte in
// `msg`, whose views the payloads become.
class BodyReader {
 public:
  // Needs a message of at least one byte, because substr(1) throws on an empty view; Read checks
  // that first. The reader keeps references to ctx and msg and must not outlive them.
  BodyReader(const context::Ptr& ctx, const base::SharedBytes& msg, uint8_t type)
      : ctx_(ctx), msg_(msg), type_(type), in_(msg.view().substr(1)), size_(in_.size()) {}

  // Meant for one call per reader, since decoding uses up in_.
  base::Result<Message> Read() {
    switch (type_) {
      case kSetupType:
        return ReadSetup();
      case 0x7D:
        return TearDown{std::string(in_)};
      case 0x7C:
        return EnterLameDuck{};
      case 0x7B:
        return AckLameDuck{};
      case kAuthType:
        return ReadAuth();
      case kOpenFlowType:
        return ReadOpenFlow();
      case kReleaseType:
        return ReadRelease();
      case kDataType:
        return ReadData();
      case 0x76:
        return MultiProxyRequest{};
      case 0x75:
        return ProxyServerRequest{};
      case kProxyResponseType:
        return ReadProxyResponse();
      case 0x73:
        return HealthCheckRequest{};
      case 0x72:
        return HealthCheckResponse{};
      case 0x71:
        return ProxyErrorResponse{std::string(in_)};
      default:
        return ErrUnknownMsg.New(ctx_, type_);
    }
  }

 private:
  // Reports the size of the whole body rather than what is left of it. For the bytes 77 0A, which
  // lack the flags, that is type 119, size 1, field 1.
  base::Error Invalid(uint64_t field, base::Error cause = {}) const {
    return ErrInvalidMsg.New(ctx_, type_, size_, field, cause);
  }

  // Reads the varint of `field` into v, or sets err.
  bool Varint(uint64_t field, uint64_t& v, base::Error& err) {
    if (ReadVarint(in_, v)) return true;
    err = Invalid(field);
    return false;
  }
  bool LenBytes(uint64_t field, std::string& out, base::Error& err) {
    std::string_view b;
    if (!ReadLenBytes(in_, b)) {
      err = Invalid(field);
      return false;
    }
    // Copies the bytes, so the field does not depend on the message buffer.
    out.assign(b);
    return true;
  }

  // The rest of the body as one part, unless the payload travels apart.
  std::vector<base::SharedBytes> Payload(uint64_t flags) const {
    if ((flags & DisableEncryptionFlag) != 0 || in_.empty()) return {};
    // in_ shrinks from the front alone and is thus a suffix of the message, so the difference of
    // the sizes is its offset. For 77 0A 00 61 62 63 that is 6 - 3 = 3.
    return {msg_.Sub(msg_.size() - in_.size())};
  }

  base::Result<Message> ReadSetup() {
    Setup m;
    base::Error err;
    uint64_t min = 0, max = 0;
    if (!Varint(0, min, err) || !Varint(1, max, err)) return err;
    // A version too large for RPCVersion is narrowed by the cast, not rejected.
    m.Versions = {static_cast<rpc::version::RPCVersion>(min),
                  static_cast<rpc::version::RPCVersion>(max)};
    // Each option counts as one field whatever its number, so the first option is field 2.
    for (uint64_t field = 2; !in_.empty(); ++field) {
      uint64_t opt = 0;
      // The cause's second parameter tells which half of the option failed: 0 for its number, 1
      // for its payload. An unreadable number is given as option 0.
      if (!ReadVarint(in_, opt)) return Invalid(field, ErrInvalidSetupOption.New(ctx_, 0, 0));
      std::string_view payload;
      if (!ReadLenBytes(in_, payload)) {
        return Invalid(field, ErrInvalidSetupOption.New(ctx_, opt, 1));
      }
      switch (opt) {
        case 1: {
          // Starts as zeros, so a short key is padded; bytes beyond the 32nd are ignored.
          NaClPublicKey key{};
          for (size_t i = 0; i < key.size() && i < payload.size(); ++i) {
            key[i] = static_cast<uint8_t>(payload[i]);
          }
          m.PeerNaClPublicKey = key;
          break;
        }
        case 2:
        case 3: {
          base::Result<naming::Endpoint> ep = naming::ParseEndpoint(payload);
          if (!ep.ok()) return Invalid(field, ep.error());
          (opt == 2 ? m.PeerRemoteEndpoint : m.PeerLocalEndpoint) = std::move(*ep);
          break;
        }
        case 4:
        case 5: {
          uint64_t v = 0;
          // Reads from the option's own payload, so bytes left after the number are dropped and
          // in_ already stands at the next option. This error is returned bare, not as the cause
          // of an ErrInvalidMsg, and its second parameter is the field position.
          if (!ReadVarint(payload, v)) return ErrInvalidSetupOption.New(ctx_, opt, field);
          (opt == 4 ? m.Mtu : m.SharedTokens) = v;
          break;
        }
        default:
          // Repeated unknown options are all kept, in order of arrival, whereas a repeated known
          // option overwrites the earlier value.
          m.uninterpretedOptions.push_back({opt, std::string(payload)});
      }
    }
    return m;
  }

  base::Result<Message> ReadAuth() {
    Auth m;
    base::Error err;
    if (!Varint(0, m.BlessingsKey, err)) return err;
    // Tested before the other fields are read, so a zero key is reported as missing blessings even
    // if the rest is cut short.
    if (m.BlessingsKey == 0) return ErrMissingBlessings.New(ctx_, type_);
    // LenBytes fills a std::string, so the hash is read into one and converted once all fields
    // have been read.
    std::string hash;
    if (!Varint(1, m.DischargeKey, err) || !LenBytes(2, m.ChannelBinding.Purpose, err) ||
        !LenBytes(3, hash, err) || !LenBytes(4, m.ChannelBinding.R, err) ||
        !LenBytes(5, m.ChannelBinding.S, err)) {
      return err;
    }
    m.ChannelBinding.Hash = security::Hash(std::move(hash));
    return m;
  }

  base::Result<Message> ReadOpenFlow() {
    OpenFlow m;
    base::Error err;
    if (!Varint(0, m.ID, err) || !Varint(1, m.InitialCounters, err) ||
        !Varint(2, m.BlessingsKey, err)) {
      return err;
    }
    if (m.BlessingsKey == 0) return ErrMissingBlessings.New(ctx_, type_);
    if (!Varint(3, m.DischargeKey, err) || !Varint(4, m.Flags, err)) return err;
    // Must come after every other field, because the payload is whatever in_ still holds.
    m.Payload = Payload(m.Flags);
    return m;
  }

  base::Result<Message> ReadRelease() {
    Release m;
    base::Error err;
    // A flow id and its count are two fields. In 78 0A 01 0B the second count is missing, which
    // fails at field 3.
    for (uint64_t field = 0; !in_.empty(); field += 2) {
      uint64_t id = 0, count = 0;
      if (!Varint(field, id, err) || !Varint(field + 1, count, err)) return err;
      // Assigns rather than adds: when a flow id is repeated, the last count wins.
      m.Counters[id] = count;
    }
    return m;
  }

  base::Result<Message> ReadData() {
    Data m;
    base::Error err;
    if (!Varint(0, m.ID, err) || !Varint(1, m.Flags, err)) return err;
    m.Payload = Payload(m.Flags);
    return m;
  }

  base::Result<Message> ReadProxyResponse() {
    ProxyResponse m;
    for (uint64_t field = 0; !in_.empty(); ++field) {
      std::string_view text;
      if (!ReadLenBytes(in_, text)) return Invalid(field);
      base::Result<naming::Endpoint> ep = naming::ParseEndpoint(text);
      // One endpoint that does not parse fails the whole message; the ones before it are not
      // returned.
      if (!ep.ok()) return Invalid(field, ep.error());
      m.Endpoints.push_back(std::move(*ep));
    }
    return m;
  }

  const context::Ptr& ctx_;
  const base::SharedBytes& msg_;
  const uint8_t type_;
  std::string_view in_;  // what is left of the body
  // Declared after in_ because members are initialized in declaration order and this one is
  // computed from in_.
  const uint64_t size_;  // the body's size
};

std::string KeyText(const std::optional<NaClPublicKey>& key) {
  if (!key) return "<nil>";
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(key->data()), key->size()));
}

}  // namespace

std::string SetupOption::String() const { return base::Sprintf("{%d %x}", opt, payload); }

std::string Setup::String() const {
  return base::Sprintf(
      "Versions:[%d,%d] PeerNaClPublicKey:%s PeerRemoteEndpoint:%v PeerLocalEndpoint:%v "
      "options:%v",
      Versions.Min, Versions.Max, KeyText(PeerNaClPublicKey), PeerRemoteEndpoint.String(),
      PeerLocalEndpoint.String(), uninterpretedOptions);
}

// Compares the signature member by member, so a member added to security::Signature counts here
// once it is listed.
bool operator==(const Auth& a, const Auth& b) {
  const security::Signature &x = a.ChannelBinding, &y = b.ChannelBinding;
  return a.BlessingsKey == b.BlessingsKey && a.DischargeKey == b.DischargeKey &&
         x.Purpose == y.Purpose && x.Hash == y.Hash && x.R == y.R && x.S == y.S;
}

std::string Auth::String() const {
  return base::Sprintf("BlessingsKey:0x%x DischargeKey:0x%x ChannelBinding:(%s, %d+%d bytes)",
                       BlessingsKey, DischargeKey, std::string(ChannelBinding.Hash),
                       ChannelBinding.R.size(), ChannelBinding.S.size());
}

std::string OpenFlow::String() const {
  return base::Sprintf(
      "ID:%d InitialCounters:%d BlessingsKey:0x%x DischargeKey:0x%x Flags:0x%x "
      "Payload:(%d bytes in %d slices)",
      ID, InitialCounters, BlessingsKey, DischargeKey, Flags, PayloadSize(Payload), Payload.size());
}

std::string Release::String() const { return base::Sprintf("Counters:%v", Counters); }

std::string Data::String() const {
  return base::Sprintf("ID:%d Flags:0x%x Payload:(%d bytes in %d slices)", ID, Flags,
                       PayloadSize(Payload), Payload.size());
}

std::string ProxyResponse::String() const {
  std::vector<std::string> texts;
  texts.reserve(Endpoints.size());
  for (const naming::Endpoint& ep : Endpoints) texts.push_back(ep.String());
  return base::Sprintf("Endpoints:%v", texts);
}

// Reordering the variant, or inserting an alternative before the end, changes the type bytes on
// the wire.
uint8_t TypeByte(const Message& m) { return static_cast<uint8_t>(kSetupType - m.index()); }

std::string_view Name(const Message& m) { return kNames[m.index()]; }

std::string String(const Message& m) {
  return std::visit(
      [](const auto& r) -> std::string {
        // Decided at compile time for each record type; a record without a String() gives an empty
        // text.
        if constexpr (requires { r.String(); }) {
          return r.String();
        } else {
          return "";
        }
      },
      m);
}

void Append(const Message& m, std::string& buf) {
  buf.push_back(static_cast<char>(TypeByte(m)));
  // A record type without an AppendBody of its own falls to the empty template. It would still
  // compile, but be encoded as its type byte alone.
  std::visit([&buf](const auto& r) { AppendBody(buf, r); }, m);
}

base::Result<Message> Read(const context::Ptr& ctx, const base::SharedBytes& msg) {
  // There is no type byte to report here, so kEmptyType takes its place and the error reads type
  // 127, size 0, field 0.
  if (msg.empty()) return ErrInvalidMsg.New(ctx, kEmptyType, 0, 0, base::Error());
  const uint8_t type = static_cast<uint8_t>(msg.view()[0]);
  if (type < kLowestType || type > kSetupType) return ErrUnknownMsg.New(ctx, type);
  return BodyReader(ctx, msg, type).Read();
}

}  // namespace y42::flow::message
