// The persisted state of blessing roots and blessing stores: their schema
// records, the data/signature file pair they live in, and writing and
// reading one record through the signed serialization.
//
//   FileSerializer files(dir + "/blessingroots.data", dir + "/blessingroots.sig");
//   auto w = files.Writers();                              // new, unseen files
//   base::Error err = encodeAndStore(state, w->data, w->signature, signer);
//   auto r = files.Readers();                              // both, or neither
//   if (r->data) err = decodeFromStorage(&state, r->data, r->signature, key);
//
// A write never destroys the pair it replaces: Writers hands out writers on
// new files beside the old ones, and only when both have been closed
// successfully are they flushed to disk, staged as "<file>.new" (data
// first) and renamed over the old pair (data first). A write that fails or
// is discarded leaves the old pair as it was; a crash between the renames
// leaves a staged signature, and Readers completes that pair before it
// opens anything (a staged data file alone is dropped). Readers also removes
// the temporary files of saves whose process died ("<file>.tmp-" and 16 hex
// digits, unlocked); a live save keeps its own locked. The format of both
// files is the signed serialization's.
#ifndef X_REF_LIB_SECURITY_STORAGE_H_
#define X_REF_LIB_SECURITY_STORAGE_H_

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "x/ref/lib/security/serialization/serialization.h"
#include "y42/security/blessings.h"
#include "y42/security/discharge.h"
#include "y42/security/principal_fwd.h"
#include "y42/ydl/record.h"

namespace x::ref::lib::security {

// Root key (PKIX DER, as given to Add) to the patterns recognized for it, in
// the order they were added.
class blessingRootsState
    : public std::map<std::string, std::vector<::y42::security::BlessingPattern>> {
 public:
  YDL_NAMED(blessingRootsState, "yx/x/ref/lib/security.blessingRootsState",
            std::map<std::string, std::vector<::y42::security::BlessingPattern>>)
};

// SHA-256 of the caveat id, method and servers a discharge was cached for.
class dischargeCacheKey : public std::array<uint8_t, 32> {
 public:
  YDL_NAMED(dischargeCacheKey, "yx/x/ref/lib/security.dischargeCacheKey", std::array<uint8_t, 32>)
};

struct CachedDischarge {
  ::y42::security::Discharge Discharge;
  base::Time CacheTime;  // zero for an entry carried over from the old cache
  YDL_RECORD(CachedDischarge, "yx/x/ref/lib/security.CachedDischarge", Discharge, CacheTime)
};

struct blessingStoreState {
  std::map<::y42::security::BlessingPattern, ::y42::security::Blessings> PeerBlessings;
  ::y42::security::Blessings DefaultBlessings;
  // The cache as the older key format stored it; read at load only.
  std::map<dischargeCacheKey, ::y42::security::Discharge> DischargeCache;
  std::map<dischargeCacheKey, CachedDischarge> Discharges;
  uint32_t CacheKeyFormat = 0;  // 1: the current key format
  YDL_RECORD(blessingStoreState, "yx/x/ref/lib/security.blessingStoreState", PeerBlessings,
             DefaultBlessings, DischargeCache, Discharges, CacheKeyFormat)
};

// The two readers of a pair; both null when there is no (complete) pair.
struct StateReaders {
  std::shared_ptr<::y42::yom::ByteSource> data;
  std::shared_ptr<::y42::yom::ByteSource> signature;
};

struct StateWriters {
  std::shared_ptr<serialization::WriteCloser> data;
  std::shared_ptr<serialization::WriteCloser> signature;
};

// Where one persisted state lives.
class SerializerReaderWriter {
 public:
  virtual ~SerializerReaderWriter() = default;
  virtual base::Result<StateReaders> Readers() = 0;
  virtual base::Result<StateWriters> Writers() = 0;
};

// A pair of files. Readers opens both (neither when either is missing);
// Writers writes new files that replace the pair when both close well.
class FileSerializer final : public SerializerReaderWriter {
 public:
  FileSerializer(std::string dataFilePath, std::string signatureFilePath)
      : dataFilePath_(std::move(dataFilePath)), signatureFilePath_(std::move(signatureFilePath)) {}

  base::Result<StateReaders> Readers() override;
  base::Result<StateWriters> Writers() override;

  const std::string& dataFilePath() const { return dataFilePath_; }
  const std::string& signatureFilePath() const { return signatureFilePath_; }

 private:
  const std::string dataFilePath_;
  const std::string signatureFilePath_;
};

// Writes the record as one YOM value through a signing writer over the two
// writers; an encoding failure discards both.
base::Error encodeAndStore(const blessingRootsState& state, StateWriters writers,
                           std::shared_ptr<const serialization::Signer> signer);
base::Error encodeAndStore(const blessingStoreState& state, StateWriters writers,
                           std::shared_ptr<const serialization::Signer> signer);

// Verifies the pair against key and reads one value into the record.
base::Error decodeFromStorage(blessingRootsState* state, StateReaders readers,
                              const ::y42::security::PublicKeyPtr& key);
base::Error decodeFromStorage(blessingStoreState* state, StateReaders readers,
                              const ::y42::security::PublicKeyPtr& key);

// The serialization signer over a principal: its key, and its Sign (the
// general signing purpose).
std::shared_ptr<const serialization::Signer> principalSigner(
    std::shared_ptr<::y42::security::Principal> p);

namespace internal {
// The file system's error of op on path: "<op> <path>: <reason>".
base::Error errnoError(std::string_view op, std::string_view path, int err);
// path opened for reading from its start; closed with the source.
base::Result<std::shared_ptr<::y42::yom::ByteSource>> openForReading(const std::string& path);

// The points a save of a pair passes, in order, after both new files are
// complete on disk; a process that dies at any of them leaves a pair that
// loads, old or new.
enum class SaveStep {
  kWritten,           // both temporary files written and synced
  kDataStaged,        // the data file has its staged name
  kSignatureStaged,   // so has the signature file: the new pair is complete
  kDataRenamed,       // the data file has its final name
  kSignatureRenamed,  // so has the signature file
};
// Called at each step of every save, for tests that stop the process there
// as a crash would; nullptr (the default) for none.
using SaveStepHook = void (*)(SaveStep);
void SetSaveStepHook(SaveStepHook hook);
}  // namespace internal

}  // namespace x::ref::lib::security

#endif  // X_REF_LIB_SECURITY_STORAGE_H_
