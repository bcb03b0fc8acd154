#include "x/ref/runtime/internal/flow/crypto/crypto.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "base/fatal.h"

namespace x::ref::runtime::internal::flow::crypto {

constexpr yerror::Package kPkg{"yx/x/ref/runtime/internal/flow/crypto"};
const yerror::ErrorDef<> errMessageTooShort{kPkg, "errMessageTooShort", yerror::NoRetry,
                                            "control cipher: message is too short"};
const yerror::ErrorDef<> errInvalidPublicKey{kPkg, "errInvalidPublicKey", yerror::NoRetry,
                                             "control cipher: invalid public key"};

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    yerror::Init();
    // Fails only when the system has no random source.
    if (sodium_init() < 0) base::Fatal("libsodium failed to start");
    yerror::RegisterAll({&errMessageTooShort, &errInvalidPublicKey});
  });
}

namespace {

static_assert(crypto_box_PUBLICKEYBYTES == 32 && crypto_box_SECRETKEYBYTES == 32);
static_assert(crypto_box_BEFORENMBYTES == 32 && crypto_box_NONCEBYTES == 24);
static_assert(crypto_box_MACBYTES == 16);

unsigned char* U(char* p) { return reinterpret_cast<unsigned char*>(p); }

// One direction's nonce sequence.
class Stream {
 public:
  // Byte 8 marks the direction of the side with the smaller key.
  void MarkSmallerSender() { nonce_[8] = 1; }
  const unsigned char* nonce() const { return nonce_.data(); }
  // Moves on to the next message.
  void Advance() {
    ++counter_;
    for (int i = 0; i < 8; ++i) nonce_[i] = static_cast<unsigned char>(counter_ >> (8 * i));
  }

 private:
  uint64_t counter_ = 0;  // messages already processed
  std::array<unsigned char, crypto_box_NONCEBYTES> nonce_{};
};

// libsodium seals and opens in place (it moves overlapping bytes itself), so
// the caller's buffer is the only one: nothing is allocated per message.
class Box final : public ControlCipher {
 public:
  explicit Box(const unsigned char (&shared)[crypto_box_BEFORENMBYTES]) {
    std::memcpy(sharedKey_, shared, sizeof sharedKey_);
  }
  ~Box() override { sodium_memzero(sharedKey_, sizeof sharedKey_); }
  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;

  void Setup(const BoxKey& myPublic, const BoxKey& theirPublic) {
    const bool mineSmaller = myPublic < theirPublic;
    (mineSmaller ? enc_ : dec_).MarkSmallerSender();
    const BoxKey& first = mineSmaller ? myPublic : theirPublic;
    const BoxKey& second = mineSmaller ? theirPublic : myPublic;
    std::copy(first.begin(), first.end(), channelBinding_.begin());
    std::copy(second.begin(), second.end(), channelBinding_.begin() + 32);
  }

  std::string_view ChannelBinding() const override {
    return {reinterpret_cast<const char*>(channelBinding_.data()), channelBinding_.size()};
  }

  size_t MACSize() const override { return crypto_box_MACBYTES; }

  base::Error Seal(std::span<char> buf) override {
    if (buf.size() < crypto_box_MACBYTES) return errMessageTooShort.New(nullptr);
    crypto_box_easy_afternm(U(buf.data()), U(buf.data()), buf.size() - crypto_box_MACBYTES,
                            enc_.nonce(), sharedKey_);
    enc_.Advance();
    return {};
  }

  bool Open(std::span<char> buf) override {
    if (buf.size() < crypto_box_MACBYTES) return false;
    // The authenticator is checked before anything is written.
    if (crypto_box_open_easy_afternm(U(buf.data()), U(buf.data()), buf.size(), dec_.nonce(),
                                     sharedKey_) != 0) {
      return false;
    }
    dec_.Advance();
    return true;
  }

  void Encrypt(std::span<char> buf) override { Xor(enc_, buf); }
  void Decrypt(std::span<char> buf) override { Xor(dec_, buf); }

 private:
  // XSalsa20 is HSalsa20 of the key and nonce bytes 0-15, then Salsa20 with
  // nonce bytes 16-23 from block 0.
  void Xor(Stream& s, std::span<char> buf) {
    crypto_stream_xsalsa20_xor(U(buf.data()), U(buf.data()), buf.size(), s.nonce(), sharedKey_);
    s.Advance();
  }

  unsigned char sharedKey_[crypto_box_BEFORENMBYTES];
  std::array<uint8_t, 64> channelBinding_{};
  Stream enc_, dec_;
};

}  // namespace

BoxKeyPair GenerateBoxKeyPair() {
  Init();
  BoxKeyPair kp;
  crypto_box_keypair(kp.Public.data(), kp.Private.data());
  return kp;
}

base::Result<std::shared_ptr<ControlCipher>> NewControlCipherRPC11(const BoxKey& myPublic,
                                                                   const BoxKey& myPrivate,
                                                                   const BoxKey& theirPublic) {
  Init();
  unsigned char shared[crypto_box_BEFORENMBYTES];
  // libsodium refuses a peer key whose shared point is all zeros.
  if (crypto_box_beforenm(shared, theirPublic.data(), myPrivate.data()) != 0) {
    return errInvalidPublicKey.New(nullptr);
  }
  auto box = std::make_shared<Box>(shared);
  sodium_memzero(shared, sizeof shared);
  box->Setup(myPublic, theirPublic);
  return std::shared_ptr<ControlCipher>(std::move(box));
}

}  // namespace x::ref::runtime::internal::flow::crypto
