/*
 * Turns DNS messages into wire bytes, back into structs, and into text for the log. Each Walk
 * lists a type's fields in order, and packStruct, unpackStruct and printStruct pass it a visitor
 * that chooses its action by the field's C++ type and, for names and printed addresses, by the
 * tag. Msg chains these steps, handing each one the offset where the last ended. packRR and
 * unpackRR add what a walk cannot do: they match a record's data to its declared length.
 */
#include "mdnssd/dns/msg.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace mdnssd::dns {

namespace {

// The least a question (root name, type, class) and a record (root name,
// type, class, ttl, length) take on the wire: what a count announced in the
// header can be checked against before room is reserved for it.
constexpr size_t kMinQuestionLen = 5;
constexpr size_t kMinRRLen = 11;

// Holds v by reference, so the result must not outlive v. For an RR the call is virtual and visits
// header and data; for an RR_Header it visits the header alone.
template <typename T>
std::function<bool(const Visitor&)> walker(T& v) {
  return [&v](const Visitor& f) { return v.Walk(f); };
}

// Big-endian, as DNS has it on the wire: 0x1234 goes out as 0x12, 0x34. Neither this nor get16
// checks the range itself; callers first make sure that two bytes are left.
void put16(std::span<uint8_t> msg, size_t off, uint16_t v) {
  msg[off] = static_cast<uint8_t>(v >> 8);
  msg[off + 1] = static_cast<uint8_t>(v);
}

uint16_t get16(std::span<const uint8_t> msg, size_t off) {
  return static_cast<uint16_t>(msg[off] << 8 | msg[off + 1]);
}

// Opcode takes bits 11 to 14 and Rcode bits 0 to 3. Neither is masked, so both must be within 0 to
// 15 or they spill into other flags. A response with Authoritative set and both codes 0 gives
// 0x8400.
uint16_t headerBits(const MsgHdr& h) {
  unsigned bits = static_cast<unsigned>(h.Opcode) << 11 | static_cast<unsigned>(h.Rcode);
  if (h.Response) bits |= 0x8000;
  if (h.Authoritative) bits |= 0x0400;
  if (h.Truncated) bits |= 0x0200;
  if (h.RecursionDesired) bits |= 0x0100;
  if (h.RecursionAvailable) bits |= 0x0080;
  return static_cast<uint16_t>(bits);
}

// Gives false so that a visitor can return the call directly, which ends the walk as a failure.
// The tag is printed by length because a string_view need not end in a 0.
bool unknownTag(std::string_view tag) {
  std::fprintf(stderr, "net: dns: unknown string tag %.*s\n", static_cast<int>(tag.size()),
               tag.data());
  return false;
}

bool unknownType() {
  std::fprintf(stderr, "net: dns: unknown packing type\n");
  return false;
}

}  // namespace

// Has bool and int fields, which packStruct and unpackStruct refuse as unknown types; the wire
// form goes through dnsHeader, with headerBits building its flag word.
bool MsgHdr::Walk(const Visitor& f) {
  return f(&ID, "id", "") && f(&Response, "response", "") && f(&Opcode, "opcode", "") &&
         f(&Authoritative, "authoritative", "") && f(&Truncated, "truncated", "") &&
         f(&RecursionDesired, "recursion_desired", "") &&
         f(&RecursionAvailable, "recursion_available", "") && f(&Rcode, "rcode", "");
}

bool dnsHeader::Walk(const Visitor& f) {
  return f(&Id, "Id", "") && f(&Bits, "Bits", "") && f(&Qdcount, "Qdcount", "") &&
         f(&Ancount, "Ancount", "") && f(&Nscount, "Nscount", "") && f(&Arcount, "Arcount", "");
}

bool Question::Walk(const Visitor& f) {
  return f(&Name, "Name", "domain") && f(&Qtype, "Qtype", "") && f(&Qclass, "Qclass", "");
}

// Rdlength has to stay last: packRR and unpackRR take the offset after this walk as the start of
// the record's data. From is not visited, so unpacking leaves it empty and log text does not show
// it.
bool RR_Header::Walk(const Visitor& f) {
  return f(&Name, "Name", "domain") && f(&Rrtype, "Rrtype", "") && f(&Class, "Class", "") &&
         f(&Ttl, "Ttl", "") && f(&Rdlength, "Rdlength", "");
}

