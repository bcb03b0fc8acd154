#include "x/ref/lib/discovery/trigger.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/select.h"

namespace x::ref::lib::discovery {

Trigger::Trigger() : addCh_(0) {
  base::MutexLock l(&stopMu_);
  loop_ = base::Go("discovery-trigger", [this] { loop(); });
  // Without a loop nobody takes a registration: Add must not wait for one.
  if (!loop_.started()) addCh_.Close();
}

Trigger::~Trigger() { Stop(); }

bool Trigger::Add(std::function<void()> callback, base::SignalPtr signal) {
  // A send on the closed queue (after Stop) drops the registration.
  return addCh_.Send(addRequest{std::move(callback), std::move(signal)});
}

void Trigger::Stop() {
  base::MutexLock l(&stopMu_);
  if (!addCh_.Closed()) addCh_.Close();
  if (loop_.joinable()) loop_.Join();
  // The loop starts no callback any more.
  callbacks_.Close();
}

void Trigger::loop() {
  std::vector<std::function<void()>> callbacks;
  std::vector<base::SignalPtr> signals;
  callbacks.reserve(4);
  signals.reserve(4);
  for (;;) {
    bool closed = false;
    int fired = -1;
    base::Select sel;
    sel.Recv(addCh_, [&](std::optional<addRequest> r) {
      if (!r) {
        closed = true;
        return;
      }
      callbacks.push_back(std::move(r->callback));
      signals.push_back(std::move(r->sc));
    });
    for (size_t i = 0; i < signals.size(); ++i) {
      sel.OnSignal(signals[i], [&fired, i] { fired = static_cast<int>(i); });
    }
    std::move(sel).Run();
    if (closed) return;
    if (fired < 0) continue;
    std::function<void()> cb = std::move(callbacks[fired]);
    callbacks[fired] = std::move(callbacks.back());
    callbacks.pop_back();
    signals[fired] = std::move(signals.back());
    signals.pop_back();
    // Without a thread the callback still must run: here, late but once.
    if (callbacks_.Go("discovery-trigger-cb", cb)) cb();
  }
}

}  // namespace x::ref::lib::discovery
