// The resolution cache of the namespace client (internal): answers of
// resolution steps keyed by the part of a name each answer covers, valid
// until the earliest deadline of their servers, and the servers that lately
// answered as if they were no mount table.
//
// Keys are cleaned rooted prefixes: a mount-table server's address followed
// by the part of a name that server resolved ("/mt:1/a/b"). A lookup tries
// the whole name, then backs up one element at a time; the longest cached
// prefix decides, and a stale one hides a shorter live one.
//
// The time-to-live cache holds at most kMaxEntries; adding a new key to a
// full cache first cuts it below kCleanTo (stale entries first, then
// random ones), so cleaning is paid once per kMaxEntries - kCleanTo new keys.
// All of its operations run under its one mutex and call nothing outside
// it except the verbosity-2 log line of lookup. The null cache holds nothing.
#ifndef X_REF_RUNTIME_INTERNAL_NAMING_NAMESPACE_CACHE_H_
#define X_REF_RUNTIME_INTERNAL_NAMING_NAMESPACE_CACHE_H_

#include <cstddef>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "y42/context/context_fwd.h"
#include "y42/naming/glob_reply.h"

namespace x::ref::runtime::internal::naming::namespace_ {

namespace ynaming = ::y42::naming;

class cache {
 public:
  virtual ~cache() = default;
  // Removes every key that begins, as text, with one of the cleaned names.
  virtual void forget(const y42::context::Ptr& ctx, const std::vector<std::string>& names) = 0;
  // Whether the server text is marked as no mount table (an expired mark is
  // removed and answers false).
  virtual bool isNotMT(const std::string& server) = 0;
  // The live answer of the longest cached prefix of the name, its Name set to
  // the rest of the name; ErrNoSuchName on a miss or a stale answer.
  virtual base::Result<ynaming::MountEntry> lookup(const y42::context::Ptr& ctx,
                                                   const std::string& name) = 0;
  // Stores the answer under the prefix less the answer's Name; cleans
  // entry.Name in place.
  virtual void remember(const y42::context::Ptr& ctx, const std::string& prefix,
                        ynaming::MountEntry& entry) = 0;
  // Marks the server text as no mount table for kNotMTFor; never a text
  // holding "@@" (an endpoint).
  virtual void setNotMT(const std::string& server) = 0;
  // True for the null cache.
  virtual bool isNull() const = 0;
};

class ttlCache final : public cache {
 public:
  static constexpr size_t kMaxEntries = 4000;
  static constexpr size_t kCleanTo = 3000;
  static constexpr base::Duration kNotMTFor = 60 * base::Second;

  // `clock` null: the system clock.
  explicit ttlCache(base::Clock* clock = nullptr);

  void forget(const y42::context::Ptr& ctx, const std::vector<std::string>& names) override
      EXCLUDES(mu_);
  bool isNotMT(const std::string& server) override EXCLUDES(mu_);
  base::Result<ynaming::MountEntry> lookup(const y42::context::Ptr& ctx,
                                           const std::string& name) override EXCLUDES(mu_);
  void remember(const y42::context::Ptr& ctx, const std::string& prefix,
                ynaming::MountEntry& entry) override EXCLUDES(mu_);
  void setNotMT(const std::string& server) override EXCLUDES(mu_);
  bool isNull() const override { return false; }

  size_t size() const EXCLUDES(mu_);

 private:
  void cleaner() REQUIRES(mu_);

  base::Clock* const clock_;  // constant
  mutable base::Mutex mu_;
  std::map<std::string, ynaming::MountEntry> entries_ GUARDED_BY(mu_);
  std::map<std::string, base::Time> notMT_ GUARDED_BY(mu_);
  std::mt19937_64 rng_ GUARDED_BY(mu_);
};

class nullCache final : public cache {
 public:
  void forget(const y42::context::Ptr&, const std::vector<std::string>&) override {}
  bool isNotMT(const std::string&) override { return false; }
  base::Result<ynaming::MountEntry> lookup(const y42::context::Ptr& ctx,
                                           const std::string& name) override;
  void remember(const y42::context::Ptr&, const std::string&, ynaming::MountEntry&) override {}
  void setNotMT(const std::string&) override {}
  bool isNull() const override { return true; }
};

// An entry is stale when one of its servers' deadlines lies before now (a
// zero deadline included); an entry without servers never is.
bool isStale(base::Time now, const ynaming::MountEntry& e);

}  // namespace x::ref::runtime::internal::naming::namespace_

#endif  // X_REF_RUNTIME_INTERNAL_NAMING_NAMESPACE_CACHE_H_
