// The client program of the end-to-end test: run with a credentials
// directory (blessed by the server) and the server's object name, it
// drives a database through the interfaces' client stubs over the RPC
// client, printing "ok <step>" per step that gave what it should and
// "FAIL <step>: <why>" for the first that did not (then exit status 1).
// "ok all" is the last line of a run that passed.
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "x/ref/lib/security/principal.h"
#include "x/ref/services/tidestore/server/e2e/e2e_testutil.h"
#include "x/ref/services/tidestore/server/query.h"
#include "y42/naming/naming.h"
#include "y42/runtime.h"
#include "y42/security/names.h"
#include "y42/services/tidestore/database.h"
#include "y42/services/tidestore/service.h"
#include "y42/tidestore/tidestore.h"
#include "y42/tidestore/util/util.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/raw_bytes.h"

namespace {

namespace e2e = ::x::ref::services::tidestore::server::e2e;
namespace tsapi = ::y42::services::tidestore;
namespace util = ::y42::tidestore::util;
namespace context = ::y42::context;
namespace yerror = ::y42::yerror;
namespace yom = ::y42::yom;
namespace ydl = ::y42::ydl;

// Thrown at the first step that goes wrong and caught in main, so that no later step runs on a
// state it does not expect.
struct failed {
  std::string step, why;
};

// Prints the "ok" line, or throws and leaves the "FAIL" line to main. The flush makes finished
// steps visible at once, even when stdout is a pipe and a later step hangs.
void check(bool ok, const std::string& step, const std::string& why) {
  if (!ok) throw failed{step, why};
  std::printf("ok %s\n", step.c_str());
  std::fflush(stdout);
}

// Passes when err is unset; an error's text becomes the reason.
void noErr(const base::Error& err, const std::string& step) {
  check(!err, step, err ? err.ToString() : "");
}

// Unwraps a result or fails the step. It prints nothing on success, so callers wrap it in a check
// of the same step when they want an "ok" line.
template <typename T>
T must(base::Result<T> r, const std::string& step) {
  if (!r.ok()) throw failed{step, r.error().ToString()};
  return std::move(r).value();
}

yom::RawBytes raw(const std::string& s) { return y42::yom::RawBytesFromValue(s).value(); }

// Decodes a stored value as a string; a value of another type fails the step.
std::string text(const yom::RawBytes& r, const std::string& step) {
  std::string s;
  if (base::Error err = r.ToValue(&s)) throw failed{step, err.ToString()};
  return s;
}

// Every row of the collection, by key.
std::map<std::string, std::string> scan(const context::Ptr& ctx, tsapi::CollectionClientStub& coll,
                                        const std::string& step) {
  auto call = must(coll.Scan(ctx, tsapi::BatchHandle(), ydl::Bytes(), ydl::Bytes()), step);
  // Being a map, it compares by content: the order in which the rows arrive plays no part in the
  // scan checks.
  std::map<std::string, std::string> rows;
  auto& in = call->RecvStream();
  while (in.Advance()) rows[in.Value().Key] = text(in.Value().Value, step);
  // Advance returns false at the end of the stream and on failure alike. Without this test and the
  // one on Finish, a scan that broke off would look like a shorter collection.
  if (base::Error err = in.Err()) throw failed{step, err.ToString()};
  if (base::Error err = call->Finish()) throw failed{step, err.ToString()};
  return rows;
}

// The steps form one story and depend on their order: each works on what the earlier ones left,
// from an absent database to a destroyed one. The name in me goes into the database Id and into
// the permissions given to the database and the collection.
void run(const context::Ptr& ctx, const std::string& server, const std::string& me) {
  std::shared_ptr<y42::rpc::Client> client = y42::GetClient(ctx);
  const tsapi::Id dbId{me, "db"};
  // Queries name collections of this blessing only.
  const tsapi::Id collId{std::string(x::ref::services::tidestore::server::kQueryUserBlessing),
                         "users"};
  const std::string dbName = y42::naming::Join(server, util::EncodeId(dbId));
  const std::string collName = y42::naming::Join(dbName, util::EncodeId(collId));
  // Encoding keeps the key one name element, so the slash in "a/b c" is not taken for a separator
  // on the way.
  auto row = [&](const std::string& key) {
    return tsapi::RowClientStub(client, y42::naming::Join(collName, util::Encode(key)));
  };
  const tsapi::BatchHandle none;

  tsapi::DatabaseClientStub db(client, dbName);
  // Asking an absent database must give false and not an error; must would fail the step on an
  // error.
  check(!must(db.Exists(ctx), "database absent"), "database absent", "exists before Create");
  noErr(db.Create(ctx, std::nullopt, e2e::AllTo(me)), "create database");
  check(must(db.Exists(ctx), "database exists"), "database exists", "missing after Create");
  base::Error again = db.Create(ctx, std::nullopt, e2e::AllTo(me));
  // Also fails if the second Create succeeds, since no error has a different Id from ErrExist.
  check(yerror::IDOf(again) == yerror::ErrExist.ID, "create database twice", again.ToString());

  tsapi::CollectionClientStub coll(client, collName);
  noErr(coll.Create(ctx, none, e2e::AllTo(me)), "create collection");
  std::vector<tsapi::Id> ids = must(db.ListCollections(ctx, none), "list collections");
  check(ids.size() == 1 && ids[0] == collId, "list collections", base::Sprintf("%v", ids));

  for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"alice", "a1"}, {"bob", "b1"}, {"a/b c", "odd key"}}) {
    noErr(row(k).Put(ctx, none, raw(v)), "put " + k);
  }
  // Puts to an existing key, so the get that follows must give "a2" and not the "a1" stored first.
  noErr(row("alice").Put(ctx, none, raw("a2")), "overwrite alice");
  check(text(must(row("alice").Get(ctx, none), "get alice"), "get alice") == "a2", "get alice",
        "not the last value put");
  check(text(must(row("a/b c").Get(ctx, none), "get odd key"), "get odd key") == "odd key",
        "get odd key", "wrong value");

  // The expected contents from here on. It is kept up to date by hand: "bob" is erased after the
  // delete, and the query and the watch below start from the two rows that remain.
  std::map<std::string, std::string> want{{"a/b c", "odd key"}, {"alice", "a2"}, {"bob", "b1"}};
  std::map<std::string, std::string> got = scan(ctx, coll, "scan");
  check(got == want, "scan", base::Sprintf("%v", got));

  noErr(row("bob").Delete(ctx, none), "delete bob");
  check(!must(row("bob").Exists(ctx, none), "bob gone"), "bob gone", "exists after Delete");
  // Get on a deleted row has to fail with NoExist, where Exists just above answers false without
  // an error.
  base::Result<yom::RawBytes> gone = row("bob").Get(ctx, none);
  check(!gone.ok() && yerror::IDOf(gone.error()) == yerror::ErrNoExist.ID, "get deleted",
        gone.ok() ? "a value" : gone.error().ToString());
  want.erase("bob");
  got = scan(ctx, coll, "scan after delete");
  check(got == want, "scan after delete", base::Sprintf("%v", got));

  // A query: the headers first, then one item per row.
  std::vector<yom::RawBytes> params{raw("a")};
  // The parameter "a" takes the place of the question mark. "a/b c" and "alice" both begin with
  // "a" and are longer, so they sort after it and match.
  auto q = must(db.Exec(ctx, none, "select k, v from users where k > ?", params), "query");
  std::vector<std::vector<std::string>> items;
  auto& qin = q->RecvStream();
  while (qin.Advance()) {
    std::vector<std::string> item;
    for (const yom::RawBytes& r : qin.Value()) item.push_back(text(r, "query"));
    items.push_back(item);
  }
  noErr(qin.Err(), "query stream");
  noErr(q->Finish(), "query finish");
  // A list and not a map, so the order counts too: the header, then "a/b c" before "alice",
  // because "/" sorts before "l".
  std::vector<std::vector<std::string>> wantItems{
      {"k", "v"}, {"a/b c", "odd key"}, {"alice", "a2"}};
  check(items == wantItems, "query", base::Sprintf("%v", items));

  // A watch from the empty marker: the current state as one batch, then
  // each later change.
  auto [wctx, stopWatch] = context::WithCancel(ctx);
  std::vector<tsapi::CollectionRowPattern> patterns{{collId.Blessing, "users", "%"}};
  auto w = must(db.WatchPatterns(wctx, y42::services::watch::ResumeMarker(), patterns), "watch");
  auto& win = w->RecvStream();
  // Waits for the next change. A stream that ends while a change is still due fails the step with
  // the stream's error.
  auto next = [&](const std::string& step) {
    if (!win.Advance()) throw failed{step, "stream ended: " + win.Err().ToString()};
    return must(y42::tidestore::ToWatchChange(win.Value()), step);
  };
  std::map<std::string, std::string> initial;
  // Continued marks a change that has more of its batch to come, so the first change without it
  // closes the initial state. With two rows, that is the second change.
  for (;;) {
    y42::tidestore::WatchChange c = next("watch initial state");
    std::string v;
    noErr(c.Value(&v), "watch initial value");
    initial[c.Row] = v;
    if (!c.Continued) break;
  }
  check(initial == want, "watch initial state", base::Sprintf("%v", initial));
  // Made while the watch is open, so it must arrive as a change of its own, with Continued unset.
  noErr(row("carol").Put(ctx, none, raw("c1")), "put carol");
  y42::tidestore::WatchChange put = next("watch put");
  std::string v;
  noErr(put.Value(&v), "watch put value");
  check(put.Row == "carol" && put.Collection == collId && v == "c1" && !put.Continued, "watch put",
        put.Row + "=" + v);
  noErr(row("alice").Delete(ctx, none), "delete alice");
  y42::tidestore::WatchChange del = next("watch delete");
  // Only the row and the kind of change are compared; a delete has no new value to read.
  check(del.Row == "alice" && del.ChangeType == y42::tidestore::ChangeTypeDelete, "watch delete",
        del.Row);
  // Canceled before Finish, because the watch would otherwise stay open for further changes.
  // Finish must then report an error, as the call was cut off and did not run to its end.
  stopWatch();
  base::Error end = w->Finish();
  check(static_cast<bool>(end), "watch canceled", "a canceled watch ended without an error");

  noErr(coll.Destroy(ctx, none), "destroy collection");
  noErr(db.Destroy(ctx), "destroy database");
  // Back to the answer of the very first step, so Destroy leaves a database that counts as absent.
  check(!must(db.Exists(ctx), "database destroyed"), "database destroyed", "exists after Destroy");
}

}  // namespace

