// Delta streams from a peer fed to an initiator over memstore, in the
// syncgroup or the data exchange. Whatever the peer streams (unknown
// record types, empty versions, one-part ids, huge vectors, streams that
// never end), the exchange applies it or fails, reads no further than its
// caps allow, and never stops the process.
//
// Input: byte 0 picks the exchange (bit 0: syncgroup metadata; bit 1: the
// items repeat without end; bit 2: knowledge items get 100000 devices
// more). Then items until the input ends: a tag byte, even for a knowledge
// item ([vector count], then per vector [prefix][device count] and per
// device [device][generation]), odd for a record ([device][generation]
// [type][object][version][parent count][parents][flags][batch id][batch
// count][value length][value]). Devices, objects and versions are picked
// from small tables by one byte each; a generation is one byte; a value
// that does not decode is sent as a string.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "x/ref/services/tidestore/common/keys.h"
#include "x/ref/services/tidestore/server/interfaces/collection_perms.h"
#include "x/ref/services/tidestore/ysync/engine.h"
#include "x/ref/services/tidestore/ysync/initiator.h"
#include "x/ref/services/tidestore/ysync/initiator_testutil.h"
#include "x/ref/services/tidestore/ysync/keys.h"
#include "y42/yom/oneshot.h"
#include "y42/yom/raw_bytes.h"

namespace {

namespace ysync = x::ref::services::tidestore::ysync;
namespace ifc = x::ref::services::tidestore::server::interfaces;
namespace common = x::ref::services::tidestore::common;
using ysync::testing::Ctx;

constexpr uint64_t kPeer = 0xb0b;
constexpr uint64_t kMaxRecords = 200;

struct Setup {
  ysync::testing::instance in;
  ysync::GroupId gid;
  std::vector<std::string> objects;
  std::vector<uint64_t> devices;
};

Setup& Get() {
  static Setup* f = [] {
    auto* f = new Setup;
    // The engine's threads end before the process's globals do.
    std::atexit([] { delete &Get(); });
    y42::security::access::Permissions perms;
    perms.Add("root:reader", {"Read", "Write", "Admin"});
    f->gid = ysync::testing::addSharedSyncgroup(f->in, {"root:app", "sg"},
                                                {{"root:app", "c"}, {"root:app", "d"}}, perms,
                                                {f->in.s->name(), ysync::tidestoreIdToName(kPeer)});
    f->objects = {"r\xferoot:app,c\xferow1",
                  "r\xferoot:app,c\xferow2",
                  "r\xferoot:app,d\xferow",
                  common::JoinKeyParts({"c", "root:app,c", ""}),
                  "r\xferoot:app,other\xferow",
                  "row",
                  "",
                  ysync::sgOID(f->gid),
                  ysync::sgOID(ysync::GroupId("other")),
                  "y\xfes"};
    f->devices = {5, kPeer, f->in.s->id(), 0, UINT64_MAX};
    return f;
  }();
  return *f;
}

const std::vector<std::string> kVersions = {"", "v1", "v2", "v3", "x"};

struct reader {
  const uint8_t* data;
  size_t size;
  size_t i = 0;
  bool more() const { return i < size; }
  uint8_t byte() { return i < size ? data[i++] : 0; }
  template <typename T>
  const T& pick(const std::vector<T>& v) {
    return v[byte() % v.size()];
  }
};

ifc::DeltaResp knowledgeItem(reader& r, Setup& f, bool huge) {
  ifc::Knowledge k;
  for (int n = r.byte() % 4; n > 0; --n) {
    std::string prefix = r.pick(f.objects);
    ifc::GenVector& gv = k[prefix];
    for (int d = r.byte() % 8; d > 0; --d) gv[r.pick(f.devices)] = r.byte();
    if (huge) {
      for (uint64_t d = 0; d < 100000; ++d) gv[1000 + d] = d;
    }
  }
  return ifc::DeltaRespGvs{std::move(k)};
}

ifc::DeltaResp recordItem(reader& r, Setup& f, bool sg) {
  ifc::LogRec rec;
  ifc::LogRecMetadata& md = rec.Metadata;
  md.Id = r.pick(f.devices);
  md.Gen = r.byte();
  md.RecType = r.byte() % 9;  // 0 and 1 are the only known types
  md.ObjId = r.pick(f.objects);
  md.CurVers = r.pick(kVersions);
  for (int n = r.byte() % 4; n > 0; --n) md.Parents.push_back(r.pick(kVersions));
  uint8_t flags = r.byte();
  md.Delete = flags & 1;
  md.BatchId = r.byte() % 4;
  md.BatchCount = r.byte() % 4;
  std::string value;
  for (int n = r.byte(); n > 0 && r.more(); --n) value.push_back(static_cast<char>(r.byte()));
  if (flags & 2) {
    // A well-formed value of the exchange's kind.
    if (sg) {
      base::Result<ifc::Syncgroup> held = ysync::getSyncgroupByGid(Ctx(), *f.in.st, f.gid);
      if (held.ok()) {
        held->SpecVersion = value;
        rec.Value = y42::yom::RawBytesOf(*held);
      }
    } else {
      rec.Value = y42::yom::RawBytesOf(value);
    }
  } else if (y42::yom::Decode(value, &rec.Value)) {
    rec.Value = y42::yom::RawBytesOf(value);
  }
  return ifc::DeltaRespRec{std::move(rec)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Setup& f = Get();
  reader r{data, size, 1};
  uint8_t mode = data[0];
  bool sg = mode & 1, endless = mode & 2, huge = mode & 4;
  std::vector<ifc::DeltaResp> items;
  while (r.more() && items.size() < 64) {
    items.push_back(r.byte() % 2 ? recordItem(r, f, sg) : knowledgeItem(r, f, huge));
  }
  if (items.empty() && endless) return 0;

  ysync::deltaCaps caps;
  caps.maxRecords = kMaxRecords;
  caps.maxBytes = 1 << 20;
  caps.maxApplyAttempts = 2;
  caps.retryDelay = base::Millisecond;
  base::Result<ysync::initiationConfig> cfg = ysync::newInitiationConfig(
      Ctx(), *f.in.s, f.in.dbId, {{f.gid, {}}}, ysync::tidestoreIdToName(kPeer), caps);
  if (!cfg.ok()) std::abort();
  if (ysync::filterSyncgroups(Ctx(), *cfg, {"root:reader"})) std::abort();

  size_t pulled = 0, recs = 0;
  ysync::deltaOpener open =
      [&](const auto&, const ifc::DeltaReq&) -> base::Result<std::unique_ptr<ysync::deltaStream>> {
    return std::unique_ptr<ysync::deltaStream>(std::make_unique<ysync::testing::funcStream>(
        [&](ifc::DeltaResp* out) {
          if (pulled >= items.size() && !endless) return false;
          *out = items[pulled++ % items.size()];
          if (out->Get<ifc::DeltaRespRec>()) ++recs;
          // The caps end any stream long before this: every record counts,
          // but one held before the stream began, the first time it comes.
          if (recs > kMaxRecords + items.size() + 1 || pulled > 100000) std::abort();
          return true;
        },
        nullptr));
  };
  {
    base::Error e = ysync::getDeltas(Ctx(), *cfg, sg, open);
    fprintf(stderr, "pulled %zu: %s\n", pulled, e ? e.ToString().c_str() : "ok");
  }
  return 0;
}
