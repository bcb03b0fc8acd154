// The change log: markers, batch reading, the next-number search and the
// watcher.
#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/fmt.h"
#include "x/lib/ylog/ylog.h"
#include "x/ref/services/tidestore/common/keys.h"
#include "x/ref/services/tidestore/store/util/util.h"
#include "x/ref/services/tidestore/store/watchable/types.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "x/ref/services/tidestore/store/watchable/watchable_internal.h"
#include "y42/yom/oneshot.h"

namespace x::ref::services::tidestore::store::watchable {

namespace common = ::x::ref::services::tidestore::common;
namespace yerror = ::y42::yerror;
namespace ylog = ::x::lib::ylog;

namespace internal {

// How long the relay waits after waking the clients before it takes the
// next commit signal: a bound on what coalescing adds to a watch's delay.
constexpr std::chrono::microseconds kRelayPause{200};

void logEntryKeyInto(std::string* out, uint64_t seq) {
  // "l", 0xFE, then seq as 16 lower-case hex digits: built in place, as every
  // committed operation makes one.
  static constexpr char kDigits[] = "0123456789abcdef";
  out->assign(common::LogPrefix.size() + 1 + 16, '0');
  std::string& key = *out;
  key.replace(0, common::LogPrefix.size(), common::LogPrefix);
  key[common::LogPrefix.size()] = common::kKeyPartSep;
  for (size_t i = key.size(); seq != 0; seq >>= 4) key[--i] = kDigits[seq & 0xf];
}

std::string logEntryKey(uint64_t seq) {
  std::string key;
  logEntryKeyInto(&key, seq);
  return key;
}

base::Result<uint64_t> parseResumeMarker(std::string_view marker) {
  // Everything after the first separator, without splitting the marker
  // into copies: the watcher parses one per batch it reads.
  auto unknown = [&] { return yerror::New(ErrUnknownResumeMarker, nullptr, std::string(marker)); };
  size_t sep = marker.find(common::kKeyPartSep);
  if (sep == std::string_view::npos || sep + 1 == marker.size()) return unknown();
  uint64_t n = 0;
  for (char c : marker.substr(sep + 1)) {
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0 || n > (UINT64_MAX >> 4)) return unknown();
    n = n * 16 + static_cast<uint64_t>(d);
  }
  return n;
}

base::Result<bool> logEntryExists(StoreReader& reader, uint64_t seq) {
  std::string value;
  base::Error err = reader.Get(logEntryKey(seq), &value);
  if (!err) return true;
  if (yerror::IDOf(err) == ErrUnknownKey.ID) return false;
  return err;
}

base::Result<uint64_t> getNextLogSeq(StoreReader& reader) {
  // A log starts at entry 0, found with a point read. Only a log that does
  // not is looked for with a stream, which on an empty log would read on
  // into what follows it in the engine (the rows, however large).
  base::Result<bool> atZero = logEntryExists(reader, 0);
  if (!atZero.ok()) return atZero.error();
  base::Result<uint64_t> first = uint64_t{0};
  if (!*atZero) {
    auto [start, limit] = common::ScanPrefixArgs(common::LogPrefix, "");
    std::shared_ptr<Stream> s = reader.Scan(start, limit);
    if (!s->Advance()) {
      if (base::Error err = s->Err()) return err;
      return uint64_t{0};
    }
    std::string key;
    s->Key(&key);
    s->Cancel();
    first = parseResumeMarker(key);
    if (!first.ok()) return first.error();
  }
  // Probe forward in doubling steps, then halve back down to the last entry.
  uint64_t seq = *first, step = 1;
  for (;;) {
    base::Result<bool> exists = logEntryExists(reader, seq + step);
    if (!exists.ok()) return exists.error();
    if (!*exists) break;
    seq += step;
    step *= 2;
  }
  while (step > 1) {
    step /= 2;
    base::Result<bool> exists = logEntryExists(reader, seq + step);
    if (!exists.ok()) return exists.error();
    if (*exists) seq += step;
  }
  return seq + 1;
}

void versionKeyInto(std::string* out, std::string_view key) {
  out->assign(common::VersionPrefix);
  out->push_back(common::kKeyPartSep);
  out->append(key);
}

void atVersionKeyInto(std::string* out, std::string_view key, std::string_view version) {
  // One resize and two copies: this runs once per row of a scan.
  out->resize(key.size() + 1 + version.size());
  char* p = out->data();
  key.copy(p, key.size());
  p[key.size()] = common::kKeyPartSep;
  version.copy(p + key.size() + 1, version.size());
}

std::string makeVersionKey(std::string_view key) {
  std::string out;
  versionKeyInto(&out, key);
  return out;
}

std::string makeAtVersionKey(std::string_view key, std::string_view version) {
  std::string out;
  atVersionKeyInto(&out, key, version);
  return out;
}

watcher::watcher() {
  {
    base::WriterLock l(&set_->mu);
    set_->clients.emplace();
  }
  base::MutexLock l(&taskMu_);
  task_ = base::Go("watcher", [this] { watcherLoop(); });
  // Without its thread, each commit wakes the clients itself: a watch must
  // not miss its updates for want of a thread.
  relayInline_ = !task_.started();
}

watcher::~watcher() { close(); }

void watcher::watcherLoop() {
  while (updater_.Recv()) {
    {
      base::ReaderLock l(&set_->mu);
      if (!set_->clients) continue;
      for (const SignalChan& c : *set_->clients) c.TrySend(true);
    }
    // Commits that land meanwhile are told together, at the next turn: their
    // signals find the queue full and wake nobody. Waking this thread is
    // most of what a watched commit costs its committer beyond an unwatched
    // one, and a watcher told of several commits at once reads them in one
    // pass.
    std::this_thread::sleep_for(kRelayPause);
  }
}

void watcher::broadcastUpdates() {
  base::ReaderLock l(&set_->mu);
  if (!set_->clients) {
    ylog::Error("broadcastUpdates() called on a closed watcher");
    return;
  }
  // With no client there is no one to wake; a client registered later starts
  // with an empty queue either way.
  if (set_->clients->empty()) return;
  if (!relayInline_) {
    updater_.TrySend(true);
    return;
  }
  for (const SignalChan& c : *set_->clients) c.TrySend(true);
}

namespace {
void closeAndDrain(const SignalChan& c) {
  c.Close();
  while (c.TryRecv()) {
  }
}
}  // namespace

std::pair<SignalChan, std::function<void()>> watcher::watchUpdates() {
  SignalChan c(1);
  base::WriterLock l(&set_->mu);
  if (!set_->clients) {
    c.Close();
    return {c, [] {}};
  }
  set_->clients->push_back(c);
  return {c, [set = set_, c] {
            base::WriterLock l(&set->mu);
            if (!set->clients) return;
            auto it = std::find(set->clients->begin(), set->clients->end(), c);
            if (it == set->clients->end()) return;
            set->clients->erase(it);
            closeAndDrain(c);
          }};
}

void watcher::close() {
  {
    base::WriterLock l(&set_->mu);
    if (set_->clients) {
      for (const SignalChan& c : *set_->clients) closeAndDrain(c);
      set_->clients.reset();
      closeAndDrain(updater_);
    }
  }
  base::MutexLock l(&taskMu_);
  if (task_.joinable()) task_.Join();
}

}  // namespace internal