// As in the other record walks, the && chain visits the header first and stops at the first field
// the visitor refuses. The order of the fields is their layout on the wire, so it cannot be
// changed freely.
bool RR_A::Walk(const Visitor& f) { return Hdr.Walk(f) && f(&A, "A", "ipv4"); }
bool RR_NS::Walk(const Visitor& f) { return Hdr.Walk(f) && f(&Ns, "Ns", "domain"); }
bool RR_CNAME::Walk(const Visitor& f) { return Hdr.Walk(f) && f(&Cname, "Cname", "domain"); }
bool RR_SOA::Walk(const Visitor& f) {
  return Hdr.Walk(f) && f(&Ns, "Ns", "domain") && f(&Mbox, "Mbox", "domain") &&
         f(&Serial, "Serial", "") && f(&Refresh, "Refresh", "") && f(&Retry, "Retry", "") &&
         f(&Expire, "Expire", "") && f(&Minttl, "Minttl", "");
}
bool RR_MB::Walk(const Visitor& f) { return Hdr.Walk(f) && f(&Mb, "Mb", "domain"); }
bool RR_MG::Walk(const Visitor& f) { return Hdr.Walk(f) && f(&Mg, "Mg", "domain"); }
bool RR_MR::Walk(const Visitor& f) { return Hdr.Walk(f) && f(&Mr, "Mr", "domain"); }
bool RR_PTR::Walk(const Visitor& f) { return Hdr.Walk(f) && f(&Ptr, "Ptr", "domain"); }
bool RR_HINFO::Walk(const Visitor& f) {
  return Hdr.Walk(f) && f(&Cpu, "Cpu", "") && f(&Os, "Os", "");
}
bool RR_MINFO::Walk(const Visitor& f) {
  return Hdr.Walk(f) && f(&Rmail, "Rmail", "domain") && f(&Email, "Email", "domain");
}
bool RR_MX::Walk(const Visitor& f) {
  return Hdr.Walk(f) && f(&Pref, "Pref", "") && f(&Mx, "Mx", "domain");
}
bool RR_TXT::Walk(const Visitor& f) { return Hdr.Walk(f) && f(&Txt, "Txt", ""); }
bool RR_AAAA::Walk(const Visitor& f) { return Hdr.Walk(f) && f(&AAAA, "AAAA", "ipv6"); }
bool RR_SRV::Walk(const Visitor& f) {
  return Hdr.Walk(f) && f(&Priority, "Priority", "") && f(&Weight, "Weight", "") &&
         f(&Port, "Port", "") && f(&Target, "Target", "domain");
}

const std::map<uint16_t, std::shared_ptr<RR> (*)()>& rr_mk() {
  using Mk = std::shared_ptr<RR> (*)();
  // Allocated once and never freed, so it stays usable while other statics are destroyed at exit.
  // A type missing here is no error: unpackRR then returns the bare header.
  static const std::map<uint16_t, Mk>* const table = new std::map<uint16_t, Mk>{
      {kTypeA, []() -> std::shared_ptr<RR> { return std::make_shared<RR_A>(); }},
      {kTypeNS, []() -> std::shared_ptr<RR> { return std::make_shared<RR_NS>(); }},
      {kTypeCNAME, []() -> std::shared_ptr<RR> { return std::make_shared<RR_CNAME>(); }},
      {kTypeSOA, []() -> std::shared_ptr<RR> { return std::make_shared<RR_SOA>(); }},
      {kTypeMB, []() -> std::shared_ptr<RR> { return std::make_shared<RR_MB>(); }},
      {kTypeMG, []() -> std::shared_ptr<RR> { return std::make_shared<RR_MG>(); }},
      {kTypeMR, []() -> std::shared_ptr<RR> { return std::make_shared<RR_MR>(); }},
      {kTypePTR, []() -> std::shared_ptr<RR> { return std::make_shared<RR_PTR>(); }},
      {kTypeHINFO, []() -> std::shared_ptr<RR> { return std::make_shared<RR_HINFO>(); }},
      {kTypeMINFO, []() -> std::shared_ptr<RR> { return std::make_shared<RR_MINFO>(); }},
      {kTypeMX, []() -> std::shared_ptr<RR> { return std::make_shared<RR_MX>(); }},
      {kTypeTXT, []() -> std::shared_ptr<RR> { return std::make_shared<RR_TXT>(); }},
      {kTypeAAAA, []() -> std::shared_ptr<RR> { return std::make_shared<RR_AAAA>(); }},
      {kTypeSRV, []() -> std::shared_ptr<RR> { return std::make_shared<RR_SRV>(); }},
  };
  return *table;
}

