/*
 * Implements a lock between processes with files in one directory. TryLock links a finished
 * temporary file to lock0; if that name is taken, lockutil::StillHeld judges the content found
 * there. For a stale lock it claims one of the higher levels, reads lock0 again, and replaces it
 * only if it is unchanged. Lock repeats TryLock with randomized pauses, and mustLock wraps the
 * same object, turning errors into a fatal stop.
 */
#include "x/ref/services/agent/internal/lock/lock.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "base/fatal.h"
#include "base/fmt.h"
#include "base/mutex.h"
#include "base/time.h"
#include "x/ref/services/agent/internal/lockutil/lockutil.h"

namespace x::ref::services::agent::internal::lock {

namespace {

// Counts lock0 as well, which leaves lock1 to lock19 for breakers.
constexpr int kMaxLevels = 20;
constexpr int kMaxTries = 50;
constexpr const char* kTempPrefix = "templock";

base::Error sysError(const char* op, const std::string& path, int e) {
  return base::NewError(base::Sprintf("%s %s: %s", op, path, std::strerror(e)));
}

// A file's content; missing is set (no error) when it does not exist.
base::Result<std::string> readFile(const std::string& path, bool& missing) {
  missing = false;
  FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) {
    if (errno == ENOENT) {
      missing = true;
      return std::string();
    }
    return sysError("open", path, errno);
  }
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  bool bad = std::ferror(f) != 0;
  std::fclose(f);
  if (bad) return sysError("read", path, EIO);
  return out;
}

enum class Outcome { kGrabbed, kHeld, kStale, kFailed };

// The outcome starts as kFailed, so the early error returns in tryLock need to set only err.
struct attempt {
  Outcome outcome = Outcome::kFailed;
  std::string content;  // kStale: the holder's content
  base::Error err;      // kFailed
};

class dirLock final : public TryLockerSafe, public std::enable_shared_from_this<dirLock> {
 public:
  explicit dirLock(std::string dir)
      : dir_(std::move(dir)), randomizer_(static_cast<uint64_t>(base::Now().UnixNano())) {}

  base::Error Lock() override {
    for (;;) {
      auto took = TryLock();
      if (!took.ok()) return took.error();
      if (*took) return base::Error();
      sleep();
    }
  }

  std::shared_ptr<TryLocker> Must() override;

  base::Result<bool> TryLock() override {
    // Only passes that meet a live breaker or a changed lock0 are repeated. Each sleeps 100 to 120
    // ms, so 50 of them take 5 to 6 seconds before TryLock gives up.
    for (int tries = 0; tries < kMaxTries; tries++) {
      attempt a = tryLock(level(0));
      switch (a.outcome) {
        case Outcome::kGrabbed:
          return true;
        case Outcome::kHeld:
          return false;
        case Outcome::kFailed:
          return a.err;
        case Outcome::kStale:
          break;
      }
      std::string master = std::move(a.content);
      // Take the lowest level that is not stale.
      int taken = 0;
      bool retry = false;
      // The breaks below leave just the switch; taken and retry end the loop. If lock1 is stale
      // and lock2 is free, taken becomes 2.
      for (int l = 1; l < kMaxLevels && taken == 0 && !retry; l++) {
        attempt b = tryLock(level(l));
        switch (b.outcome) {
          case Outcome::kGrabbed:
            taken = l;
            break;
          case Outcome::kHeld:
            retry = true;  // somebody alive is breaking it
            break;
          case Outcome::kFailed:
            return b.err;
          case Outcome::kStale:
            break;  // its breaker died; try the next level
        }
      }
      if (retry) {
        sleep();
        continue;
      }
      if (taken == 0) {
        return base::NewError(base::Sprintf("max number of lock levels exceeded: %d", kMaxLevels));
      }
      bool missing = false;
      // The first judgement may be outdated by now: another breaker may have replaced lock0 and
      // removed its level file before we got ours. Without this second read we could overwrite a
      // live holder's lock.
      auto now = readFile(level(0), missing);
      if (!now.ok()) {
        // Our level file must go on each way out. This process is alive, so others would take the
        // file for a breaker at work and keep retrying.
        unlink(level(taken).c_str());
        return now.error();
      }
      if (!missing && *now == master) {
        if (base::Error err = poachLock()) {
          unlink(level(taken).c_str());
          return err;
        }
        // lock0 is already ours here, so whoever claims a freed level now finds changed content on
        // the second read and backs off. This also clears the stale levels below the one taken.
        for (int l = taken; l >= 1; l--) unlink(level(l).c_str());
        return true;
      }
      // Somebody broke or took it since we judged it.
      unlink(level(taken).c_str());
      sleep();
    }
    return base::NewError(base::Sprintf("max number of tries exceeded: %d", kMaxTries));
  }