std::string MakeResumeMarker(uint64_t seq) { return internal::logEntryKey(seq); }

std::pair<std::string, base::Error> GetResumeMarker(StoreReader& reader) {
  base::Result<uint64_t> seq = internal::getNextLogSeq(reader);
  if (!seq.ok()) return {MakeResumeMarker(0), seq.error()};
  return {MakeResumeMarker(*seq), base::Error()};
}

base::Result<LogBatch> ReadBatchFromLog(store::Store& st, std::string_view marker) {
  base::Result<uint64_t> n = internal::parseResumeMarker(marker);
  if (!n.ok()) return n.error();
  // Entry by entry from the marker's number, with point reads: the numbers
  // are dense. A stream would read on past the log's last entry into what
  // follows it in the engine (the rows, however large their values), once
  // for every watch at every commit.
  uint64_t seq = *n;
  LogBatch batch;
  std::string key, value;
  for (;;) {
    internal::logEntryKeyInto(&key, seq);
    if (base::Error err = st.Get(key, &value)) {
      if (yerror::IDOf(err) != ErrUnknownKey.ID) return err;
      if (!batch.Entries.empty()) {
        std::string what =
            base::Sprintf("end of batch not found after %d entries", batch.Entries.size());
        ylog::Errorf("%s", what);
        return yerror::New(util::ErrCorruptDatabase, nullptr, what);
      }
      break;
    }
    ++seq;
    LogEntry entry;
    if (base::Error err = y42::yom::Decode(value, &entry)) return err;
    bool last = !entry.Continued;
    batch.Entries.push_back(std::move(entry));
    if (last) break;
  }
  batch.Next = internal::logEntryKey(seq);
  return batch;
}

std::pair<SignalChan, std::function<void()>> WatchUpdates(const std::shared_ptr<store::Store>& st) {
  auto* w = dynamic_cast<Store*>(st.get());
  if (w == nullptr) base::Fatal("WatchUpdates: not a watchable store");
  return w->watcher().watchUpdates();
}

}  // namespace x::ref::services::tidestore::store::watchable
