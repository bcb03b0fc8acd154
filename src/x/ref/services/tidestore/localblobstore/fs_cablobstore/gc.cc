// Garbage collection: old temporaries, blob map entries of blobs whose
// descriptor is gone, and fragment files no blob refers to.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <string>

#include "base/path.h"
#include "base/strings.h"
#include "x/lib/ylog/ylog.h"
#include "x/ref/services/tidestore/localblobstore/fs_cablobstore/fs_cablobstore.h"
#include "x/ref/services/tidestore/localblobstore/fs_cablobstore/internal.h"

namespace x::ref::services::tidestore::localblobstore::fs_cablobstore {

namespace ylog = ::x::lib::ylog;
using y42::context::Ptr;

namespace {

// Removes every entry of dir last modified before threshold; failures leave
// files for a later collection.
void gcTemp(const std::string& dir, base::Time threshold) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> old;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string p = base::JoinPath(dir, n);
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;
    base::Time mtime = base::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (mtime.Before(threshold)) old.push_back(p);
  }
  ::closedir(d);
  for (const std::string& p : old) ::remove(p.c_str());
}

}  // namespace

base::Error FsCaBlobStore::GC(const Ptr& ctx) { return gcWithTempAge(ctx, base::Hour * 10); }

base::Error FsCaBlobStore::gcWithTempAge(const Ptr& ctx, base::Duration tempAge) {
  gcTemp(path("tmp"), base::Now().Add(-tempAge));

  std::set<std::string> spared;
  {
    base::MutexLock l(mu_);
    sparing_.push_back(&spared);
  }
  auto stopSparing = [&]() EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    auto it = std::find(sparing_.begin(), sparing_.end(), &spared);
    if (it != sparing_.end()) sparing_.erase(it);
  };
  base::Error err = census(ctx, &spared);
  if (err) stopSparing();
  return err;
}

base::Error FsCaBlobStore::census(const Ptr& ctx, std::set<std::string>* spared) {
  // Fragments are counted before descriptors are read: a fragment made after
  // this census is never in the set. A file under a name the store never
  // gives is no fragment of it, and is left alone.
  std::set<std::string> fragments;
  {
    std::unique_ptr<Stream> cas = ListCAIds(ctx);
    while (cas->Advance()) {
      std::string name = cas->Value();
      if (!isCanonicalName("cas", name)) {
        ylog::Errorf("fs_cablobstore: GC: skipping %q: not a fragment name", path(name));
        continue;
      }
      fragments.insert(std::move(name));
    }
    if (base::Error err = cas->Err()) return err;
  }

  std::map<std::string, std::string> census;  // blob name -> identifier
  {
    std::unique_ptr<blobmap::BlobStream> bs = bm_->NewBlobStream(ctx);
    std::string id;
    while (bs->Advance()) census[hashToFileName("blob", bs->Value(&id))] = id;
  }

  {
    std::unique_ptr<Stream> blobs = ListBlobIds(ctx);
    while (blobs->Advance()) {
      std::string name = blobs->Value();
      if (!isCanonicalName("blob", name)) {
        ylog::Errorf("fs_cablobstore: GC: skipping %q: not a blob name", path(name));
        continue;
      }
      base::Result<std::string> text = readDescriptor(name);
      if (!text.ok()) {
        struct stat st;
        if (::lstat(path(name).c_str(), &st) != 0) {
          // A blob deleted since it was listed protects nothing.
          if (errno == ENOENT) continue;
        } else if (!S_ISREG(st.st_mode)) {
          ylog::Errorf("fs_cablobstore: GC: skipping %q: not a plain file", path(name));
          continue;
        }
        return text.error();
      }
      base::Result<DescPtr> desc = parseDescriptor(ctx, name, *text);
      if (!desc.ok()) {
        // Torn or damaged: its blob cannot be read, but what it names is
        // not garbage either. Its index entries stay, and so does every
        // fragment named anywhere in it.
        ylog::Errorf("fs_cablobstore: GC: skipping blob %s, whose descriptor does not read: %v",
                     name, desc.error());
        census.erase(name);
        for (std::string_view line : base::Split(*text, '\n')) {
          for (std::string_view field : base::Split(line, ' ')) fragments.erase(std::string(field));
        }
        continue;
      }
      if (!descRef(desc->get())) return y42::yerror::New(errBlobDeleted, ctx, name);
      census.erase(name);
      {
        base::MutexLock l(mu_);
        for (const internal::blobFragment& f : (*desc)->fragment) fragments.erase(f.fileName);
      }
      descUnref(desc->get());
    }
    if (base::Error err = blobs->Err()) return err;
  }

  for (const auto& [name, id] : census) {
    base::Error err = bm_->DeleteBlob(ctx, id);
    // Another deletion of the blob may have got there first.
    if (err && y42::yerror::IDOf(err) != blobmap::errNoSuchBlob.ID) return err;
  }

  pausePoint("gc:census-done");
  {
    base::MutexLock l(mu_);
    for (const internal::blobDesc* d : activeDesc_) {
      for (const internal::blobFragment& f : d->fragment) fragments.erase(f.fileName);
    }
    for (const std::string& f : *spared) fragments.erase(f);
    sparing_.erase(std::find(sparing_.begin(), sparing_.end(), spared));
    // From here on a commit that takes up one of these names waits until
    // they are gone, then stores its own copy.
    toDelete_.push_back(&fragments);
  }
  pausePoint("gc:removing");
  std::set<std::string> dirs;  // the levels that held the removed files
  for (const std::string& name : fragments) {
    internal::unlinkInStore(rootName_, name);
    for (std::string_view d = base::Dir(name); d.find('/') != std::string_view::npos;
         d = base::Dir(d)) {
      dirs.insert(std::string(d));
    }
  }
  {
    // In reverse order every level comes before its parent, so a level
    // emptied by the removal of the one below it goes too; a level that
    // still holds something stays.
    base::WriterLock dl(dirMu_);
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
      internal::unlinkInStore(rootName_, *it, AT_REMOVEDIR);
    }
  }
  {
    base::MutexLock l(mu_);
    for (size_t i = 0; i < toDelete_.size(); ++i) {
      if (toDelete_[i] == &fragments) {
        toDelete_[i] = toDelete_.back();
        toDelete_.pop_back();
        break;
      }
    }
    gcDone_.SignalAll();
  }
  return base::Error();
}

}  // namespace x::ref::services::tidestore::localblobstore::fs_cablobstore
