/*
 * Packs addresses, encryption keys and wrapped-key ciphertexts into compact bytes and reads them
 * back, and converts bytes to and from padded base32 text. The packers append fields to an
 * EncodingBuffer; the unpackers read fields in the same order until no bytes remain, so no list
 * carries a count. Address lists end in a flag byte that tells a plain body from a deflated one,
 * and inflating is capped before any address is parsed. A field that fails to decode ends the call
 * with its error, and the entries read so far are dropped.
 */
#include "x/ref/lib/discovery/encoding.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/fmt.h"
#include "x/ref/lib/discovery/validate.h"

namespace x::ref::lib::discovery {

namespace bcrypter = security::bcrypter;

void EncodingBuffer::Write(std::string_view p) {
  // The first write to a buffer made over outside bytes copies them into own_, so the caller's
  // bytes stay unchanged. pos_ needs no change, since offsets are the same in the copy.
  if (external_) {
    own_.assign(ext_);
    external_ = false;
  }
  own_.append(p);
}

base::Error EncodingBuffer::Read(std::span<char> dst) {
  std::string_view got = Next(dst.size());
  std::copy(got.begin(), got.end(), dst.begin());
  if (got.size() < dst.size()) return base::EndOfStream();
  return base::Error();
}

void EncodingBuffer::WriteInt(int64_t x) {
  // Unsigned, so the shift brings in zeros and a negative value ends after ten bytes. For 300, the
  // low seven bits 0x2c with the top bit set give 0xac, and the remaining 2 gives 0x02.
  uint64_t u = static_cast<uint64_t>(x);
  // 64 bits in groups of seven take at most ten bytes.
  char buf[10];
  size_t n = 0;
  while (u >= 0x80) {
    buf[n++] = static_cast<char>((u & 0x7f) | 0x80);
    u >>= 7;
  }
  buf[n++] = static_cast<char>(u);
  Write(std::string_view(buf, n));
}

base::Result<int64_t> EncodingBuffer::ReadInt() {
  std::string_view data = view();
  uint64_t x = 0;
  for (int i = 0, shift = 0;; ++i, shift += 7) {
    // Bytes already taken stay consumed when the read fails, so the field can't be read again from
    // its start.
    if (pos_ >= data.size()) return base::EndOfStream();
    uint8_t b = static_cast<uint8_t>(data[pos_++]);
    // Nine bytes carry 63 bits, which leaves room for one more. A tenth byte above 1 would lose
    // bits or, with its top bit set, announce an eleventh byte.
    if (i == 9 && b > 1) return errVarintOverflow();
    if (b < 0x80) return static_cast<int64_t>(x | uint64_t{b} << shift);
    if (i == 9) return errVarintOverflow();
    x |= uint64_t{b & 0x7fu} << shift;
  }
}

void EncodingBuffer::WriteBytes(std::string_view p) {
  WriteInt(static_cast<int64_t>(p.size()));
  Write(p);
}

base::Result<std::string_view> EncodingBuffer::ReadBytes() {
  base::Result<int64_t> n = ReadInt();
  if (!n.ok()) return n.error();
  // Taken as unsigned, so a length of 2^63 or more is only too long.
  if (static_cast<uint64_t>(*n) > Len()) return base::EndOfStream();
  return Next(static_cast<size_t>(*n));
}

base::Result<std::string> EncodingBuffer::ReadString() {
  base::Result<std::string_view> b = ReadBytes();
  if (!b.ok()) return b.error();
  return std::string(*b);
}

std::string_view EncodingBuffer::Next(size_t n) {
  // pos_ never passes the end, so substr can't throw; it cuts n down to what remains, and at the
  // end gives an empty view.
  std::string_view out = view().substr(pos_, n);
  pos_ += out.size();
  return out;
}

namespace {

constexpr char kUncompressed = 0x00;
constexpr char kCompressed = 0x01;

// Raw DEFLATE (no zlib header or trailer) at the default level; nullopt
// when the compressor fails.
std::optional<std::string> deflateRaw(std::string_view in) {
  z_stream zs{};
  // A negative window size selects the raw form. inflateRaw passes -15 as well; a smaller window
  // there could refuse what this produces.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  // deflateBound gives the worst-case size, so a single call with Z_FINISH has room to reach
  // Z_STREAM_END. The string is cut to the bytes written afterwards.
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t n = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(n);
  return out;
}

// Inflates a raw DEFLATE stream to its end, refusing it once its output
// passes limit bytes: a byte of DEFLATE can stand for a thousand, so the
// output, and the work, stop at what the caller can use.
base::Result<std::string> inflateRaw(std::string_view in, size_t limit) {
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return base::NewError("flate: cannot start the reader");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  while (rc == Z_OK && out.size() <= limit) {
    // Lets the output grow to one byte past the limit, so that exactly limit bytes pass and one
    // more shows the excess. With a limit of 10 and 8 bytes out, room is 3.
    const size_t room = std::min(sizeof(buf), limit + 1 - out.size());
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = static_cast<uInt>(room);
    rc = inflate(&zs, Z_NO_FLUSH);
    // When buf was filled and no input is left, the loop goes round again, since zlib may still
    // hold output.
    out.append(buf, room - zs.avail_out);
    // No progress with input left means the input ended inside the stream.
    if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0)) {
      inflateEnd(&zs);
      return base::UnexpectedEndOfStream();
    }
  }
  std::string msg = zs.msg != nullptr ? zs.msg : "";
  inflateEnd(&zs);
  // Tested before rc, because a loop stopped by the limit can leave rc at Z_OK, which the next
  // test would report as corrupt input.
  if (out.size() > limit) return errAddressesTooLarge();
  if (rc != Z_STREAM_END) {
    return base::NewError("flate: corrupt input" + (msg.empty() ? "" : ": " + msg));
  }
  return out;
}

}  // namespace