// The wire form is one byte longer than the dotted text: "host.local." has 11 characters and
// becomes 4 host 5 local 0, 12 bytes. One check for s.size() + 1 bytes thus covers all the writes
// of the loop. A missing final dot is added, and an empty name means the root, a single 0.
Packed packDomainName(std::string_view name, std::span<uint8_t> msg, size_t off) {
  const size_t len = msg.size();
  std::string s(name);
  if (s.empty() || s.back() != '.') s += '.';
  if (s == ".") {
    if (off >= len) return {len, false};
    msg[off] = 0;
    return {off + 1, true};
  }
  // Each dot becomes a length byte, and the name ends with a 0.
  if (off > len || s.size() + 1 > len - off) return {len, false};
  size_t begin = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '.') continue;
    size_t n = i - begin;
    // An empty label, as in "a..b.", would write a 0 that ends the name early; a length of 64 or
    // more would reach the top two bits, which mark a pointer.
    if (n == 0 || n >= 64) return {len, false};
    msg[off++] = static_cast<uint8_t>(n);
    std::memcpy(&msg[off], s.data() + begin, n);
    off += n;
    begin = i + 1;
  }
  msg[off++] = 0;
  return {off, true};
}

// The offset returned is where the caller reads on: after the final 0 or, if pointers were
// followed, just after the first of them, since what it points to lies elsewhere. The root comes
// back as an empty string, which packDomainName writes as the root again.
UnpackedName unpackDomainName(std::span<const uint8_t> msg, size_t off) {
  const size_t len = msg.size();
  std::string name;
  size_t wire = 1;  // the final 0
  size_t end = 0;   // after the first pointer, once one was followed
  int ptrs = 0;
  for (;;) {
    if (off >= len) return {"", len, false};
    uint8_t c = msg[off++];
    switch (c & 0xC0) {
      case 0x00:
        if (c == 0) return {std::move(name), ptrs > 0 ? end : off, true};
        if (c > len - off) return {"", len, false};
        // Counts the name as if written out without pointers: "host.local." gives 1 + 5 + 6 = 12.
        wire += 1 + c;
        if (wire > kMaxNameWireLen) return {"", len, false};
        name.append(reinterpret_cast<const char*>(&msg[off]), c);
        name += '.';
        off += c;
        break;
      case 0xC0: {
        if (off >= len) return {"", len, false};
        uint8_t c1 = msg[off++];
        if (ptrs == 0) end = off;
        // Pointers can form a loop that adds no label and so never reaches the length limit; the
        // eleventh pointer fails the name.
        if (++ptrs > 10) return {"", len, false};
        // Six bits of the first byte and all of the second: 0xC0 0x0C leads to offset 12. The
        // check at the top of the loop catches a target outside the buffer.
        off = static_cast<size_t>(c & 0x3F) << 8 | c1;
        break;
      }
      default:
        return {"", len, false};
    }
  }
}

Packed packStruct(const std::function<bool(const Visitor&)>& walk, std::span<uint8_t> msg,
                  size_t off) {
  const size_t len = msg.size();
  auto putString = [&](const std::string& s) {
    // The order matters: with off at len or beyond, len - off - 1 would wrap to a huge number. The
    // 1 is the length byte.
    if (s.size() > kMaxStringLen || off >= len || s.size() > len - off - 1) return false;
    msg[off++] = static_cast<uint8_t>(s.size());
    std::memcpy(&msg[off], s.data(), s.size());
    off += s.size();
    return true;
  };
  bool ok = walk([&](Field field, std::string_view, std::string_view tag) {
    if (uint16_t* const* v = std::get_if<uint16_t*>(&field)) {
      if (off > len || len - off < 2) return false;
      put16(msg, off, **v);
      off += 2;
      return true;
    }
    if (uint32_t* const* v = std::get_if<uint32_t*>(&field)) {
      if (off > len || len - off < 4) return false;
      put16(msg, off, static_cast<uint16_t>(**v >> 16));
      put16(msg, off + 2, static_cast<uint16_t>(**v));
      off += 4;
      return true;
    }
    if (auto* const* v = std::get_if<std::array<uint8_t, 16>*>(&field)) {
      if (off > len || len - off < 16) return false;
      std::memcpy(&msg[off], (*v)->data(), 16);
      off += 16;
      return true;
    }
    if (std::string* const* v = std::get_if<std::string*>(&field)) {
      if (tag == "domain") {
        Packed p = packDomainName(**v, msg, off);
        off = p.off;
        return p.ok;
      }
      if (!tag.empty()) return unknownTag(tag);
      return putString(**v);
    }
    if (auto* const* v = std::get_if<std::vector<std::string>*>(&field)) {
      // A TXT record without strings does not pack, just as unpackStruct refuses one with empty
      // data.
      if ((*v)->empty()) return false;
      for (const std::string& s : **v) {
        if (!putString(s)) return false;
      }
      return true;
    }
    return unknownType();
  });
  if (!ok) return {len, false};
  return {off, true};
}

