#include "x/ref/lib/security/serialization/serialization.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "y42/security/init.h"
#include "y42/ydl/native.h"
#include "y42/ydl/record_impl.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/decoder.h"
#include "y42/yom/encoder.h"
#include "y42/yom/raw_bytes.h"

namespace x::ref::lib::security::serialization {

namespace ysec = ::y42::security;
namespace yom = ::y42::yom;
namespace yerror = ::y42::yerror;

YDL_DEFINE_RECORD(SignedHeader);
YDL_DEFINE_NAMED(HashCode);
YDL_DEFINE_UNION(SignedData);

constexpr yerror::Package kPkg{"yx/x/ref/lib/security/serialization"};
const yerror::ErrorDef<std::string, std::string, std::string> errCantBeNilSigner{
    kPkg, "errCantBeNilSigner", yerror::NoRetry,
    "{1:}{2:} data:{3} signature:{4} signer:{5} cannot be nil{:_}"};
const yerror::ErrorDef<base::Error> errCantSign{kPkg, "errCantSign", yerror::NoRetry,
                                                "{1:}{2:} signing failed{:_}"};
const yerror::ErrorDef<std::string, std::string, std::string> errCantBeNilVerifier{
    kPkg, "errCantBeNilVerifier", yerror::NoRetry,
    "{1:}{2:} data:{3} signature:{4} key:{5} cannot be nil{:_}"};
const yerror::ErrorDef<> errModifiedSinceWritten{
    kPkg, "errModifiedSinceWritten", yerror::NoRetry,
    "{1:}{2:} data has been modified since being written{:_}"};
const yerror::ErrorDef<base::Error> errCantDecodeHeader{
    kPkg, "errCantDecodeHeader", yerror::NoRetry, "{1:}{2:} failed to decode header{:_}"};
const yerror::ErrorDef<> errCantVerifySig{kPkg, "errCantVerifySig", yerror::NoRetry,
                                          "{1:}{2:} signature verification failed{:_}"};
const yerror::ErrorDef<std::string> errBadTypeFromSigReader{
    kPkg, "errBadTypeFromSigReader", yerror::NoRetry,
    "{1:}{2:} invalid data of type: {3} read from signature Reader{:_}"};
const yerror::ErrorDef<> errUnexpectedDataAfterSig{
    kPkg, "errUnexpectedDataAfterSig", yerror::NoRetry,
    "{1:}{2:} unexpected data found after signature{:_}"};

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    ysec::Init();
    yerror::RegisterAll({&errCantBeNilSigner, &errCantSign, &errCantBeNilVerifier,
                         &errModifiedSinceWritten, &errCantDecodeHeader, &errCantVerifySig,
                         &errBadTypeFromSigReader, &errUnexpectedDataAfterSig});
    ::y42::ydl::Register<SignedHeader>();
    ::y42::ydl::Register<HashCode>();
    ::y42::ydl::Register<SignedData>();
  });
}

namespace {

// How an absent or present argument shows in the nil errors.
const char* Presence(bool present) { return present ? "<set>" : "<nil>"; }

HashCode Sha256(std::string_view data) {
  HashCode out;
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

// A running SHA-256 over the chunk size and the chunk digests.
class RunningHash {
 public:
  explicit RunningHash(int64_t chunkSize) {
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
    uint8_t le[8];
    auto u = static_cast<uint64_t>(chunkSize);
    for (int i = 0; i < 8; i++) le[i] = static_cast<uint8_t>(u >> (8 * i));
    EVP_DigestUpdate(ctx_.get(), le, sizeof(le));
  }
  RunningHash(const RunningHash&) = delete;
  RunningHash& operator=(const RunningHash&) = delete;

  void Update(const HashCode& h) { EVP_DigestUpdate(ctx_.get(), h.data(), h.size()); }
  std::string Sum() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), out, &n);
    return std::string(reinterpret_cast<char*>(out), n);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

class signingWriter final : public WriteCloser {
 public:
  signingWriter(std::shared_ptr<WriteCloser> data, std::shared_ptr<WriteCloser> signature,
                std::shared_ptr<const Signer> signer, int64_t chunkSize)
      : data_(std::move(data)),
        signature_(std::move(signature)),
        signer_(std::move(signer)),
        chunkSizeBytes_(chunkSize),
        signatureHash_(chunkSize),
        sigEnc_(yom::NewEncoder(signature_)) {}

  base::Error commitHeader() {
    SignedHeader h;
    h.ChunkSizeBytes = chunkSizeBytes_;
    return sigEnc_->Encode(h);
  }

