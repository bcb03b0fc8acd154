// For tests: what a logger writes to standard error while the capture
// lives, kept in place of being written.
//
//   x::lib::ylog::testing::StderrCapture log(*ylog::Log());
//   DoSomethingThatLogs();
//   EXPECT_NE(log.Text().find("stop asked"), std::string::npos);
#ifndef X_LIB_YLOG_CAPTURE_TESTUTIL_H_
#define X_LIB_YLOG_CAPTURE_TESTUTIL_H_

#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "x/lib/ylog/ylog.h"

namespace x::lib::ylog::testing {

class StderrCapture {
 public:
  explicit StderrCapture(const Logger& logger) : logger_(logger) {
    logger_.leveled().SetStderrForTest([this](std::string_view text) {
      base::MutexLock l(mu_);
      text_.append(text);
    });
  }
  ~StderrCapture() { logger_.leveled().SetStderrForTest(nullptr); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string Text() {
    base::MutexLock l(mu_);
    return text_;
  }

 private:
  const Logger& logger_;
  base::Mutex mu_;
  std::string text_ GUARDED_BY(mu_);
};

}  // namespace x::lib::ylog::testing

#endif  // X_LIB_YLOG_CAPTURE_TESTUTIL_H_
