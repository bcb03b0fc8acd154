/*
 * Checks which manager is found behind a logger: the logger itself, one reached through nested
 * contexts, or the placeholder. Results are compared by address, so an equal but separate object
 * would fail.
 */
#include "x/ref/internal/logger/manager.h"

#include <gtest/gtest.h>

#include "base/flag.h"
#include "tierlog/log.h"
#include "x/lib/ylog/ylog.h"
#include "y42/context/context.h"

namespace x::ref::internal::logger {
namespace {

namespace context = y42::context;
namespace ylog = x::lib::ylog;

TEST(ManagerTest, FindsTheProcessLoggerThroughContexts) {
  const std::shared_ptr<ylog::Logger>& process = ylog::Log();
  // Converted to the ManageLog base first, because that base of the logger may have a different
  // address from the logger object.
  const ManageLog* want = process.get();
  EXPECT_EQ(Manager(process).get(), want);

  context::Ptr root = context::RootContext().first;
  context::Ptr ctx = context::WithLogger(root, process);
  EXPECT_EQ(Manager(ctx).get(), want);

  // A context whose logger is another context: the innermost logger counts.
  context::Ptr outer = context::WithLogger(root, ctx);
  // The walk takes two steps here, from outer to ctx and from ctx to the process logger.
  EXPECT_EQ(Manager(outer).get(), want);

  // A logger of its own is its own manager.
  base::FlagSet fs("test");
  // Declared after fs and before the logger, so that destruction runs in the safe reverse order.
  ylog::LoggingFlags flags(&fs);
  std::shared_ptr<ylog::Logger> mine = ylog::Logger::New("mine", &flags);
  EXPECT_EQ(Manager(context::WithLogger(root, mine)).get(),
            static_cast<const ManageLog*>(mine.get()));
}

TEST(ManagerTest, PlaceholderForOtherLoggers) {
  context::Ptr root = context::RootContext().first;  // logs into Discard
  // Three ways to find no manager: a context that ends at Discard, Discard itself and a null
  // pointer.
  for (const auto& logger :
       {std::shared_ptr<const y42::logging::Logger>(root), y42::logging::Discard(),
        std::shared_ptr<const y42::logging::Logger>()}) {
    std::shared_ptr<const ManageLog> m = Manager(logger);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->LogDir(), "");  // not the temporary directory
    EXPECT_NE(m->LogDir(), tierlog::SystemTempDir());
    EXPECT_EQ(m->Stats(), LogStats{});
    EXPECT_TRUE(m->ConfigureFromFlags().ok());
    EXPECT_TRUE(m->ExplicitlySetFlags().empty());
  }
}

}  // namespace
}  // namespace x::ref::internal::logger
