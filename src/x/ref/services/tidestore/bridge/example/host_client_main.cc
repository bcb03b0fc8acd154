// The README's client of a store over RPC: it reads the row the example host
// serves, and it drives two tidestored processes into sync (the README's
// walkthroughs, which the host's tests run). Each command
// prints one line: what it did ("VALUE <text>", "CREATED <name>", ...), or
// "FAIL <why>" with exit status 1. Object names are as the namespace
// resolves them: <service>/<database id>/<collection id>/<row key>, each id
// encoded as "<blessing>,<name>".
//
//   tidestore_host_client --new-credentials <dir> [<name> [<blesser's dir>]]
//       a new principal in dir, blessed by itself as name
//       ("tidestore-reader" when none), or by the blesser as
//       "<its blessing>:<name>"
//   tidestore_host_client <credentials dir> [get] <row name>
//   tidestore_host_client <credentials dir> put <row name> <text>
//   tidestore_host_client <credentials dir> create <collection name>
//       the database and the collection, every right given to the
//       principals blessed by this principal's root
//   tidestore_host_client <credentials dir> create-syncgroup <collection name> <syncgroup id>
//                         <mount table>
//       a syncgroup over the collection: this principal its admin, the
//       principals of its root its members
//   tidestore_host_client <credentials dir> join-syncgroup <database name> <syncgroup id> <admin>
//       joins through the store named admin (resolved by the joining store)
//
// The example host admits its own principal: run it with Y42_CREDENTIALS
// set to the directory the reader uses. It dials over tcp or over wsh, the
// library's default protocol.
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "x/ref/lib/security/principal.h"
#include "x/ref/runtime/protocols/wsh/wsh.h"
#include "x/ref/services/tidestore/server/e2e/e2e_testutil.h"
#include "y42/flow/flow.h"
#include "y42/runtime.h"
#include "y42/security/caveat.h"
#include "y42/security/names.h"
#include "y42/services/tidestore/database.h"
#include "y42/services/tidestore/service.h"
#include "y42/tidestore/util/util.h"
#include "y42/yom/raw_bytes.h"

