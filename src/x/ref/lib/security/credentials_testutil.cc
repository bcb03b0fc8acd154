/*
 * Gives tests a signed file pair that lives in memory, real caveats and discharges, and small file
 * and shell helpers. A call to Writers hands out two writers that share one pending record; the
 * bytes gather there and reach the serializer in a single step when the second writer closes.
 * Readers then serves copies of the last committed pair. Helpers that can't build what a test
 * asked for end the process instead of returning an error.
 */
#include "x/ref/lib/security/credentials_testutil.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/child_testutil.h"
#include "base/fatal.h"
#include "base/hex.h"

namespace x::ref::lib::security::testing {

namespace ysec = ::y42::security;
namespace yom = ::y42::yom;

namespace {

// Both writers of one Writers call; the pair is replaced when both closed.
struct memPending {
  // A plain pointer, so the serializer must outlive the writers it handed out.
  MemSerializer* owner;
  base::Mutex mu;
  // Index 0 holds the data and index 1 the signature, matching the order in Writers and in Close.
  std::string bufs[2] GUARDED_BY(mu);
  int closed GUARDED_BY(mu) = 0;
  bool discarded GUARDED_BY(mu) = false;
};

class memWriter final : public serialization::WriteCloser {
 public:
  memWriter(std::shared_ptr<memPending> p, int i) : p_(std::move(p)), i_(i) {}
  base::Error Write(std::string_view b) override {
    base::MutexLock l(p_->mu);
    p_->bufs[i_].append(b);
    return base::Error();
  }
  base::Error Close() override {
    std::string d, s;
    {
      base::MutexLock l(p_->mu);
      // The first Close only counts; the second goes on to commit. After a discard on either
      // writer no Close commits, so the old pair stays.
      if (p_->discarded || ++p_->closed < 2) return base::Error();
      d = p_->bufs[0];
      s = p_->bufs[1];
    }
    // Runs after p_->mu is released, on copies taken under it, so the pending lock and the
    // serializer's lock are not held together.
    p_->owner->commit(std::move(d), std::move(s));
    return base::Error();
  }
  void Discard() override {
    base::MutexLock l(p_->mu);
    p_->discarded = true;
  }

 private:
  std::shared_ptr<memPending> p_;
  int i_;
};

}  // namespace

base::Result<StateReaders> MemSerializer::Readers() {
  base::MutexLock l(mu_);
  // Before the first write the result is a success with empty readers, not an error.
  if (!present_) return StateReaders{};
  return StateReaders{std::make_shared<yom::StringSource>(data_),
                      std::make_shared<yom::StringSource>(sig_)};
}

base::Result<StateWriters> MemSerializer::Writers() {
  // Counted before the failure check, so refused attempts show up in writes but not in saves.
  writes++;
  if (failWrites) return base::NewError("disk full");
  auto p = std::make_shared<memPending>();
  p->owner = this;
  return StateWriters{std::make_shared<memWriter>(p, 0), std::make_shared<memWriter>(p, 1)};
}

std::string MemSerializer::data() const {
  base::MutexLock l(mu_);
  return data_;
}
std::string MemSerializer::signature() const {
  base::MutexLock l(mu_);
  return sig_;
}
void MemSerializer::set(std::string data, std::string signature) {
  base::MutexLock l(mu_);
  present_ = true;
  data_ = std::move(data);
  sig_ = std::move(signature);
}
void MemSerializer::commit(std::string data, std::string signature) {
  set(std::move(data), std::move(signature));
  // Only a pair completed by its writers counts; a test that calls set directly leaves saves
  // alone.
  saves++;
}

TempDir::TempDir() {
  // Six random bytes become 12 hex digits, which together with the process id keep parallel tests
  // apart.
  unsigned char r[6];
  RAND_bytes(r, sizeof(r));
  path_ = std::filesystem::path(::testing::TempDir()) /
          ("cred_" + std::to_string(getpid()) + "_" +
           base::HexEncode(std::string_view(reinterpret_cast<char*>(r), sizeof(r))));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // The error_code form of remove_all reports failure without throwing, as a destructor must not
  // throw.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ysec::Caveat ThirdPartyCaveat(const ysec::Principal& discharger, const std::string& location,
                              ysec::ThirdPartyRequirements req, uint8_t nonce) {
  ysec::publicKeyThirdPartyCaveatParam p;
  // The caller picks the first nonce byte and the next 15 are random, so two calls with equal
  // arguments still give different caveats.
  p.Nonce[0] = nonce;
  RAND_bytes(p.Nonce.data() + 1, 15);
  p.DischargerKey = discharger.PublicKey()->MarshalBinary();
  p.DischargerLocation = location;
  p.DischargerRequirements = req;
  p.Caveats = {ysec::unconstrainedUseCaveat()};
  auto c = ysec::NewCaveat(ysec::PublicKeyThirdPartyCaveat(), p);
  if (!c.ok()) base::Fatal("ThirdPartyCaveat: " + c.error().ToString());
  return *c;
}

ysec::Discharge Discharge(const ysec::Principal& discharger, const ysec::Caveat& caveat,
                          base::Time expiry) {
  ysec::Caveat on = ysec::unconstrainedUseCaveat();
  if (!expiry.IsZero()) on = *ysec::NewExpiryCaveat(expiry);
  auto d = discharger.MintDischarge(caveat, on);
  if (!d.ok()) base::Fatal("Discharge: " + d.error().ToString());
  return *d;
}

std::string Shell(const std::string& cmd, bool* ok) {
  base::testing::ChildResult r = base::testing::RunChild("/bin/sh", {"-c", cmd + " 2>&1"});
  // Only a shell that can't be started is fatal; a failing command is reported through ok.
  if (r.status < 0) base::Fatal("cannot start /bin/sh");
  if (ok) *ok = r.status == 0;
  return r.output;
}

std::string ReadFile(const std::string& path) {
  // A file that can't be opened reads as the empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  // The stream is a temporary, so it is flushed and closed before the function returns.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace x::ref::lib::security::testing
