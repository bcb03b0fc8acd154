// GetDeltas requests from a peer against a responder over memstore, with a
// small log of several devices (generations up to 2^64 - 1) and two
// syncgroups, one of which the caller may not read. Whatever the request,
// the responder answers with an error or with records of the log, in time
// and memory that follow the request and the log, and never stops the
// process.
//
// Input: byte 0 picks the request (bit 0: syncgroup request; bit 1: the
// caller is an outsider; bits 2-4: syncgroup ids named: a, b, an unknown
// one); then, until the input ends, vectors: [prefix length][prefix]
// [device count], and per device [device][generation, 8 bytes little
// endian]. Devices are 7, 8, 9 (the initiator) and the responder's own (any
// other byte).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "x/ref/services/tidestore/ysync/dag.h"
#include "x/ref/services/tidestore/ysync/engine.h"
#include "x/ref/services/tidestore/ysync/fake_service_testutil.h"
#include "x/ref/services/tidestore/ysync/keys.h"
#include "x/ref/services/tidestore/ysync/sync_state.h"
#include "y42/yom/oneshot.h"

namespace {

namespace ysync = x::ref::services::tidestore::ysync;
namespace store = x::ref::services::tidestore::store;
namespace ifc = x::ref::services::tidestore::server::interfaces;
using ysync::testing::Ctx;

struct Setup {
  std::string dir;
  std::shared_ptr<ysync::testing::fakeService> svc;
  std::shared_ptr<store::watchable::Store> st;
  std::shared_ptr<ysync::syncService> s;
  y42::services::tidestore::Id db{"root:app", "db"};
  ysync::GroupId a{"a-gid"}, b{"b-gid"};
};

void addSyncgroup(Setup& f, const ysync::GroupId& gid, const std::string& coll, bool readable) {
  ifc::Syncgroup sg;
  sg.Id = {"root:app", std::string(gid)};
  sg.DbId = f.db;
  sg.Spec.Collections = {{"root:app", coll}};
  if (readable) sg.Spec.Perms = ysync::testing::ReaderPerms();
  (void)store::RunInTransaction(f.st, [&](store::Transaction& tx) -> base::Error {
    if (base::Error err = ysync::setSGIdEntry(Ctx(), tx, gid, {})) return err;
    if (base::Error err = ysync::setSGDataEntryByOID(Ctx(), tx, ysync::sgOID(gid), "v1", sg)) {
      return err;
    }
    return ysync::setHead(Ctx(), tx, ysync::sgOID(gid), "v1");
  });
  f.s->syncState().initSyncStateInMem(Ctx(), f.db, ysync::sgOID(gid));
}

void addRec(Setup& f, std::string_view prefix, uint64_t dev, uint64_t gen, uint64_t pos,
            std::string oid, bool del) {
  ysync::LocalLogRec r;
  r.Metadata.Id = dev;
  r.Metadata.Gen = gen;
  r.Metadata.ObjId = std::move(oid);
  r.Metadata.CurVers = "v1";
  r.Metadata.Delete = del;
  r.Pos = pos;
  (void)store::RunInTransaction(
      f.st, [&](store::Transaction& tx) { return ysync::putLogRec(Ctx(), tx, prefix, r); });
  (void)f.st->inner()->Put(
      store::watchable::internal::makeAtVersionKey(r.Metadata.ObjId, r.Metadata.CurVers),
      *y42::yom::Encode(std::string("value")));
}

Setup& Get() {
  static Setup* f = [] {
    ysync::Init();
    auto* f = new Setup;
    char tmpl[] = "/tmp/deltas_fuzz.XXXXXX";
    f->dir = mkdtemp(tmpl);
    // The engine's threads end before the process's globals do.
    std::atexit([] {
      if (Get().s) ysync::Close(*Get().s);
      std::error_code ec;
      std::filesystem::remove_all(Get().dir, ec);
    });
    f->svc = std::make_shared<ysync::testing::fakeService>();
    f->st = f->svc->AddDb(f->db);
    auto s = ysync::New(Ctx(), f->svc.get(), "memstore", f->dir, nullptr, false);
    if (!s.ok()) std::abort();
    f->s = *s;
    f->svc->sync = f->s;
    addSyncgroup(*f, f->a, "p1", true);
    addSyncgroup(*f, f->b, "p2", false);
    const std::string p1 = "r\xferoot:app,p1\xfe", p2 = "r\xferoot:app,p2\xfe";
    uint64_t pos = 0, own = f->s->id();
    for (uint64_t dev : {uint64_t{7}, uint64_t{8}, uint64_t{9}, own}) {
      for (uint64_t gen : {uint64_t{1}, uint64_t{2}, uint64_t{5}, uint64_t{1} << 63, UINT64_MAX}) {
        addRec(*f, "d", dev, gen, pos++, (gen % 2 ? p1 : p2) + std::to_string(gen), gen == 2);
      }
      addRec(*f, ysync::sgOID(f->a), dev, 1, pos++, ysync::sgOID(f->a), false);
    }
    addRec(*f, "d", 7, 3, pos++, "norow", false);
    f->s->syncState().reserveGenAndPosInDbLog(Ctx(), f->db, "", 5);
    (void)f->s->syncState().checkptLocalGen(Ctx(), f->db, {});
    (void)f->s->syncState().putDbGenInfoRemote(
        Ctx(), f->db, false,
        {{"root:app,p1\xfe", {{7, UINT64_MAX}, {8, 5}, {9, 2}}},
         {"root:app,p1\xfe"
          "ab",
          {{8, uint64_t{1} << 63}}},
         {"root:app,p2\xfe", {{7, 5}}}});
    (void)f->s->syncState().putDbGenInfoRemote(Ctx(), f->db, true,
                                               {{ysync::sgOID(f->a), {{7, 1}, {8, UINT64_MAX}}}});
    return f;
  }();
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Setup& f = Get();
  uint8_t mode = data[0];
  ifc::Knowledge gvs;
  size_t i = 1;
  while (i < size) {
    size_t n = data[i++];
    if (i + n > size) break;
    std::string prefix(reinterpret_cast<const char*>(data + i), n);
    i += n;
    if (i >= size) break;
    size_t ndev = data[i++];
    ifc::GenVector& gv = gvs[prefix];
    for (size_t d = 0; d < ndev && i + 9 <= size; ++d, i += 9) {
      uint64_t dev = data[i];
      if (dev != 7 && dev != 8 && dev != 9) dev = f.s->id();
      uint64_t gen = 0;
      for (int b = 7; b >= 0; --b) gen = gen << 8 | data[i + 1 + b];
      gv[dev] = gen;
    }
  }
  std::set<ysync::GroupId> sgs;
  if (mode & 4) sgs.insert(f.a);
  if (mode & 8) sgs.insert(f.b);
  if (mode & 16) sgs.insert(ysync::GroupId("unknown"));
  ifc::DeltaReq req;
  if (mode & 1) {
    req = ifc::DeltaReqSgs{{.DbId = f.db, .Gvs = std::move(gvs)}};
  } else {
    req = ifc::DeltaReqData{{.DbId = f.db, .SgIds = std::move(sgs), .Gvs = std::move(gvs)}};
  }
  ysync::testing::deltasCall call(!(mode & 2));
  (void)f.s->GetDeltas(Ctx(), call, req, "9");
  // At most one record per (device, generation) of the log in one log.
  if (call.recs.size() > 64 || call.gvs.size() > 1) std::abort();
  return 0;
}
