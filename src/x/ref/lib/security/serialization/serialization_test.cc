#include "x/ref/lib/security/serialization/serialization.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/child_testutil.h"
#include "base/hex.h"
#include "y42/security/keys.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/decoder.h"
#include "y42/yom/encoder.h"

namespace x::ref::lib::security::serialization {
namespace {

namespace ysec = ::y42::security;
namespace yom = ::y42::yom;
using ::y42::yerror::IDOf;

// A sink that keeps what it was given and whether it was closed.
class MemWriter final : public WriteCloser {
 public:
  base::Error Write(std::string_view b) override {
    data.append(b);
    return base::Error();
  }
  base::Error Close() override {
    closed++;
    return base::Error();
  }
  void Discard() override { discarded++; }
  std::string data;
  int closed = 0;
  int discarded = 0;
};

// A sink whose next write fails once, taking nothing, after Arm.
class FlakyWriter final : public WriteCloser {
 public:
  void Arm() { armed_ = true; }
  base::Error Write(std::string_view b) override {
    if (armed_) {
      armed_ = false;
      return base::NewError("write failed once");
    }
    data.append(b);
    return base::Error();
  }
  base::Error Close() override { return base::Error(); }
  std::string data;

 private:
  bool armed_ = false;
};

// A source that gives one byte per read, so that a decoder over it holds
// nothing beyond what it has asked for.
class ByteAtATime final : public yom::ByteSource {
 public:
  explicit ByteAtATime(std::string data) : data_(std::move(data)) {}
  yom::ReadResult Read(std::span<uint8_t> window) override {
    if (pos_ >= data_.size()) return {0, base::EndOfStream()};
    if (window.empty()) return {};
    window[0] = static_cast<uint8_t>(data_[pos_++]);
    return {1, base::Error()};
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

class KeySigner final : public Signer {
 public:
  KeySigner() : s_(ysec::NewInMemoryECDSASigner(*ysec::GenerateECDSAKey(ysec::Curve::P256))) {}
  ysec::PublicKeyPtr PublicKey() const override { return s_->PublicKey(); }
  base::Result<ysec::Signature> Sign(std::string_view m) const override {
    return s_->Sign(ysec::signPurpose, m);
  }

 private:
  std::shared_ptr<ysec::Signer> s_;
};

std::string RandomBytes(size_t n) {
  std::string s(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
  return s;
}

struct Written {
  std::string data;
  std::string sig;
};

class SerializationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Init(); }

  // Writes the pieces in order, as separate writes.
  Written Write(const std::vector<std::string>& pieces, const Options* opts = nullptr) {
    auto data = std::make_shared<MemWriter>();
    auto sig = std::make_shared<MemWriter>();
    auto w = NewSigningWriteCloser(data, sig, signer_, opts);
    EXPECT_TRUE(w.ok()) << w.error().ToString();
    for (const std::string& p : pieces) EXPECT_FALSE((*w)->Write(p));
    EXPECT_FALSE((*w)->Close());
    EXPECT_EQ(data->closed, 1);
    EXPECT_EQ(sig->closed, 1);
    return {data->data, sig->data};
  }

  base::Result<std::unique_ptr<yom::ByteSource>> Reader(const Written& w,
                                                        ysec::PublicKeyPtr key = nullptr) {
    return NewVerifyingReader(std::make_shared<yom::StringSource>(w.data),
                              std::make_shared<yom::StringSource>(w.sig),
                              key ? key : signer_->PublicKey());
  }

  // Reads everything with a window of n bytes; err is the first error that
  // is not the end of the data.
  static std::string ReadAll(yom::ByteSource& r, size_t n, base::Error* err) {
    std::string out;
    std::vector<uint8_t> buf(n);
    for (;;) {
      yom::ReadResult res = r.Read(buf);
      out.append(reinterpret_cast<const char*>(buf.data()), res.n);
      if (res.err == base::EndOfStream()) return out;
      if (res.err) {
        *err = res.err;
        return out;
      }
    }
  }

  std::shared_ptr<KeySigner> signer_ = std::make_shared<KeySigner>();
};

struct SigValues {
  SignedHeader header;
  std::vector<SignedData> values;  // hashes, then the signature
};

SigValues Decode(const std::string& sig) {
  SigValues out;
  auto dec = yom::NewDecoder(std::make_shared<yom::StringSource>(sig));
  EXPECT_FALSE(dec->Decode(&out.header));
  for (;;) {
    SignedData d;
    base::Error err = dec->Decode(&d);
    if (err == base::EndOfStream()) break;
    EXPECT_FALSE(err) << err.ToString();
    if (err) break;
    out.values.push_back(d);
  }
  return out;
}

std::string Encode(const SignedHeader& h, const std::vector<SignedData>& values) {
  auto sink = std::make_shared<yom::StringSink>();
  auto enc = yom::NewEncoder(sink);
  EXPECT_FALSE(enc->Encode(h));
  for (const SignedData& v : values) EXPECT_FALSE(enc->Encode(v));
  return sink->data();
}

std::vector<HashCode> Hashes(const SigValues& v) {
  std::vector<HashCode> out;
  for (const SignedData& d : v.values) {
    if (const auto* h = d.Get<SignedDataHash>()) out.push_back(h->Value);
  }
  return out;
}

TEST_F(SerializationTest, ChunkingAndRoundTrip) {
  const std::string big = RandomBytes((1 << 20) + 1);
  Options four{4};
  struct Case {
    std::string name;
    size_t size;
    const Options* opts;
    int64_t wantChunk;
    size_t wantHashes;
  } cases[] = {
      {"empty", 0, nullptr, 1 << 20, 0},
      {"one byte", 1, nullptr, 1 << 20, 1},
      {"exactly 1 MiB", 1 << 20, nullptr, 1 << 20, 1},
      {"1 MiB and a byte", (1 << 20) + 1, nullptr, 1 << 20, 2},
      {"10 bytes in chunks of 4", 10, &four, 4, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data = big.substr(0, c.size);
    Written w = Write({data}, c.opts);
    EXPECT_EQ(w.data, data);
    SigValues v = Decode(w.sig);
    EXPECT_EQ(v.header.ChunkSizeBytes, c.wantChunk);
    ASSERT_EQ(v.values.size(), c.wantHashes + 1);
    EXPECT_NE(v.values.back().Get<SignedDataSignature>(), nullptr);
    std::vector<HashCode> hashes = Hashes(v);
    for (size_t i = 0; i < hashes.size(); i++) {
      size_t off = i * static_cast<size_t>(c.wantChunk);
      std::string piece = data.substr(off, static_cast<size_t>(c.wantChunk));
      std::string want(32, '\0');
      unsigned int n = 0;
      EVP_Digest(piece.data(), piece.size(), reinterpret_cast<unsigned char*>(want.data()), &n,
                 EVP_sha256(), nullptr);
      EXPECT_EQ(std::string(hashes[i].begin(), hashes[i].end()), want) << "chunk " << i;
    }
    auto r = Reader(w);
    ASSERT_TRUE(r.ok()) << r.error().ToString();
    base::Error err;
    EXPECT_EQ(ReadAll(**r, 10, &err), data);
    EXPECT_FALSE(err) << err.ToString();
  }
}

TEST_F(SerializationTest, HowWritesAreSplitChangesNothingButTheSignature) {
  std::string a = RandomBytes(3), b = RandomBytes(1 << 20);
  Written split = Write({a, b});
  Written whole = Write({a + b});
  EXPECT_EQ(split.data, whole.data);
  SigValues s = Decode(split.sig), w = Decode(whole.sig);
  EXPECT_EQ(s.header, w.header);
  EXPECT_EQ(Hashes(s), Hashes(w));
  EXPECT_EQ(Hashes(s).size(), 2u);
}

// The digests of the 1 MiB pieces agree with the sha256sum tool's.
TEST_F(SerializationTest, ChunkDigestsMatchSha256sum) {
  std::string data = RandomBytes(5 * (1 << 19) + 17);  // 2.5 MiB and a bit: three chunks
  Written w = Write({data});
  std::string dir = ::testing::TempDir();
  std::string path = dir + "/chunks_" + std::to_string(getpid());
  std::vector<HashCode> hashes = Hashes(Decode(w.sig));
  ASSERT_EQ(hashes.size(), 3u);
  for (size_t i = 0; i < hashes.size(); i++) {
    std::string piece = data.substr(i << 20, 1 << 20);
    std::ofstream(path, std::ios::binary) << piece;
    std::string line = base::testing::RunChild("/usr/bin/sha256sum", {path}).output;
    ASSERT_GE(line.size(), 64u);
    EXPECT_EQ(line.substr(0, 64), base::HexEncode(std::string(hashes[i].begin(), hashes[i].end())))
        << "chunk " << i;
  }
  std::remove(path.c_str());
}

TEST_F(SerializationTest, ReadsAcrossChunksInSmallWindows) {
  Options four{4};
  std::string data = RandomBytes(37);
  Written w = Write({data.substr(0, 5), data.substr(5)}, &four);
  for (size_t window : {1u, 3u, 4u, 10u, 64u}) {
    auto r = Reader(w);
    ASSERT_TRUE(r.ok());
    base::Error err;
    EXPECT_EQ(ReadAll(**r, window, &err), data) << "window " << window;
    EXPECT_FALSE(err);
  }
}

// Every kind of damage to either file is refused, at the point the design
// promises: signature-stream damage before any data is read, data damage at
// the chunk that holds it.
TEST_F(SerializationTest, TamperMatrix) {
  Options four{4};
  const std::string data = RandomBytes(14);  // chunks of 4, 4, 4, 2
  const Written good = Write({data}, &four);
  const SigValues v = Decode(good.sig);
  ASSERT_EQ(v.values.size(), 5u);
  std::vector<SignedData> swapped = v.values;
  std::swap(swapped[0], swapped[1]);
  std::vector<SignedData> unsigned_(v.values.begin(), v.values.end() - 1);
  SignedHeader otherHeader{8};
  std::vector<SignedData> twoSigs = v.values;
  twoSigs.push_back(v.values.back());

  struct Case {
    std::string name;
    std::string data, sig;
    const ::y42::yerror::ErrorDefBase* atCreate;  // null: the reader is made
    const ::y42::yerror::ErrorDefBase* atRead;    // null: all delivered
    size_t delivered;                             // bytes read before the error
  };
  std::string changed = data;
  changed[9] ^= 1;
  std::vector<Case> cases = {
      {"intact", data, good.sig, nullptr, nullptr, 14},
      {"changed data byte", changed, good.sig, nullptr, &errModifiedSinceWritten, 8},
      {"data cut in the last chunk", data.substr(0, 13), good.sig, nullptr,
       &errModifiedSinceWritten, 12},
      {"data cut at a chunk boundary", data.substr(0, 8), good.sig, nullptr,
       &errModifiedSinceWritten, 8},
      {"empty data", "", good.sig, nullptr, &errModifiedSinceWritten, 0},
      {"bytes appended to data", data + "junk", good.sig, nullptr, &errModifiedSinceWritten, 12},
      {"swapped hashes", data, Encode(v.header, swapped), &errCantVerifySig, nullptr, 0},
      {"changed header", data, Encode(otherHeader, v.values), &errCantVerifySig, nullptr, 0},
      {"missing signature", data, Encode(v.header, unsigned_), &errCantVerifySig, nullptr, 0},
      {"header only", data, Encode(v.header, {}), &errCantVerifySig, nullptr, 0},
      {"empty signature stream", data, "", &errCantDecodeHeader, nullptr, 0},
      {"value after the signature", data, Encode(v.header, twoSigs), &errUnexpectedDataAfterSig,
       nullptr, 0},
      {"bytes after the signature", data, good.sig + "x", &errUnexpectedDataAfterSig, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Reader({c.data, c.sig});
    if (c.atCreate) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(IDOf(r.error()), c.atCreate->ID) << r.error().ToString();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().ToString();
    base::Error err;
    std::string got = ReadAll(**r, 3, &err);
    EXPECT_EQ(got, data.substr(0, c.delivered));
    if (c.atRead) {
      EXPECT_EQ(IDOf(err), c.atRead->ID) << err.ToString();
    } else {
      EXPECT_FALSE(err) << err.ToString();
    }
  }

  // Bytes appended to data that ends on a chunk boundary: every signed byte
  // is delivered, then the extra byte is refused.
  {
    const Written even = Write({data.substr(0, 12)}, &four);
    auto r = Reader({even.data + "j", even.sig});
    ASSERT_TRUE(r.ok());
    base::Error err;
    EXPECT_EQ(ReadAll(**r, 5, &err), data.substr(0, 12));
    EXPECT_EQ(IDOf(err), errModifiedSinceWritten.ID);
  }

  // A signature stream cut inside any of its values is refused.
  for (size_t cutAt = 1; cutAt < good.sig.size(); cutAt++) {
    EXPECT_FALSE(Reader({data, good.sig.substr(0, cutAt)}).ok()) << "cut at " << cutAt;
  }

  // Another key: refused before any data is read.
  KeySigner other;
  auto wrongKey = Reader(good, other.PublicKey());
  ASSERT_FALSE(wrongKey.ok());
  EXPECT_EQ(IDOf(wrongKey.error()), errCantVerifySig.ID);

  // A value of another type after the header.
  auto sink = std::make_shared<yom::StringSink>();
  auto enc = yom::NewEncoder(sink);
  ASSERT_FALSE(enc->Encode(v.header));
  ASSERT_FALSE(enc->Encode(std::string("not a hash")));
  auto badType = Reader({data, sink->data()});
  ASSERT_FALSE(badType.ok());
  EXPECT_EQ(IDOf(badType.error()), errBadTypeFromSigReader.ID);
  EXPECT_NE(badType.error().ToString().find("string"), std::string::npos)
      << badType.error().ToString();
}

// Nothing may follow the signature: whatever single byte is appended to a
// signature stream, the reader refuses it, whether the decoder had the byte
// buffered with the signature or it was still in the source.
TEST_F(SerializationTest, EveryByteAppendedToTheSignatureIsRefused) {
  Options four{4};
  const std::string data = RandomBytes(10);
  const Written good = Write({data}, &four);
  using Source = std::shared_ptr<yom::ByteSource> (*)(std::string);
  const std::pair<const char*, Source> sources[] = {
      {"whole",
       [](std::string s) -> std::shared_ptr<yom::ByteSource> {
         return std::make_shared<yom::StringSource>(std::move(s));
       }},
      {"byte at a time",
       [](std::string s) -> std::shared_ptr<yom::ByteSource> {
         return std::make_shared<ByteAtATime>(std::move(s));
       }},
  };
  for (const auto& [name, source] : sources) {
    SCOPED_TRACE(name);
    auto r = NewVerifyingReader(source(good.data), source(good.sig), signer_->PublicKey());
    ASSERT_TRUE(r.ok()) << r.error().ToString();
    base::Error err;
    EXPECT_EQ(ReadAll(**r, 7, &err), data);
    EXPECT_FALSE(err) << err.ToString();
    std::vector<int> accepted;
    for (int b = 0; b < 256; b++) {
      auto bad = NewVerifyingReader(source(good.data), source(good.sig + static_cast<char>(b)),
                                    signer_->PublicKey());
      if (bad.ok()) {
        accepted.push_back(b);
      } else {
        EXPECT_EQ(IDOf(bad.error()), errUnexpectedDataAfterSig.ID)
            << "byte " << b << ": " << bad.error().ToString();
      }
    }
    EXPECT_TRUE(accepted.empty()) << accepted.size() << " bytes accepted, the first "
                                  << accepted.front();
    // Nor may a whole type message follow it (one defining type 60 as a list
    // of any), though no value comes after it.
    auto typeMsg = NewVerifyingReader(
        source(good.data), source(good.sig + "\x77\x04\x03\x01\x0F\xE1"), signer_->PublicKey());
    ASSERT_FALSE(typeMsg.ok());
    EXPECT_EQ(IDOf(typeMsg.error()), errUnexpectedDataAfterSig.ID) << typeMsg.error().ToString();
  }
}

// A write whose chunk a stream refuses once loses nothing: when the data
// stream refused it, the writer is as before that write, so a retry or a
// Close sees the same data; when only the signature stream refused the
// digest, the chunk (already in the data stream) is kept and its digest sent
// with the next write or Close. Either way the pair verifies.
TEST_F(SerializationTest, AFailedWriteLeavesTheWriterUnchanged) {
  Options four{4};
  struct Case {
    std::string name;
    bool dataFails;                   // else the signature stream fails
    std::vector<std::string> before;  // accepted before the failure
    std::string failing;              // the write that fails
    bool retry;                       // the same write again, then Close
    std::string want;                 // the data that reads back
  } cases[] = {
      {"data refuses a filled chunk, Close", true, {"wxyz", "ab"}, "cdefgh", false, "wxyzab"},
      {"data refuses a filled chunk, retry", true, {"wxyz", "ab"}, "cdefgh", true, "wxyzabcdefgh"},
      {"data refuses a whole chunk, Close", true, {"wxyz"}, "efghij", false, "wxyz"},
      {"data refuses a whole chunk, retry", true, {"wxyz"}, "efghij", true, "wxyzefghij"},
      {"signature refuses a filled chunk's digest",
       false,
       {"wxyz", "ab"},
       "cdefgh",
       false,
       "wxyzabcd"},
      {"signature refuses a whole chunk's digest", false, {"wxyz"}, "efghij", false, "wxyzefgh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = std::make_shared<FlakyWriter>();
    auto sig = std::make_shared<FlakyWriter>();
    auto w = NewSigningWriteCloser(data, sig, signer_, &four);
    ASSERT_TRUE(w.ok()) << w.error().ToString();
    for (const std::string& p : c.before) ASSERT_FALSE((*w)->Write(p));
    (c.dataFails ? data : sig)->Arm();
    EXPECT_TRUE((*w)->Write(c.failing));
    if (c.retry) {
      EXPECT_FALSE((*w)->Write(c.failing));
    }
    base::Error closeErr = (*w)->Close();
    ASSERT_FALSE(closeErr) << closeErr.ToString();
    auto r = Reader({data->data, sig->data});
    ASSERT_TRUE(r.ok()) << r.error().ToString();
    base::Error err;
    EXPECT_EQ(ReadAll(**r, 5, &err), c.want);
    EXPECT_FALSE(err) << err.ToString();
  }
}

TEST_F(SerializationTest, AbsentArgumentsAndBadOptions) {
  auto data = std::make_shared<MemWriter>();
  auto w = NewSigningWriteCloser(data, nullptr, signer_, nullptr);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(IDOf(w.error()), errCantBeNilSigner.ID);
  EXPECT_NE(w.error().ToString().find("signature:<nil>"), std::string::npos)
      << w.error().ToString();
  auto r =
      NewVerifyingReader(std::make_shared<yom::StringSource>(""), nullptr, signer_->PublicKey());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(IDOf(r.error()), errCantBeNilVerifier.ID);
  Options zero{0};
  EXPECT_FALSE(NewSigningWriteCloser(data, std::make_shared<MemWriter>(), signer_, &zero).ok());
}

class FailingSigner final : public Signer {
 public:
  explicit FailingSigner(ysec::PublicKeyPtr k) : k_(std::move(k)) {}
  ysec::PublicKeyPtr PublicKey() const override { return k_; }
  base::Result<ysec::Signature> Sign(std::string_view) const override {
    return base::NewError("no signing today");
  }

 private:
  ysec::PublicKeyPtr k_;
};

// A writer that cannot sign discards both streams rather than leaving an
// unsigned pair behind.
TEST_F(SerializationTest, FailedSignatureDiscardsBothStreams) {
  auto data = std::make_shared<MemWriter>();
  auto sig = std::make_shared<MemWriter>();
  auto w = NewSigningWriteCloser(data, sig, std::make_shared<FailingSigner>(signer_->PublicKey()),
                                 nullptr);
  ASSERT_TRUE(w.ok());
  ASSERT_FALSE((*w)->Write("abc"));
  base::Error err = (*w)->Close();
  EXPECT_EQ(IDOf(err), errCantSign.ID) << err.ToString();
  EXPECT_NE(err.ToString().find("no signing today"), std::string::npos);
  EXPECT_EQ(data->discarded, 1);
  EXPECT_EQ(sig->discarded, 1);
  EXPECT_EQ(data->closed + sig->closed, 0);
}

}  // namespace
}  // namespace x::ref::lib::security::serialization
