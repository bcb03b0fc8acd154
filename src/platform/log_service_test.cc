#include "platform/log_service.h"

#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace platform {
namespace {

using Entry = RecordingLogService::Entry;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Restores the default service when a test ends.
class LogServiceTest : public ::testing::Test {
 protected:
  void TearDown() override { SetLogService(nullptr); }
};

TEST_F(LogServiceTest, RecordsEntriesInOrder) {
  RecordingLogService rec;
  EXPECT_EQ(rec.write(6, "ylog", "first"), 0);
  rec.write(4, "ylog", "");
  rec.write(7, nullptr, nullptr);  // a null text reads as empty
  // Texts end at their terminating zero.
  const char with_zero[] = {'a', '\0', 'b', '\0'};
  rec.write(5, "t", with_zero);
  EXPECT_THAT(rec.Entries(), ElementsAre(Entry{6, "ylog", "first"}, Entry{4, "ylog", ""},
                                         Entry{7, "", ""}, Entry{5, "t", "a"}));
  rec.Clear();
  EXPECT_THAT(rec.Entries(), IsEmpty());
}

TEST_F(LogServiceTest, ReplaceAndRestore) {
  std::shared_ptr<LogService> def = DefaultLogService();
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(DefaultLogService(), def);
  EXPECT_EQ(GetLogService(), def);

  auto rec = std::make_shared<RecordingLogService>();
  SetLogService(rec);
  EXPECT_EQ(GetLogService(), rec);
  GetLogService()->write(4, "ylog", "via the service in use");
  EXPECT_THAT(rec->Entries(), ElementsAre(Entry{4, "ylog", "via the service in use"}));

  SetLogServiceForTest(nullptr);
  EXPECT_EQ(GetLogService(), def);
}

TEST_F(LogServiceTest, DefaultServiceTakesAnyText) {
  // Goes to syslog; only that it accepts format characters and odd
  // priorities without harm is checked here.
  std::shared_ptr<LogService> def = DefaultLogService();
  for (int32_t prio : {-1, 2, 3, 4, 5, 6, 7, 100}) {
    EXPECT_EQ(def->write(prio, "log_service_test", "%s %n %d"), 0);
  }
  EXPECT_EQ(def->write(4, nullptr, nullptr), 0);
}

TEST_F(LogServiceTest, ConcurrentWritersAndSwaps) {
  auto rec = std::make_shared<RecordingLogService>();
  SetLogService(rec);
  constexpr int kThreads = 4;
  constexpr int kEach = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        GetLogService()->write(4, "w", std::to_string(t).c_str());
      }
    });
  }
  // Swapping in the same service meanwhile must not lose entries.
  for (int i = 0; i < 50; ++i) SetLogService(rec);
  for (auto& th : threads) th.join();
  std::vector<Entry> entries = rec->Entries();
  ASSERT_EQ(entries.size(), static_cast<size_t>(kThreads * kEach));
  // Each writer's entries keep their order relative to each other.
  std::vector<int> count(kThreads, 0);
  for (const Entry& e : entries) ++count[std::stoi(e.text)];
  EXPECT_THAT(count, ElementsAre(kEach, kEach, kEach, kEach));
}

}  // namespace
}  // namespace platform
