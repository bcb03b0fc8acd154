// A helper for the tests that need a store's turn held.
#ifndef X_REF_SERVICES_TIDESTORE_STORE_TURN_TESTUTIL_H_
#define X_REF_SERVICES_TIDESTORE_STORE_TURN_TESTUTIL_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "x/ref/services/tidestore/store/store.h"
#include "x/ref/services/tidestore/store/turn.h"

namespace x::ref::services::tidestore::store::testutil {

// A retry loop of the calling thread that lost turn::kLossesBeforeTurn
// commits in a row and so holds st's turn, its next attempt begun: the turn
// is held until the loop is destroyed or its lease lapses. Null, and the
// test fails, when st has no turn or the loop did not take it.
inline std::unique_ptr<internal::retryLoop> HoldTurn(Store& st) {
  internal::turn* t = st.commitTurn();
  if (t == nullptr) {
    ADD_FAILURE() << "the store has no turn";
    return nullptr;
  }
  auto loop = std::make_unique<internal::retryLoop>(st, nullptr);
  for (int64_t i = 0; i < internal::turn::kLossesBeforeTurn; ++i) {
    if (loop->beforeAttempt() || loop->afterLoss()) {
      ADD_FAILURE() << "a wait of the loop failed";
      return nullptr;
    }
  }
  if (loop->beforeAttempt() || !t->heldForTest()) {
    ADD_FAILURE() << "the loop does not hold the turn";
    return nullptr;
  }
  return loop;
}

}  // namespace x::ref::services::tidestore::store::testutil

#endif  // X_REF_SERVICES_TIDESTORE_STORE_TURN_TESTUTIL_H_
