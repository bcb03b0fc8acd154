// Signed serialization: data written to one stream and, to another, a
// signature over it, so that any change to the data is found when it is read
// back.
//
//   auto w = serialization::NewSigningWriteCloser(data, sig, signer, nullptr);
//   if (!w.ok()) return w.error();
//   if (base::Error err = (*w)->Write(bytes)) { (*w)->Discard(); return err; }
//   if (base::Error err = (*w)->Close()) return err;      // signs, closes both
//   ...
//   auto r = serialization::NewVerifyingReader(dataSrc, sigSrc, signer->PublicKey());
//   if (!r.ok()) return r.error();        // the signature stream did not verify
//   (*r)->Read(window);                   // each chunk checked before delivery
//
// The data stream holds the bytes exactly as given. The signature stream is
// one YOM value stream: a SignedHeader with the chunk size, the SHA-256 digest
// of every chunk of the data (as SignedData's Hash), and last the signer's
// signature (SignedData's Signature) over
//   SHA-256(chunk size as 8 bytes little-endian ‖ digest 1 ‖ digest 2 ‖ ...).
// Chunks are ChunkSizeBytes long (1 MiB by default), the last one shorter.
//
// A failed Write loses nothing and repeats nothing: a chunk the data stream
// refused leaves the writer as it was before that write's bytes (a retry or
// Close sees the same data); a chunk already in the data stream stays
// committed, and a digest the signature stream refused is sent by the next
// Write or Close.
//
// A reader verifies the whole signature stream when it is made, before any
// data is read: a stream that ends without a signature, or that goes on
// after it by so much as a byte, is refused. Memory stays bounded: a writer holds one chunk, a
// reader one chunk and 32 bytes per chunk of data.
//
// A writer or reader belongs to one thread at a time.
#ifndef X_REF_LIB_SECURITY_SERIALIZATION_SERIALIZATION_H_
#define X_REF_LIB_SECURITY_SERIALIZATION_SERIALIZATION_H_

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "y42/security/keys.h"
#include "y42/security/types.h"
#include "y42/ydl/record.h"
#include "y42/yerror/yerror_fwd.h"
#include "y42/yom/byte_io.h"

namespace x::ref::lib::security::serialization {

// The first value of a signature stream.
struct SignedHeader {
  int64_t ChunkSizeBytes = 0;
  YDL_RECORD(SignedHeader, "yx/x/ref/lib/security/serialization.SignedHeader", ChunkSizeBytes)
};

// One SHA-256 digest.
class HashCode : public std::array<uint8_t, 32> {
 public:
  YDL_NAMED(HashCode, "yx/x/ref/lib/security/serialization.HashCode", std::array<uint8_t, 32>)
};

// The values after the header: a chunk digest, or the closing signature.
YDL_UNION(SignedData, "yx/x/ref/lib/security/serialization.SignedData",
          (Signature, ::y42::security::Signature), (Hash, HashCode));

// What signs the stream: a principal over the credentials' key, for one.
class Signer {
 public:
  virtual ~Signer() = default;
  virtual ::y42::security::PublicKeyPtr PublicKey() const = 0;
  virtual base::Result<::y42::security::Signature> Sign(std::string_view message) const = 0;
};

struct Options {
  int64_t ChunkSizeBytes = 0;
};

inline constexpr int64_t kDefaultChunkSizeBytes = 1 << 20;

// A byte sink that is finished by Close. Discard ends it without making
// what was written the stream's content: a file writer then leaves the file
// it would have replaced as it was. By default it closes.
class WriteCloser : public ::y42::yom::ByteSink {
 public:
  virtual base::Error Close() = 0;
  virtual void Discard() { (void)Close(); }
};

// A writer over data and signature (both closed by Close or Discard) signing
// with signer; opts absent means 1 MiB chunks, a chunk size below 1 is
// refused. On failure the streams are left open for the caller.
base::Result<std::unique_ptr<WriteCloser>> NewSigningWriteCloser(
    std::shared_ptr<WriteCloser> data, std::shared_ptr<WriteCloser> signature,
    std::shared_ptr<const Signer> signer, const Options* opts);

// A reader of the data, after the signature stream has verified against key.
// The reader closes nothing; it reports base::EndOfStream() after the last
// signed chunk (bytes after it are never read).
base::Result<std::unique_ptr<::y42::yom::ByteSource>> NewVerifyingReader(
    std::shared_ptr<::y42::yom::ByteSource> data, std::shared_ptr<::y42::yom::ByteSource> signature,
    ::y42::security::PublicKeyPtr key);

// "yx/x/ref/lib/security/serialization." and the name; all NoRetry.
extern const ::y42::yerror::ErrorDef<std::string, std::string, std::string>
    errCantBeNilSigner;                                         // data, signature, signer
extern const ::y42::yerror::ErrorDef<base::Error> errCantSign;  // the signer's error
extern const ::y42::yerror::ErrorDef<std::string, std::string, std::string>
    errCantBeNilVerifier;                                                   // data, signature, key
extern const ::y42::yerror::ErrorDef<> errModifiedSinceWritten;             //
extern const ::y42::yerror::ErrorDef<base::Error> errCantDecodeHeader;      // the decoder's error
extern const ::y42::yerror::ErrorDef<> errCantVerifySig;                    //
extern const ::y42::yerror::ErrorDef<std::string> errBadTypeFromSigReader;  // the value's type name
extern const ::y42::yerror::ErrorDef<> errUnexpectedDataAfterSig;           //

// Registers the errors and the schema types. Idempotent, thread-safe.
void Init();

}  // namespace x::ref::lib::security::serialization

#endif  // X_REF_LIB_SECURITY_SERIALIZATION_SERIALIZATION_H_
