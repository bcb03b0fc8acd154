// Compact byte encodings for transports with small fields (mDNS TXT
// strings, Bluetooth LE characteristics): varint-prefixed fields, packed
// address lists (raw DEFLATE when it saves a byte), packed encryption keys
// and the byte form of a wrapped key's ciphertext.
//
//   EncodingBuffer w;
//   w.WriteString("a");
//   EncodingBuffer r(w.Bytes());
//   base::Result<std::string> s = r.ReadString();
//
// Reading is bounded by the input: a length is checked against what remains
// before anything is taken.
#ifndef X_REF_LIB_DISCOVERY_ENCODING_H_
#define X_REF_LIB_DISCOVERY_ENCODING_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "x/ref/lib/discovery/types.h"
#include "x/ref/lib/security/bcrypter/wire.h"

namespace x::ref::lib::discovery {

// A byte buffer with a read position. Integer fields are unsigned LEB128
// varints of the 64-bit two's-complement value; bytes and string fields
// are a length field then the bytes. A buffer made over existing bytes
// reads them in place: the bytes must outlive the buffer and what its
// reads hand out as views.
class EncodingBuffer {
 public:
  // Empty, for writing.
  EncodingBuffer() = default;
  // Over data, for reading from its first byte.
  explicit EncodingBuffer(std::string_view data) : ext_(data), external_(true) {}

  void Write(std::string_view p);
  // Copies the next dst.size() bytes; when fewer remain, copies those and
  // fails with base::EndOfStream.
  base::Error Read(std::span<char> dst);
  void WriteInt(int64_t x);
  // Fails with base::EndOfStream when the data ends inside the field, with
  // an overflow error when the field is longer than 10 bytes or its tenth
  // byte is above 1.
  base::Result<int64_t> ReadInt();
  void WriteBytes(std::string_view p);
  // A view into the buffer; a length beyond what remains fails with
  // base::EndOfStream.
  base::Result<std::string_view> ReadBytes();
  void WriteString(std::string_view s) { WriteBytes(s); }
  // A copy; errors as ReadBytes.
  base::Result<std::string> ReadString();
  // The number of unread bytes.
  size_t Len() const { return view().size() - pos_; }
  // The unread bytes, as a view.
  std::string_view Bytes() const { return view().substr(pos_); }
  // Takes up to n unread bytes, as a view.
  std::string_view Next(size_t n);

 private:
  std::string_view view() const { return external_ ? ext_ : std::string_view(own_); }

  std::string own_;
  std::string_view ext_;
  bool external_ = false;
  size_t pos_ = 0;
};

// The varint field overflow.
inline const base::SingletonError errVarintOverflow{"binary: varint overflows a 64-bit integer"};

// Empty for no addresses; else the body (each address as a string field)
// deflated then 0x01 when that is shorter, or the body then 0x00.
std::string PackAddresses(const std::vector<std::string>& addrs);
// A list beyond what an advertiser sends (kMaxAddresses, kMaxAddressesLen).
inline const base::SingletonError errTooManyAddresses{"too many addresses"};
inline const base::SingletonError errAddressesTooLarge{"addresses too large"};

// No bytes give no addresses; an unknown flag gives no addresses and no
// error. A list of more than kMaxAddresses addresses or a body of more than
// kMaxAddressesLen bytes is refused, and its inflating stops there.
base::Result<std::vector<std::string>> UnpackAddresses(std::string_view data);
// The body alone, and its reader.
std::string packAddressesUncompressed(const std::vector<std::string>& addrs);
base::Result<std::vector<std::string>> unpackAddressesUncompressed(std::string_view body);

// The algorithm as an integer field, then each key as a bytes field.
std::string PackEncryptionKeys(EncryptionAlgorithm algo, const std::vector<EncryptionKey>& keys);
base::Result<std::tuple<EncryptionAlgorithm, std::vector<EncryptionKey>>> UnpackEncryptionKeys(
    std::string_view data);

// The pattern id as a string field, then each entry's key as a string field
// and its value as a bytes field.
std::string EncodeWireCiphertext(const security::bcrypter::WireCiphertext& wc);
base::Result<security::bcrypter::WireCiphertext> DecodeWireCiphertext(std::string_view data);

// Base32 with the extended-hex alphabet ("0123456789ABCDEFGHIJKLMNOPQRSTUV"),
// padded with "=" to a multiple of 8 characters.
std::string Base32HexEncode(std::string_view data);
// The padded text in upper case; anything else fails.
base::Result<std::string> Base32HexDecode(std::string_view text);

}  // namespace x::ref::lib::discovery

#endif  // X_REF_LIB_DISCOVERY_ENCODING_H_