Packed unpackStruct(const std::function<bool(const Visitor&)>& walk, std::span<const uint8_t> msg,
                    size_t off) {
  const size_t len = msg.size();
  // A character-string: its length byte, then that many bytes.
  auto getString = [&](std::string* s) {
    if (off >= len) return false;
    size_t n = msg[off];
    if (n > len - off - 1) return false;
    s->assign(reinterpret_cast<const char*>(&msg[off + 1]), n);
    off += 1 + n;
    return true;
  };
  bool ok = walk([&](Field field, std::string_view, std::string_view tag) {
    if (uint16_t* const* v = std::get_if<uint16_t*>(&field)) {
      if (off > len || len - off < 2) return false;
      **v = get16(msg, off);
      off += 2;
      return true;
    }
    if (uint32_t* const* v = std::get_if<uint32_t*>(&field)) {
      if (off > len || len - off < 4) return false;
      **v = static_cast<uint32_t>(get16(msg, off)) << 16 | get16(msg, off + 2);
      off += 4;
      return true;
    }
    if (auto* const* v = std::get_if<std::array<uint8_t, 16>*>(&field)) {
      if (off > len || len - off < 16) return false;
      std::memcpy((*v)->data(), &msg[off], 16);
      off += 16;
      return true;
    }
    if (std::string* const* v = std::get_if<std::string*>(&field)) {
      if (tag == "domain") {
        UnpackedName n = unpackDomainName(msg, off);
        off = n.off;
        if (!n.ok) return false;
        **v = std::move(n.name);
        return true;
      }
      if (!tag.empty()) return unknownTag(tag);
      return getString(*v);
    }
    if (auto* const* v = std::get_if<std::vector<std::string>*>(&field)) {
      bool any = false;
      // No count is stored, so strings are read up to the end of the span. That suits a record
      // only because unpackRR cuts the span at the end of its data.
      while (off < len) {
        std::string s;
        if (!getString(&s)) return false;
        (*v)->push_back(std::move(s));
        any = true;
      }
      return any;
    }
    return unknownType();
  });
  if (!ok) return {len, false};
  return {off, true};
}

// Rdlength stands before the data it measures, so the record is packed with whatever it held, then
// the header again with the difference of the two end offsets: 4 for an A record. An RR_Header
// packed as a record has no data and gets 0.
Packed packRR(RR& rr, std::span<uint8_t> msg, size_t off) {
  RR_Header& h = rr.Header();
  Packed hdr = packStruct(walker(h), msg, off);
  Packed all = packStruct(walker(rr), msg, off);
  if (!hdr.ok || !all.ok) return {msg.size(), false};
  h.Rdlength = static_cast<uint16_t>(all.off - hdr.off);
  // The result can be ignored, as a header of the same size was just written at this offset.
  packStruct(walker(h), msg, off);
  return all;
}

// Reads the header alone first, since its type picks the class and its length gives the end of the
// data; the chosen class then decodes the record again from its start.
UnpackedRR unpackRR(std::span<const uint8_t> msg, size_t off) {
  auto h = std::make_shared<RR_Header>();
  Packed hp = unpackStruct(walker(*h), msg, off);
  if (!hp.ok) return {nullptr, msg.size(), false};
  size_t end = hp.off + h->Rdlength;
  // Only the tail is cut off: names in the record may point back to earlier bytes, so offsets must
  // still count from the start of the message.
  if (end < msg.size()) msg = msg.first(end);
  auto mk = rr_mk().find(h->Rrtype);
  if (mk == rr_mk().end()) return {h, end, true};
  std::shared_ptr<RR> rr = mk->second();
  Packed p = unpackStruct(walker(*rr), msg, off);
  // Data that decodes but stops short of end gives the bare header, and the message goes on. A
  // decode that fails reports the length of the cut span, which is end itself, so it gets past
  // this test and returns ok as false. If end lies beyond the datagram, the two cannot match and
  // the bare header is returned.
  if (p.off != end) return {h, end, true};
  return {rr, end, p.ok};
}