namespace {

namespace e2e = ::x::ref::services::tidestore::server::e2e;
namespace lsec = ::x::ref::lib::security;
namespace tsapi = ::y42::services::tidestore;
namespace util = ::y42::tidestore::util;
namespace access = ::y42::security::access;
using Principal = std::shared_ptr<y42::security::Principal>;

int fail(const std::string& why) {
  std::printf("FAIL %s\n", why.c_str());
  return 1;
}

int done(const std::string& line) {
  std::printf("%s\n", line.c_str());
  return 0;
}

std::string defaultName(const Principal& p) {
  std::vector<std::string> names =
      y42::security::BlessingNames(*p, p->BlessingStore()->Default().first);
  return names.empty() ? "" : names[0];
}

int newCredentials(const std::vector<std::string>& args) {
  const std::string name = args.size() > 1 ? args[1] : "tidestore-reader";
  auto p = lsec::CreatePersistentPrincipal(args[0], "");
  if (!p.ok()) return fail("credentials: " + p.error().ToString());
  if (args.size() < 3) {
    if (base::Error err = lsec::InitDefaultBlessings(**p, name)) return fail(err.ToString());
    return done("CREDENTIALS " + args[0] + " " + name);
  }
  auto blesser = lsec::LoadPersistentPrincipal(args[2], "");
  if (!blesser.ok()) return fail("blesser: " + blesser.error().ToString());
  auto b = (*blesser)->Bless((*p)->PublicKey(), (*blesser)->BlessingStore()->Default().first, name,
                             y42::security::unconstrainedUseCaveat());
  if (!b.ok()) return fail("bless: " + b.error().ToString());
  if (base::Error err = lsec::SetDefaultBlessings(**p, *b)) return fail(err.ToString());
  return done("CREDENTIALS " + args[0] + " " + defaultName(*p));
}

// A name split at its last "/": the parent's name and the decoded id.
bool splitId(const std::string& name, std::string* parent, tsapi::Id* id) {
  size_t slash = name.rfind('/');
  if (slash == std::string::npos) return false;
  auto decoded = util::DecodeId(name.substr(slash + 1));
  if (!decoded.ok()) return false;
  *parent = name.substr(0, slash);
  *id = *decoded;
  return true;
}

// What a command is given: the caller's context and principal, and its
// arguments after the command's name.
struct call {
  y42::context::Ptr ctx;
  Principal me;
  std::vector<std::string> args;
};

int get(const call& c) {
  tsapi::RowClientStub row(y42::GetClient(c.ctx), c.args[0]);
  base::Result<y42::yom::RawBytes> v = row.Get(c.ctx, tsapi::BatchHandle());
  std::string text;
  if (!v.ok()) return fail("get: " + v.error().ToString());
  if (base::Error err = v->ToValue(&text)) return fail("value: " + err.ToString());
  return done("VALUE " + text);
}

int put(const call& c) {
  tsapi::RowClientStub row(y42::GetClient(c.ctx), c.args[0]);
  if (base::Error err =
          row.Put(c.ctx, tsapi::BatchHandle(), y42::yom::RawBytesFromValue(c.args[1]).value())) {
    return fail("put: " + err.ToString());
  }
  return done("PUT " + c.args[0]);
}

// The caller's root: the first part of its blessing name.
std::string myRoot(const call& c) {
  const std::string me = defaultName(c.me);
  return me.substr(0, me.find(':'));
}

// Every right of a database or collection to the principals of the
// caller's root.
access::Permissions toMyRoot(const call& c) {
  access::Permissions p;
  p.Add(y42::security::BlessingPattern(myRoot(c)),
        {access::Admin, access::Read, access::Write, access::Resolve});
  return p.Normalize();
}

int create(const call& c) {
  std::string dbName;
  tsapi::Id coll;
  if (!splitId(c.args[0], &dbName, &coll)) return fail("not a collection's name: " + c.args[0]);
  tsapi::DatabaseClientStub db(y42::GetClient(c.ctx), dbName);
  if (base::Error err = db.Create(c.ctx, std::nullopt, toMyRoot(c))) {
    return fail("create database: " + err.ToString());
  }
  tsapi::CollectionClientStub cs(y42::GetClient(c.ctx), c.args[0]);
  if (base::Error err = cs.Create(c.ctx, {}, toMyRoot(c))) {
    return fail("create collection: " + err.ToString());
  }
  return done("CREATED " + c.args[0]);
}

int createSyncgroup(const call& c) {
  std::string dbName;
  tsapi::Id coll;
  if (!splitId(c.args[0], &dbName, &coll)) return fail("not a collection's name: " + c.args[0]);
  auto sg = util::DecodeId(c.args[1]);
  if (!sg.ok()) return fail("syncgroup id: " + sg.error().ToString());
  tsapi::SyncgroupSpec spec;
  spec.Perms.Add(y42::security::BlessingPattern(defaultName(c.me)), {access::Admin});
  spec.Perms.Add(y42::security::BlessingPattern(myRoot(c)), {access::Read, access::Resolve});
  spec.Perms.Normalize();
  spec.Collections = {coll};
  spec.MountTables = {c.args[2]};
  tsapi::DatabaseClientStub db(y42::GetClient(c.ctx), dbName);
  if (base::Error err = db.CreateSyncgroup(c.ctx, *sg, spec, {.SyncPriority = 8})) {
    return fail("create syncgroup: " + err.ToString());
  }
  return done("SYNCGROUP " + c.args[1] + " over " + util::EncodeId(coll));
}

int joinSyncgroup(const call& c) {
  auto sg = util::DecodeId(c.args[1]);
  if (!sg.ok()) return fail("syncgroup id: " + sg.error().ToString());
  tsapi::DatabaseClientStub db(y42::GetClient(c.ctx), c.args[0]);
  base::Result<tsapi::SyncgroupSpec> spec =
      db.JoinSyncgroup(c.ctx, c.args[2], {}, *sg, {.SyncPriority = 8});
  if (!spec.ok()) return fail("join syncgroup: " + spec.error().ToString());
  std::string colls;
  for (const tsapi::Id& id : spec->Collections) colls += " " + util::EncodeId(id);
  return done("JOINED " + c.args[1] + " over" + colls);
}

struct command {
  int nargs;
  std::function<int(const call&)> run;
};

const std::map<std::string, command>& commands() {
  static const std::map<std::string, command> m{
      {"get", {1, get}},
      {"put", {2, put}},
      {"create", {1, create}},
      {"create-syncgroup", {3, createSyncgroup}},
      {"join-syncgroup", {3, joinSyncgroup}},
  };
  return m;
}

int usage(const char* prog) {
  std::fprintf(
      stderr,
      "usage: %s --new-credentials <dir> [<name> [<blesser's dir>]]\n"
      "       %s <credentials dir> [get] <row name>\n"
      "       %s <credentials dir> put <row name> <text>\n"
      "       %s <credentials dir> create <collection name>\n"
      "       %s <credentials dir> create-syncgroup <collection name> <syncgroup id> "
      "<mount table>\n"
      "       %s <credentials dir> join-syncgroup <database name> <syncgroup id> <admin>\n",
      prog, prog, prog, prog, prog, prog);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) return usage(argv[0]);
  e2e::StartModules();
  x::ref::runtime::protocols::wsh::Init();
  // An address without a protocol ("/127.0.0.1:8100") is dialed as the
  // runtime dials it.
  y42::flow::RegisterUnknownProtocol("wsh", y42::flow::RegisteredProtocol("wsh").Protocol);
  if (args[0] == "--new-credentials") {
    if (args.size() > 4) return usage(argv[0]);
    return newCredentials({args.begin() + 1, args.end()});
  }
  // A bare row name is read; a command word alone is that command with its
  // arguments left out, not a row's name.
  if (args.size() == 2 && !commands().contains(args[1])) args.insert(args.begin() + 1, "get");
  auto cmd = commands().find(args[1]);
  if (cmd == commands().end() || args.size() != static_cast<size_t>(cmd->second.nargs) + 2) {
    return usage(argv[0]);
  }
  auto p = lsec::LoadPersistentPrincipal(args[0], "");
  if (!p.ok()) return fail("credentials: " + p.error().ToString());
  auto [root, shutdown] = y42::context::RootContext();
  auto [ctx, closeClient] = e2e::WithCallStack(root, *p);
  int status = cmd->second.run({ctx, *p, {args.begin() + 2, args.end()}});
  std::fflush(stdout);
  closeClient();
  shutdown();
  return status;
}