  base::Error Unlock() override {
    std::string path = level(0);
    if (unlink(path.c_str()) != 0) return sysError("remove", path, errno);
    return base::Error();
  }

 private:
  std::string level(int n) const { return dir_ + "/lock" + std::to_string(n); }

  void sleep() {
    int64_t extra;
    {
      base::MutexLock l(&randMutex_);
      // Adds up to just under 20 ms, so that waiting processes do not poll in step. The generator
      // is shared by all threads using this object, hence the mutex, which is released before the
      // sleep.
      extra = std::uniform_int_distribution<int64_t>(0, 19'999'999)(randomizer_);
    }
    std::this_thread::sleep_for(std::chrono::nanoseconds(100'000'000 + extra));
  }

  // One attempt on one level file.
  attempt tryLock(const std::string& path) {
    attempt a;
    auto tmp = lockutil::CreateLockFile(dir_, kTempPrefix);
    if (!tmp.ok()) {
      a.err = tmp.error();
      return a;
    }
    // Removes the temporary name on every return. After a successful link the file lives on under
    // the lock's name.
    struct remover {
      std::string p;
      ~remover() { unlink(p.c_str()); }
    } rm{*tmp};
    // link fails if the name exists, so only one process can win, and readers never see a
    // half-written lock file.
    if (link(tmp->c_str(), path.c_str()) == 0) {
      a.outcome = Outcome::kGrabbed;
      return a;
    }
    if (errno != EEXIST) {
      a.err = sysError("link", path, errno);
      return a;
    }
    bool missing = false;
    auto content = readFile(path, missing);
    if (!content.ok()) {
      a.err = content.error();
      return a;
    }
    if (missing) {  // gone meanwhile: try again later
      // Counting this as held makes TryLock return false at level 0, and makes a breaker start
      // over at a higher level.
      a.outcome = Outcome::kHeld;
      return a;
    }
    auto held = lockutil::StillHeld(*content);
    if (!held.ok()) {
      a.err = held.error();
      return a;
    }
    if (*held) {
      a.outcome = Outcome::kHeld;
      return a;
    }
    a.outcome = Outcome::kStale;
    a.content = std::move(*content);
    return a;
  }

  // Replaces level 0 with our own content in one step.
  base::Error poachLock() {
    auto tmp = lockutil::CreateLockFile(dir_, kTempPrefix);
    if (!tmp.ok()) return tmp.error();
    // rename swaps the file in one step. Removing lock0 first would leave a moment in which
    // another process could link its own.
    if (rename(tmp->c_str(), level(0).c_str()) != 0) {
      base::Error err = sysError("rename", *tmp, errno);
      unlink(tmp->c_str());
      return err;
    }
    return base::Error();
  }

  const std::string dir_;
  base::Mutex randMutex_;
  std::mt19937_64 randomizer_ GUARDED_BY(randMutex_);
};

class mustLock final : public TryLocker {
 public:
  explicit mustLock(std::shared_ptr<TryLockerSafe> l) : l_(std::move(l)) {}
  void Lock() override {
    if (base::Error err = l_->Lock()) base::Fatal(base::Sprintf("lock: Lock failed: %v", err));
  }
  bool TryLock() override {
    auto r = l_->TryLock();
    if (!r.ok()) base::Fatal(base::Sprintf("lock: TryLock failed: %v", r.error()));
    // Reached only with a value, since Fatal stops the process on an error.
    return *r;
  }
  void Unlock() override {
    if (base::Error err = l_->Unlock()) base::Fatal(base::Sprintf("lock: Unlock failed: %v", err));
  }

 private:
  std::shared_ptr<TryLockerSafe> l_;
};

std::shared_ptr<TryLocker> dirLock::Must() {
  // shared_from_this needs an object owned by a shared_ptr, which NewDirLock provides; the wrapper
  // then keeps the lock object alive.
  return std::make_shared<mustLock>(shared_from_this());
}

}  // namespace

std::shared_ptr<TryLockerSafe> NewDirLock(const std::string& dir) {
  return std::make_shared<dirLock>(dir);
}

}  // namespace x::ref::services::agent::internal::lock