  // A failed Write leaves the writer as it was before the chunk whose commit
  // failed: when the data stream refused the chunk, none of this call's bytes
  // in it are taken, so a retry or Close sees the same data as before. A
  // chunk that reached the data stream stays committed; only its digest, if
  // the signature stream refused it, is sent by the next Write or Close.
  base::Error Write(std::string_view p) override {
    if (finished_) return base::NewError("serialization: write after close");
    if (base::Error err = sendPendingHash()) return err;
    const auto chunk = static_cast<size_t>(chunkSizeBytes_);
    while (!p.empty()) {
      if (curChunk_.empty() && p.size() >= chunk) {
        // A whole chunk straight from the caller's bytes: no copy.
        if (base::Error err = commit(p.substr(0, chunk), nullptr)) return err;
        p.remove_prefix(chunk);
        continue;
      }
      const size_t had = curChunk_.size();
      const size_t take = std::min(p.size(), chunk - had);
      curChunk_.append(p.substr(0, take));
      if (curChunk_.size() == chunk) {
        bool sent = false;
        base::Error err = commit(curChunk_, &sent);
        if (!sent) {
          curChunk_.resize(had);
          return err;
        }
        curChunk_.clear();
        if (err) return err;
      }
      p.remove_prefix(take);
    }
    return base::Error();
  }

  base::Error Close() override {
    if (finished_) return base::NewError("serialization: writer already closed");
    base::Error err = sendPendingHash();
    if (!err && !curChunk_.empty()) {
      err = commit(curChunk_, nullptr);
      curChunk_.clear();
    }
    if (!err) {
      base::Result<ysec::Signature> sig = signer_->Sign(signatureHash_.Sum());
      if (!sig.ok()) {
        err = yerror::New(errCantSign, nullptr, sig.error());
      } else {
        err = sigEnc_->Encode(SignedData(SignedDataSignature{std::move(*sig)}));
      }
    }
    if (err) {
      // An unsigned or partial pair must never replace what was there.
      Discard();
      return err;
    }
    finished_ = true;
    base::Error dataErr = data_->Close();
    base::Error sigErr = signature_->Close();
    return dataErr ? dataErr : sigErr;
  }

  void Discard() override {
    if (finished_) return;
    finished_ = true;
    data_->Discard();
    signature_->Discard();
  }

 private:
  // Commits a chunk: its bytes to the data stream, then its digest into the
  // running hash and onto the signature stream. Nothing is done when the data
  // stream refuses the bytes; once they are out (*sent), the chunk is
  // committed, and a digest the signature stream refuses waits in
  // pendingHash_.
  base::Error commit(std::string_view chunk, bool* sent) {
    HashCode digest = Sha256(chunk);
    if (base::Error err = data_->Write(chunk)) return err;
    if (sent != nullptr) *sent = true;
    signatureHash_.Update(digest);
    pendingHash_ = digest;
    return sendPendingHash();
  }

  base::Error sendPendingHash() {
    if (!pendingHash_) return base::Error();
    if (base::Error err = sigEnc_->Encode(SignedData(SignedDataHash{*pendingHash_}))) return err;
    pendingHash_.reset();
    return base::Error();
  }

  const std::shared_ptr<WriteCloser> data_;
  const std::shared_ptr<WriteCloser> signature_;
  const std::shared_ptr<const Signer> signer_;
  const int64_t chunkSizeBytes_;
  std::string curChunk_;
  RunningHash signatureHash_;
  std::unique_ptr<yom::Encoder> sigEnc_;
  // The digest of a committed chunk not yet on the signature stream.
  std::optional<HashCode> pendingHash_;
  bool finished_ = false;
};

class verifyingReader final : public yom::ByteSource {
 public:
  verifyingReader(std::shared_ptr<yom::ByteSource> data, int64_t chunkSize, std::string hashes)
      : data_(std::move(data)), chunkSizeBytes_(chunkSize), hashes_(std::move(hashes)) {}

  yom::ReadResult Read(std::span<uint8_t> p) override {
    size_t n = 0;
    while (n < p.size()) {
      if (base::Error err = fill()) return {n, err};
      size_t avail = len_ - pos_;
      if (avail == 0) return {n, base::EndOfStream()};
      size_t take = std::min(avail, p.size() - n);
      std::memcpy(p.data() + n, chunk_.data() + pos_, take);
      pos_ += take;
      n += take;
    }
    return {n, base::Error()};
  }

 private:
  base::Error fill() {
    if (pos_ < len_) return base::Error();
    if (hashPos_ + 32 > hashes_.size()) return checkEnd();
    std::string_view want(hashes_.data() + hashPos_, 32);
    hashPos_ += 32;
    len_ = 0;
    pos_ = 0;
    // The buffer grows as bytes arrive, never sized from the header alone,
    // and is reused from chunk to chunk.
    const auto chunk = static_cast<uint64_t>(std::max<int64_t>(chunkSizeBytes_, 0));
    while (len_ < chunk) {
      size_t step = static_cast<size_t>(std::min<uint64_t>(chunk - len_, 1 << 16));
      if (chunk_.size() < len_ + step) chunk_.resize(len_ + step);
      yom::ReadResult r = data_->Read(std::span<uint8_t>(chunk_.data() + len_, step));
      len_ += r.n;
      if (r.err == base::EndOfStream()) break;
      if (r.err) return r.err;
      if (r.n == 0) break;  // a source that gives nothing and no error: treat as ended
    }
    HashCode got = Sha256(std::string_view(reinterpret_cast<const char*>(chunk_.data()), len_));
    if (std::memcmp(got.data(), want.data(), 32) != 0) {
      len_ = 0;
      return yerror::New(errModifiedSinceWritten, nullptr);
    }
    return base::Error();
  }

