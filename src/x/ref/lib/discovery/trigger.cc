#include "x/ref/lib/discovery/trigger.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/select.h"

namespace x::ref::lib::discovery {

Trigger::Trigger() : addCh_(0) {
  loop_ = base::Go("discovery-trigger", [this] { loop(); });
}

Trigger::~Trigger() {
  Stop();
  loop_.Join();
}

void Trigger::Add(std::function<void()> callback, base::SignalPtr signal) {
  // A send on the closed queue (after Stop) drops the registration.
  addCh_.Send(addRequest{std::move(callback), std::move(signal)});
}

void Trigger::Stop() {
  if (!addCh_.Closed()) addCh_.Close();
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
    base::Task t = base::Go("discovery-trigger-cb", cb);
    // Without a thread the callback still must run: here, late but once.
    if (!t.started()) {
      cb();
    } else {
      t.Detach();
    }
  }
}

}  // namespace x::ref::lib::discovery