// The visitor returns true for every field, so the walk runs to its end. The log test of the cache
// compares this text exactly, so a change of format shows up there.
std::string printStruct(const std::function<bool(const Visitor&)>& walk) {
  std::string s = "{";
  bool first = true;
  walk([&](Field field, std::string_view name, std::string_view tag) {
    if (!first) s += ", ";
    first = false;
    s += name;
    s += '=';
    if (bool* const* v = std::get_if<bool*>(&field)) {
      s += **v ? "true" : "false";
    } else if (int* const* v = std::get_if<int*>(&field)) {
      s += std::to_string(**v);
    } else if (uint16_t* const* v = std::get_if<uint16_t*>(&field)) {
      s += std::to_string(**v);
    } else if (uint32_t* const* v = std::get_if<uint32_t*>(&field)) {
      if (tag == "ipv4") {
        // The first octet is the top byte: 0xC0A80102 prints as 192.168.1.2.
        uint32_t a = **v;
        s += std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 0xFF) + "." +
             std::to_string(a >> 8 & 0xFF) + "." + std::to_string(a & 0xFF);
      } else {
        s += std::to_string(**v);
      }
    } else if (auto* const* v = std::get_if<std::array<uint8_t, 16>*>(&field)) {
      char buf[INET6_ADDRSTRLEN];
      if (tag == "ipv6" && inet_ntop(AF_INET6, (*v)->data(), buf, sizeof buf) != nullptr) {
        s += buf;
      } else {
        s.append(reinterpret_cast<const char*>((*v)->data()), 16);
      }
    } else if (std::string* const* v = std::get_if<std::string*>(&field)) {
      s += **v;
    } else if (auto* const* v = std::get_if<std::vector<std::string>*>(&field)) {
      // Each string is followed by a space, the last one too: a and b give "a b ".
      for (const std::string& t : **v) s += t + " ";
    } else {
      s += "<unknown type>";
    }
    return true;
  });
  return s + "}";
}

std::string String(RR& rr) { return printStruct(walker(rr)); }

std::optional<std::vector<uint8_t>> Msg::Pack() {
  dnsHeader dh;
  dh.Id = ID;
  dh.Bits = headerBits(*this);
  // Narrowing the counts loses nothing in a message that is returned: an entry takes at least 5
  // bytes, so the 1460 bytes run out long before 65536 entries.
  dh.Qdcount = static_cast<uint16_t>(Question.size());
  dh.Ancount = static_cast<uint16_t>(Answer.size());
  dh.Nscount = static_cast<uint16_t>(NS.size());
  dh.Arcount = static_cast<uint16_t>(Extra.size());

  std::vector<uint8_t> buf(kMaxMsgSize);
  std::span<uint8_t> msg(buf);
  Packed p = packStruct(walker(dh), msg, 0);
  for (size_t i = 0; p.ok && i < Question.size(); ++i) {
    p = packStruct(walker(Question[i]), msg, p.off);
  }
  for (const std::vector<std::shared_ptr<RR>>* list : {&Answer, &NS, &Extra}) {
    // The pointers in the lists must not be null. After a failure p.ok keeps the remaining loops
    // from running, and the check below gives nullopt.
    for (size_t i = 0; p.ok && i < list->size(); ++i) p = packRR(*(*list)[i], msg, p.off);
  }
  if (!p.ok || p.off > buf.size()) return std::nullopt;
  // Cut, never grow: the buffer keeps its full capacity for PackTo.
  buf.erase(buf.begin() + static_cast<std::ptrdiff_t>(p.off), buf.end());
  return buf;
}