// Exits with 2 for wrong arguments, 1 when the credentials do not load or a step fails, and 0 when
// the whole run passed.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <credentials dir> <server name>\n", argv[0]);
    return 2;
  }
  e2e::StartModules();
  auto p = x::ref::lib::security::LoadPersistentPrincipal(argv[1], "");
  if (!p.ok()) {
    std::printf("FAIL credentials: %s\n", p.error().ToString().c_str());
    return 1;
  }
  auto [root, shutdown] = context::RootContext();
  auto [ctx, closeClient] = e2e::WithCallStack(root, *p);
  // The first name of the default blessing serves as the caller's own name in run.
  std::vector<std::string> names =
      y42::security::BlessingNames(**p, (*p)->BlessingStore()->Default().first);
  int status = 0;
  try {
    run(ctx, argv[2], names.empty() ? "" : names[0]);
    // Inside the try block, so it is reached only if no step threw.
    std::printf("ok all\n");
  } catch (const failed& f) {
    std::printf("FAIL %s: %s\n", f.step.c_str(), f.why.c_str());
    status = 1;
  }
  // The closing line was printed outside check and has not been flushed yet.
  std::fflush(stdout);
  // Reached after a failed step too, as the exception was caught above. By now run has returned
  // and its stubs and streams are gone; the client closes before the runtime whose root context it
  // was made from.
  closeClient();
  shutdown();
  return status;
}
