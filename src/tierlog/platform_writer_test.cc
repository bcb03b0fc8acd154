/*
 * Checks how severities map to service priorities and how a record's bytes become log service
 * entries. The fixture installs a recording service globally, and a writer looks the service up at
 * each write, so the tests never pass it one.
 */
#include "tierlog/platform_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/log_service.h"

namespace tierlog {
namespace {

using ::testing::ElementsAre;
using Entry = platform::RecordingLogService::Entry;

class PlatformWriterTest : public ::testing::Test {
 protected:
  PlatformWriterTest() : service_(std::make_shared<platform::RecordingLogService>()) {
    platform::SetLogServiceForTest(service_);
  }
  ~PlatformWriterTest() override { platform::SetLogServiceForTest(nullptr); }

  std::shared_ptr<platform::RecordingLogService> service_;
};

TEST_F(PlatformWriterTest, Priorities) {
  struct Case {
    int32_t severity;
    int32_t priority;
  };
  // -3 and 9 lie outside the named severities and take the priority of the nearer end, 4 or 7.
  const Case cases[] = {{-3, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7}, {9, 7}};
  for (const Case& c : cases) {
    EXPECT_EQ(PlatformPriority(Severity(c.severity)), c.priority) << c.severity;
  }
}

TEST_F(PlatformWriterTest, OneEntryPerLine) {
  struct Case {
    std::string in;
    std::vector<std::string> entries;
  };
  // The explicit length 5 keeps the bytes after the zero, which a plain literal conversion would
  // drop.
  const Case cases[] = {
      {"a\nb\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"\n\nx\n", {"", "", "x"}},
      {"", {}},
      {std::string("a\0b\nc", 5), {"a", "c"}},  // a zero byte ends the entry
  };
  for (const Case& c : cases) {
    service_->Clear();
    std::unique_ptr<flushSyncWriter> w = newPlatformWriter("ylog", kWarning);
    base::Result<size_t> n = w->Write(c.in);
    ASSERT_TRUE(n.ok());
    // The count covers line feeds and bytes cut off after a zero: the last case returns 5 for two
    // one-character entries.
    EXPECT_EQ(*n, c.in.size());
    std::vector<Entry> got = service_->Entries();
    // Must stop the test on a mismatch, as the loop indexes c.entries by got's size.
    ASSERT_EQ(got.size(), c.entries.size()) << c.in;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], (Entry{5, "ylog", c.entries[i]}));
    }
  }
}

TEST_F(PlatformWriterTest, RejectedEntriesStillCountAsTaken) {
  class rejecting : public platform::LogService {
   public:
    int write(int32_t, const char*, const char*) override { return -1; }
  };
  // Replaces the fixture's recorder; the writer ignores the -1, so both refused lines still count,
  // 4 bytes in all.
  platform::SetLogServiceForTest(std::make_shared<rejecting>());
  std::unique_ptr<flushSyncWriter> w = newPlatformWriter("ylog", kError);
  base::Result<size_t> n = w->Write("x\ny\n");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 4u);
  EXPECT_TRUE(w->Flush().ok());
  EXPECT_TRUE(w->Sync().ok());
}

}  // namespace
}  // namespace tierlog
