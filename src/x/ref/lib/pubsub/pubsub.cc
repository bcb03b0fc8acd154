/*
 * Runs each named stream as one task that reads the input channel, stores the newest setting per
 * name and sends it on to the subscriber channels. CreateStream starts the task. ForkStream,
 * CloseFork and Latest never talk to it directly: they change or copy the stream's record under
 * its lock, and the task sees the change at its next setting. Shutdown reaches the tasks only
 * through the shared stop signal, after which they keep reading and recording until their inputs
 * close.
 */
#include "x/ref/lib/pubsub/pubsub.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "base/select.h"

namespace x::ref::lib::pubsub {

constexpr yerror::Package kPkg{"yx/x/ref/lib/pubsub"};
// These formats name no component or operation: {3} is the stream.
const yerror::ErrorDef<> errNeedNonNilChannel{kPkg, "errNeedNonNilChannel", yerror::NoRetry,
                                              "must provide a non-nil channel"};
const yerror::ErrorDef<std::string> errStreamExists{kPkg, "errStreamExists", yerror::NoRetry,
                                                    "stream {3} already exists"};
const yerror::ErrorDef<std::string> errStreamShutDown{kPkg, "errStreamShutDown", yerror::NoRetry,
                                                      "stream {3} has been shut down"};
const yerror::ErrorDef<std::string> errStreamDoesntExist{
    kPkg, "errStreamDoesntExist", yerror::NoRetry, "stream {3} doesn't exist"};

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    yerror::Init();
    yerror::RegisterAll(
        {&errNeedNonNilChannel, &errStreamExists, &errStreamShutDown, &errStreamDoesntExist});
  });
}

// One stream. desc and in are constant; the rest is guarded by mu.
struct Publisher::fork {
  fork(std::string d, SettingChan i) : desc(std::move(d)), in(std::move(i)) {}

  // Closes every subscriber channel and forgets them.
  void closeChans() EXCLUDES(mu) {
    // Emptying the list makes a second call harmless, as when the input ends after a shutdown.
    base::WriterLock l(&mu);
    for (const SettingChan& ch : outs) ch.Close();
    outs.clear();
  }

  // The stream's task: records and forwards settings until the input ends.
  void flow(const base::SignalPtr& stop) {
    bool stopped = false;
    for (;;) {
      std::optional<SettingPtr> v;
      bool closed = false;
      base::Select sel;
      sel.Recv(in, [&](std::optional<SettingPtr> got) {
        if (got) {
          v = std::move(got);
        } else {
          closed = true;
        }
      });
      // Once seen, the stop signal is left out: it stays closed, so waiting on it again would
      // return at once and spin the loop.
      if (!stopped) sel.OnSignal(stop, [&] { stopped = true; });
      std::move(sel).Run();
      if (closed) {
        closeChans();
        return;
      }
      if (!v) {  // the stop signal: handled once
        closeChans();
        continue;
      }
      std::vector<SettingChan> targets;
      {
        // Recording and copying the list in one hold pairs with ForkStream: a subscriber joins
        // either before both or after both. The copy lets the sends run unlocked, so a slow
        // subscriber does not block Latest.
        base::WriterLock l(&mu);
        // A later setting replaces the earlier: x=1 then x=3 leaves x=3.
        vals[(*v)->Name()] = *v;
        targets = outs;
      }
      for (const SettingChan& ch : targets) {
        if (stopped) break;  // every subscriber is gone
        // A shutdown while a subscriber is slow ends the wait: its channel
        // is closed with the others.
        base::Select()
            .Send(ch, *v)
            .OnSignal(stop,
                      [&] {
                        // Set here too, so that the loop over targets ends and the outer loop does
                        // not handle the signal again.
                        stopped = true;
                        closeChans();
                      })
            .Run();
      }
    }
  }

  const std::string desc;
  const SettingChan in;
  base::SharedMutex mu;
  std::map<std::string, SettingPtr> vals GUARDED_BY(mu);
  std::vector<SettingChan> outs GUARDED_BY(mu);
};

Publisher::Publisher() : stop_(base::NewSignal()) { Init(); }

Publisher::~Publisher() {
  Shutdown();
  std::map<std::string, base::Task> tasks;
  {
    base::WriterLock l(&mu_);
    tasks = std::move(tasks_);
  }
  // Joined without the lock, since each wait lasts until that stream's input is closed.
  for (auto& [name, t] : tasks) t.Join();
}

base::Result<base::SignalPtr> Publisher::CreateStream(const std::string& name,
                                                      const std::string& description,
                                                      SettingChan input) {
  if (input.IsNil()) return errNeedNonNilChannel.New(nullptr);
  base::WriterLock l(&mu_);
  if (streams_.count(name)) return errStreamExists.New(nullptr, name);
  auto f = std::make_shared<fork>(description, std::move(input));
  streams_[name] = f;
  base::SignalPtr stop = stop_;
  // The task shares ownership of the fork and holds its own copy of the signal, so it uses nothing
  // of the Publisher itself.
  tasks_[name] = base::Go("pubsub-" + name, [f, stop] { f->flow(stop); });
  return stop_;
}

base::Result<Stream> Publisher::ForkStream(const std::string& name, SettingChan ch) {
  base::WriterLock l(&mu_);
  if (shutdown_) return errStreamShutDown.New(nullptr, name);
  auto it = streams_.find(name);
  if (it == streams_.end()) return errStreamDoesntExist.New(nullptr, name);
  if (ch.IsNil()) return errNeedNonNilChannel.New(nullptr);
  fork& f = *it->second;
  Stream st{name, f.desc, {}};
  // Held across both the copy and the append; releasing it between them could let a setting miss
  // both.
  base::WriterLock fl(&f.mu);
  st.Latest = f.vals;
  f.outs.push_back(std::move(ch));
  return st;
}

base::Error Publisher::CloseFork(const std::string& name, const SettingChan& ch) {
  base::WriterLock l(&mu_);
  if (shutdown_) return errStreamShutDown.New(nullptr, name);
  auto it = streams_.find(name);
  if (it == streams_.end()) return errStreamDoesntExist.New(nullptr, name);
  fork& f = *it->second;
  base::WriterLock fl(&f.mu);
  auto pos = std::find(f.outs.begin(), f.outs.end(), ch);
  // Removes the first match only, so a channel subscribed twice needs two calls.
  if (pos != f.outs.end()) f.outs.erase(pos);
  return base::Error();
}

std::optional<Stream> Publisher::Latest(const std::string& name) {
  base::WriterLock l(&mu_);
  auto it = streams_.find(name);
  if (it == streams_.end()) return std::nullopt;
  fork& f = *it->second;
  base::ReaderLock fl(&f.mu);
  return Stream{name, f.desc, f.vals};
}

std::string Publisher::String() {
  base::ReaderLock l(&mu_);
  if (shutdown_) return "shutdown";
  std::string out;
  for (const auto& [name, f] : streams_) out += base::Sprintf("(%s: %s) ", name, f->desc);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

void Publisher::Shutdown() {
  base::WriterLock l(&mu_);
  if (shutdown_) return;
  // Flag and signal change in one hold of the lock: a ForkStream that came earlier is already
  // listed when the tasks close their channels, and a later one is refused.
  shutdown_ = true;
  stop_->Close();
}

}  // namespace x::ref::lib::pubsub