// Decodes only the header of packed and copies the rest as it is. New answers go at the very end,
// so authority or additional records before them would make a reader count them into the wrong
// section. The result keeps the ID of packed, not this message's.
std::optional<std::vector<uint8_t>> Msg::PackTo(std::span<const uint8_t> packed) {
  if (packed.size() > kMaxMsgSize) return std::nullopt;
  dnsHeader dh;
  if (!unpackStruct(walker(dh), packed, 0).ok) return std::nullopt;
  if (dh.Bits != headerBits(*this) || dh.Nscount != 0 || dh.Arcount != 0) return std::nullopt;
  if (!Question.empty() || !NS.empty() || !Extra.empty()) return std::nullopt;
  // With 3 answers in packed and 2 here the count becomes 5; it reaches the buffer only after the
  // new answers have packed.
  dh.Ancount = static_cast<uint16_t>(dh.Ancount + Answer.size());

  std::vector<uint8_t> buf(kMaxMsgSize);
  std::memcpy(buf.data(), packed.data(), packed.size());
  std::span<uint8_t> msg(buf);
  Packed p{packed.size(), true};
  for (size_t i = 0; p.ok && i < Answer.size(); ++i) p = packRR(*Answer[i], msg, p.off);
  if (!p.ok) return std::nullopt;
  // The header was read from these bytes, so it fits; should it not, the
  // message is refused like any other that does not pack.
  if (!packStruct(walker(dh), msg, 0).ok) return std::nullopt;
  buf.resize(p.off);
  return buf;
}

bool Msg::Unpack(std::span<const uint8_t> msg) {
  dnsHeader dh;
  Packed p = unpackStruct(walker(dh), msg, 0);
  if (!p.ok) return false;
  ID = dh.Id;
  Response = (dh.Bits & 0x8000) != 0;
  // Undoes headerBits: 0x8400 gives Response and Authoritative with both codes 0. Bits 4 to 6 have
  // no field and are dropped.
  Opcode = dh.Bits >> 11 & 0xF;
  Authoritative = (dh.Bits & 0x0400) != 0;
  Truncated = (dh.Bits & 0x0200) != 0;
  RecursionDesired = (dh.Bits & 0x0100) != 0;
  RecursionAvailable = (dh.Bits & 0x0080) != 0;
  Rcode = dh.Bits & 0xF;

  // A count comes from the peer: room is made only for as many entries as
  // the bytes left could hold. Questions past that would all read as empty
  // (a question that fails leaves the offset at the end), so they are not
  // made at all; records past it fail the message when they are read.
  size_t left = msg.size() - p.off;
  // With 20 bytes left, an announced count of 60000 makes 4 questions.
  Question.assign(std::min<size_t>(dh.Qdcount, left / kMinQuestionLen), {});
  // A question that fails does not by itself fail the message: the first announced record then
  // fails at the end offset, but a message announcing no records still returns true.
  for (::mdnssd::dns::Question& q : Question) p = unpackStruct(walker(q), msg, p.off);

  left = p.off < msg.size() ? msg.size() - p.off : 0;
  Answer.clear();
  NS.clear();
  Extra.clear();
  const std::pair<std::vector<std::shared_ptr<RR>>*, uint16_t> sections[] = {
      {&Answer, dh.Ancount}, {&NS, dh.Nscount}, {&Extra, dh.Arcount}};
  for (auto [list, count] : sections) {
    list->reserve(std::min<size_t>(count, left / kMinRRLen));
    for (int i = 0; i < count; ++i) {
      UnpackedRR r = unpackRR(msg, p.off);
      if (!r.ok) return false;
      list->push_back(std::move(r.rr));
      // Can lie past the datagram when a record declares more data than there is. Such a record is
      // kept as a bare header if it is the last; reading another from there fails.
      p.off = r.off;
    }
  }
  // Bytes after the last announced record are ignored.
  return true;
}

std::string Msg::String() {
  std::string s = "DNS: " + printStruct(walker(static_cast<MsgHdr&>(*this))) + "\n";
  if (!Question.empty()) {
    s += "-- Questions\n";
    for (::mdnssd::dns::Question& q : Question) s += printStruct(walker(q)) + "\n";
  }
  const std::pair<const char*, std::vector<std::shared_ptr<RR>>*> lists[] = {
      {"-- Answers\n", &Answer}, {"-- Name servers\n", &NS}, {"-- Extra\n", &Extra}};
  for (auto [title, list] : lists) {
    if (list->empty()) continue;
    s += title;
    // Inside Msg the plain name String finds the member function, hence the dns:: in front.
    for (const std::shared_ptr<RR>& rr : *list) s += dns::String(*rr) + "\n";
  }
  return s;
}

}  // namespace mdnssd::dns