  // After the last signed chunk the data must end: bytes appended to it are
  // refused however the data length falls on the chunk size.
  base::Error checkEnd() {
    if (endChecked_) return base::Error();
    uint8_t b;
    yom::ReadResult r = data_->Read(std::span<uint8_t>(&b, 1));
    if (r.n > 0) return yerror::New(errModifiedSinceWritten, nullptr);
    if (r.err && r.err != base::EndOfStream()) return r.err;
    endChecked_ = true;
    return base::Error();
  }

  const std::shared_ptr<yom::ByteSource> data_;
  const int64_t chunkSizeBytes_;
  bool endChecked_ = false;
  std::vector<uint8_t> chunk_;  // the current chunk's verified bytes: [0, len_)
  size_t len_ = 0;
  size_t pos_ = 0;            // the next byte to deliver
  const std::string hashes_;  // 32 bytes per chunk
  size_t hashPos_ = 0;
};

}  // namespace

base::Result<std::unique_ptr<WriteCloser>> NewSigningWriteCloser(
    std::shared_ptr<WriteCloser> data, std::shared_ptr<WriteCloser> signature,
    std::shared_ptr<const Signer> signer, const Options* opts) {
  if (!data || !signature || !signer) {
    return yerror::New(errCantBeNilSigner, nullptr, Presence(data != nullptr),
                       Presence(signature != nullptr), Presence(signer != nullptr));
  }
  int64_t chunkSize = opts ? opts->ChunkSizeBytes : kDefaultChunkSizeBytes;
  if (chunkSize <= 0) {
    return base::NewError("serialization: chunk size must be positive, got " +
                          std::to_string(chunkSize));
  }
  auto w = std::make_unique<signingWriter>(std::move(data), std::move(signature), std::move(signer),
                                           chunkSize);
  if (base::Error err = w->commitHeader()) return err;
  return std::unique_ptr<WriteCloser>(std::move(w));
}

base::Result<std::unique_ptr<yom::ByteSource>> NewVerifyingReader(
    std::shared_ptr<yom::ByteSource> data, std::shared_ptr<yom::ByteSource> signature,
    ysec::PublicKeyPtr key) {
  if (!data || !signature || !key) {
    return yerror::New(errCantBeNilVerifier, nullptr, Presence(data != nullptr),
                       Presence(signature != nullptr), Presence(key != nullptr));
  }
  std::unique_ptr<yom::Decoder> dec = yom::NewDecoder(std::move(signature));
  SignedHeader header;
  if (base::Error err = dec->Decode(&header)) {
    return yerror::New(errCantDecodeHeader, nullptr, err);
  }
  RunningHash sum(header.ChunkSizeBytes);
  std::string hashes;
  const ::y42::ydl::Type* signedDataType = ::y42::ydl::TypeOf<SignedData>();
  bool signed_ = false;
  while (!signed_) {
    yom::RawBytes raw;
    base::Error err = dec->Decode(&raw);
    // A stream that ends before its signature is refused: accepting it would
    // trust data nobody signed.
    if (err == base::EndOfStream()) return yerror::New(errCantVerifySig, nullptr);
    if (err) return err;
    if (raw.Type != signedDataType) {
      const std::string& name = raw.Type ? raw.Type->Name() : std::string();
      return yerror::New(errBadTypeFromSigReader, nullptr,
                         name.empty() && raw.Type ? raw.Type->String() : name);
    }
    SignedData value;
    if (base::Error err2 = raw.ToValue(&value)) return err2;
    if (const auto* h = value.Get<SignedDataHash>()) {
      hashes.append(reinterpret_cast<const char*>(h->Value.data()), h->Value.size());
      sum.Update(h->Value);
    } else if (const auto* s = value.Get<SignedDataSignature>()) {
      if (!s->Value.Verify(*key, sum.Sum())) return yerror::New(errCantVerifySig, nullptr);
      signed_ = true;
    }
  }
  // Nothing follows the signature: one more byte of the stream, raw, whether
  // the decoder holds it buffered or not, must be the end of the stream.
  base::Result<uint8_t> extra = dec->ReadRawByte();
  if (extra.ok() || extra.error() != base::EndOfStream()) {
    return yerror::New(errUnexpectedDataAfterSig, nullptr);
  }
  return std::unique_ptr<yom::ByteSource>(
      std::make_unique<verifyingReader>(std::move(data), header.ChunkSizeBytes, std::move(hashes)));
}

}  // namespace x::ref::lib::security::serialization