std::string packAddressesUncompressed(const std::vector<std::string>& addrs) {
  EncodingBuffer buf;
  for (const std::string& a : addrs) buf.WriteString(a);
  return std::string(buf.Bytes());
}

base::Result<std::vector<std::string>> unpackAddressesUncompressed(std::string_view body) {
  // A plain body gets here without passing inflateRaw, so its length has to be checked here too.
  if (body.size() > kMaxAddressesLen) return errAddressesTooLarge();
  EncodingBuffer buf(body);
  std::vector<std::string> addrs;
  while (buf.Len() > 0) {
    // An empty address takes one byte, so the length limit alone would still let in very long
    // lists. Testing before the read lets a list of exactly kMaxAddresses through.
    if (addrs.size() == kMaxAddresses) return errTooManyAddresses();
    base::Result<std::string> a = buf.ReadString();
    if (!a.ok()) return a.error();
    addrs.push_back(std::move(*a));
  }
  return addrs;
}

std::string PackAddresses(const std::vector<std::string>& addrs) {
  if (addrs.empty()) return "";
  std::string body = packAddressesUncompressed(addrs);
  // Both forms gain one flag byte, so the sizes are compared without it, and a tie keeps the plain
  // body. The list {"a"} stays plain: 01 61, then the flag 00.
  if (std::optional<std::string> z = deflateRaw(body); z && z->size() < body.size()) {
    z->push_back(kCompressed);
    return std::move(*z);
  }
  body.push_back(kUncompressed);
  return body;
}

base::Result<std::vector<std::string>> UnpackAddresses(std::string_view data) {
  if (data.empty()) return std::vector<std::string>();
  char flag = data.back();
  data.remove_suffix(1);
  switch (flag) {
    case kUncompressed:
      return unpackAddressesUncompressed(data);
    case kCompressed: {
      base::Result<std::string> body = inflateRaw(data, kMaxAddressesLen);
      if (!body.ok()) return body.error();
      return unpackAddressesUncompressed(*body);
    }
    default:
      // A form this version does not know: nothing to read.
      return std::vector<std::string>();
  }
}

