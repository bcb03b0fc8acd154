/*
 * Picks the storage engine by name, opens or removes its store, and defines the error for a
 * corrupt one. For leveldb, OpenStore first makes the directory if asked to, then opens it; when
 * that open reports corruption, the directory is renamed and the open still fails, leaving it to
 * the caller to open again. Init registers the errors defined here and in the store module.
 */
#include "x/ref/services/tidestore/store/util/util.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/fmt.h"
#include "base/time.h"
#include "x/lib/ylog/ylog.h"
#include "x/ref/services/tidestore/store/leveldb/leveldb.h"
#include "x/ref/services/tidestore/store/memstore/memstore.h"
#include "x/ref/services/tidestore/store/transactions/manager.h"

namespace x::ref::services::tidestore::store::util {
namespace {

namespace fs = std::filesystem;
namespace yerror = ::y42::yerror;

}  // namespace

constexpr yerror::Package kPkg{"yx/y42/services/tidestore"};
const yerror::ErrorDef<std::string> ErrCorruptDatabase{
    kPkg, "CorruptDatabase", yerror::NoRetry,
    "{1:}{2:} database corrupt, moved to '{3}'; client must create a new database"};

namespace {

// Returns an error even when the move succeeds: CorruptDatabase then, or Internal if the rename
// failed and the database is still at its old path.
base::Error handleCorruptLevelDB(const std::string& path) {
  std::string newPath = path + ".corrupt." + base::Now().Local().RFC3339();
  std::error_code ec;
  fs::rename(path, newPath, ec);
  if (ec) {
    return yerror::New(yerror::ErrInternal, nullptr,
                       "leveldb corrupt but could not move aside: " + ec.message());
  }
  return yerror::New(ErrCorruptDatabase, nullptr, newPath);
}

// Creates the directory and its missing parents, each with mode 0700 (the
// owner's only); existing ones are left as they are.
base::Error mkdirAll(const std::string& path) {
  fs::path p(path);
  fs::path cur;
  // Grows the path a part at a time: "/a/b" tries "/", "/a", then "/a/b". Those already there
  // answer EEXIST, which is not a failure.
  for (const fs::path& part : p) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) {
      return yerror::New(yerror::ErrInternal, nullptr,
                         base::Sprintf("mkdir %s: %s", cur.string(), std::strerror(errno)));
    }
  }
  std::error_code ec;
  // EEXIST is also what mkdir gives for a plain file of that name, so the full path is checked to
  // be a directory.
  if (!fs::is_directory(p, ec)) {
    return yerror::New(yerror::ErrInternal, nullptr,
                       base::Sprintf("mkdir %s: not a directory", path));
  }
  return base::Error();
}

}  // namespace

base::Result<std::shared_ptr<Store>> OpenStore(std::string_view engine, const std::string& path,
                                               const OpenOptions& opts) {
  if (engine == "memstore") {
    // An in-memory store starts empty, so there is never an existing one to open. ErrorIfExists is
    // not looked at here.
    if (!opts.CreateIfMissing) {
      return yerror::New(yerror::ErrInternal, nullptr, "cannot open memstore");
    }
    return transactions::Wrap(memstore::New());
  }
  if (engine == "leveldb") {
    if (opts.CreateIfMissing) {
      if (base::Error err = mkdirAll(path)) return err;
    }
    base::Result<std::shared_ptr<Store>> st =
        leveldb::Open(path, {opts.CreateIfMissing, opts.ErrorIfExists, 0});
    // Corruption is recognised by the word in leveldb's status text, so whatever wraps that error
    // must keep the text. Other failures go back unchanged, with the directory left in place.
    if (!st.ok() && st.error().ToString().find("Corruption") != std::string::npos) {
      x::lib::ylog::Errorf("leveldb %s is corrupt.  Moving aside. %v", path, st.error());
      return handleCorruptLevelDB(path);
    }
    return st;
  }
  return yerror::New(yerror::ErrBadArg, nullptr, std::string(engine));
}

base::Error DestroyStore(std::string_view engine, const std::string& path) {
  if (engine == "memstore") return base::Error();
  if (engine == "leveldb") {
    std::error_code ec;
    // A failure part way can leave some of the directory's files behind.
    fs::remove_all(path, ec);
    if (ec) return yerror::New(yerror::ErrInternal, nullptr, ec.message());
    return base::Error();
  }
  return yerror::New(yerror::ErrBadArg, nullptr, std::string(engine));
}

void Init() {
  static std::once_flag once;
  // Concurrent callers wait for the first one to finish, so the errors are registered once any
  // call returns.
  std::call_once(once, [] {
    x::lib::ylog::Init();
    store::Init();
    yerror::RegisterAll({&ErrCorruptDatabase});
  });
}

}  // namespace x::ref::services::tidestore::store::util
