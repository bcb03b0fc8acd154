// Helpers for the storage engine's tests.
#ifndef X_REF_SERVICES_TIDESTORE_STORE_STORE_TESTUTIL_H_
#define X_REF_SERVICES_TIDESTORE_STORE_STORE_TESTUTIL_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "x/ref/services/tidestore/store/store.h"

namespace x::ref::services::tidestore::store::testutil {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Every pair of the stream; a stream error fails the test.
Pairs Drain(Stream& s);
Pairs ScanAll(StoreReader& r, std::string_view start, std::string_view limit);

// Expects an error with the identifier whose text contains `contains`.
void ExpectErr(const base::Error& err, std::string_view id, std::string_view contains);

// A fresh directory under the system's temporary directory.
std::string TempDir();

// Starts this test program again, running only the test `filter`, with each
// env entry set and `fdEnv` naming the write end of a pipe the child reports
// on. Once the child's first report arrives (or after firstWaitMs), it runs
// up to maxRunMs more at random and is killed with SIGKILL. Returns the whole
// lines it reported (a torn last line is dropped); the test fails if the
// child ended by itself.
std::vector<std::string> KillChildAtRandom(std::string_view filter, const Pairs& env,
                                           const char* fdEnv, int firstWaitMs, int maxRunMs);

// Starts this test program again, running only the test `filter`, with each
// env entry set and `fdEnv` naming the write end of a pipe the child reports
// on, and waits for it to end. Returns the lines it reported; the test fails
// if the child did not exit with status 0.
std::vector<std::string> RunChild(std::string_view filter, const Pairs& env, const char* fdEnv);

}  // namespace x::ref::services::tidestore::store::testutil

#endif  // X_REF_SERVICES_TIDESTORE_STORE_STORE_TESTUTIL_H_