std::string PackEncryptionKeys(EncryptionAlgorithm algo, const std::vector<EncryptionKey>& keys) {
  EncodingBuffer buf;
  buf.WriteInt(algo.value());
  for (const EncryptionKey& k : keys) {
    buf.WriteBytes(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
  }
  return std::string(buf.Bytes());
}

base::Result<std::tuple<EncryptionAlgorithm, std::vector<EncryptionKey>>> UnpackEncryptionKeys(
    std::string_view data) {
  EncodingBuffer buf(data);
  base::Result<int64_t> algo = buf.ReadInt();
  if (!algo.ok()) return algo.error();
  std::vector<EncryptionKey> keys;
  while (buf.Len() > 0) {
    base::Result<std::string_view> k = buf.ReadBytes();
    if (!k.ok()) return k.error();
    keys.emplace_back(*k);
  }
  return std::make_tuple(EncryptionAlgorithm(static_cast<int32_t>(*algo)), std::move(keys));
}

std::string EncodeWireCiphertext(const bcrypter::WireCiphertext& wc) {
  EncodingBuffer buf;
  buf.WriteString(wc.PatternId);
  for (const auto& [k, v] : wc.Bytes) {
    buf.WriteString(k);
    buf.WriteBytes(v);
  }
  return std::string(buf.Bytes());
}

base::Result<bcrypter::WireCiphertext> DecodeWireCiphertext(std::string_view data) {
  EncodingBuffer buf(data);
  bcrypter::WireCiphertext wc;
  base::Result<std::string> id = buf.ReadString();
  if (!id.ok()) return id.error();
  wc.PatternId = std::move(*id);
  // Entries are read as whole pairs: a key with nothing after it fails in ReadBytes.
  while (buf.Len() > 0) {
    base::Result<std::string> k = buf.ReadString();
    if (!k.ok()) return k.error();
    base::Result<std::string_view> v = buf.ReadBytes();
    if (!v.ok()) return v.error();
    wc.Bytes[std::move(*k)] = ::y42::ydl::Bytes(*v);
  }
  return wc;
}

namespace {
constexpr std::string_view kBase32Hex = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
}  // namespace

std::string Base32HexEncode(std::string_view data) {
  std::string out;
  // Each group of five bytes, even a partial one, becomes eight characters: 16 bytes reserve (16 +
  // 4) / 5 * 8 = 32.
  out.reserve((data.size() + 4) / 5 * 8);
  for (size_t i = 0; i < data.size(); i += 5) {
    size_t n = std::min<size_t>(5, data.size() - i);
    uint64_t block = 0;
    for (size_t j = 0; j < 5; ++j) {
      // Absent bytes count as zero, which keeps the bytes of a short group at the top of the 40
      // bits.
      block = block << 8 | (j < n ? static_cast<uint8_t>(data[i + j]) : 0);
    }
    // 1..5 bytes make 2, 4, 5, 7 or 8 characters.
    static constexpr size_t kChars[] = {0, 2, 4, 5, 7, 8};
    for (size_t c = 0; c < 8; ++c) {
      // Characters are cut from the top five bits down. The single byte 0x66 gives 01100, or 12,
      // "C", then 110 filled up to 11000, or 24, "O", then six "=".
      out.push_back(c < kChars[n] ? kBase32Hex[(block >> (35 - 5 * c)) & 0x1f] : '=');
    }
  }
  return out;
}

base::Result<std::string> Base32HexDecode(std::string_view text) {
  if (text.size() % 8 != 0) return base::Errorf("illegal base32 data: length %d", text.size());
  std::string out;
  out.reserve(text.size() / 8 * 5);
  for (size_t i = 0; i < text.size(); i += 8) {
    std::string_view q = text.substr(i, 8);
    size_t chars = q.find('=');
    if (chars == std::string_view::npos) chars = 8;
    // Indexed by the number of characters before the first "=". -1 marks the counts the encoder
    // doesn't produce for a group: 0, 1, 3 and 6.
    static constexpr int kBytes[] = {-1, -1, 1, -1, 2, 3, -1, 4, 5};
    bool last = i + 8 == text.size();
    // A short group must be the last one, and after its first "=" nothing but "=" may follow.
    if (kBytes[chars] < 0 || (chars < 8 && !last) ||
        q.substr(chars).find_first_not_of('=') != std::string_view::npos) {
      return base::Errorf("illegal base32 data at input byte %d", i + chars);
    }
    uint64_t block = 0;
    for (size_t c = 0; c < 8; ++c) {
      uint64_t v = 0;
      if (c < chars) {
        size_t p = kBase32Hex.find(q[c]);
        if (p == std::string_view::npos) {
          return base::Errorf("illegal base32 data at input byte %d", i + c);
        }
        v = p;
      }
      block = block << 5 | v;
    }
    // The first byte sits at bits 32 to 39. "CPNG====" has the values 12, 25, 23 and 16 at the top
    // of the block, which give 0x66 and 0x6f.
    for (int b = 0; b < kBytes[chars]; ++b) out.push_back(static_cast<char>(block >> (32 - 8 * b)));
  }
  return out;
}

}  // namespace x::ref::lib::discovery
