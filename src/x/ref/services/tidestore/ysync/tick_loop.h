// The loop of the engine's periodic threads: fn on every tick of period,
// until closed fires.
#ifndef X_REF_SERVICES_TIDESTORE_YSYNC_TICK_LOOP_H_
#define X_REF_SERVICES_TIDESTORE_YSYNC_TICK_LOOP_H_

#include <functional>
#include <optional>

#include "base/select.h"
#include "base/signal.h"
#include "base/time.h"
#include "base/timer.h"

namespace x::ref::services::tidestore::ysync {

inline void tickUntilClosed(const base::SignalPtr& closed, base::Duration period,
                            const std::function<void()>& fn) {
  base::Ticker ticker(period);
  while (!closed->Closed()) {
    bool tick = false;
    base::Select()
        .Recv(ticker.C(), [&](std::optional<base::Time> t) { tick = t.has_value(); })
        .OnSignal(closed)
        .Run();
    if (!tick || closed->Closed()) continue;
    fn();
  }
}

}  // namespace x::ref::services::tidestore::ysync

#endif  // X_REF_SERVICES_TIDESTORE_YSYNC_TICK_LOOP_H_
