// A Bluetooth LE medium inside one process: drivers made from one TestAir
// see each other's services as a radio would, so advertising and scanning
// plugins meet without hardware. Each driver reports what its scan finds
// on a thread of its own; calls to a handler never come from the thread
// that published the service.
#ifndef X_REF_LIB_DISCOVERY_PLUGINS_BLE_DRIVER_TESTUTIL_H_
#define X_REF_LIB_DISCOVERY_PLUGINS_BLE_DRIVER_TESTUTIL_H_

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/go.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "x/ref/lib/discovery/plugins/ble/driver.h"

namespace x::ref::lib::discovery::plugins::ble {

class TestDriver;

class TestAir : public std::enable_shared_from_this<TestAir> {
 public:
  std::shared_ptr<TestDriver> NewDriver();

 private:
  friend class TestDriver;
  struct scanState {
    std::vector<std::string> uuids;
    std::string base, mask;
  };
  bool matches(const scanState& s, const std::string& uuid) const;
  void published(TestDriver* from, const std::string& uuid, const Characteristics& c) EXCLUDES(mu);

  base::Mutex mu;
  std::vector<TestDriver*> drivers GUARDED_BY(mu);
};

class TestDriver : public Driver {
 public:
  explicit TestDriver(std::shared_ptr<TestAir> air);
  ~TestDriver() override;

  base::Error AddService(const std::string& uuid, const Characteristics& c) override;
  std::string DebugString() override;
  void RemoveService(const std::string& uuid) override;
  base::Error StartScan(const std::vector<std::string>& uuids, const std::string& baseUuid,
                        const std::string& maskUuid, std::shared_ptr<ScanHandler> handler) override;
  void StopScan() override;

  // The next AddService fails with err and publishes nothing.
  void FailNextAddService(base::Error err);
  // The services published now, by UUID.
  std::map<std::string, Characteristics> Services();
  // Every call so far: "add <uuid>", "remove <uuid>", "scan <uuid> <uuid>…",
  // "stop".
  std::vector<std::string> Calls();
  // Blocks until Calls() has at least n entries.
  void WaitForCalls(size_t n);
  // While held, StartScan waits (its call already noted) until released.
  void HoldScans(bool hold);
  // Blocks until every report queued so far has been delivered.
  void WaitIdle();
  // Notes text among the calls, to show what came before and after.
  void Mark(const std::string& text);

 private:
  friend class TestAir;
  struct report {
    uint64_t gen;
    std::string uuid;
    Characteristics c;
  };
  // Queues a report for the current scan when it covers uuid.
  void offer(const std::string& uuid, const Characteristics& c) EXCLUDES(mu);
  void deliverLoop();
  void noteCall(std::string call) REQUIRES(mu);

  const std::shared_ptr<TestAir> air;
  base::Mutex mu;
  base::CondVar cv;
  std::map<std::string, Characteristics> services GUARDED_BY(mu);
  base::Error failNext GUARDED_BY(mu);
  std::vector<std::string> calls GUARDED_BY(mu);
  bool scanning GUARDED_BY(mu) = false;
  TestAir::scanState scan GUARDED_BY(mu);
  std::shared_ptr<ScanHandler> handler GUARDED_BY(mu);
  uint64_t gen GUARDED_BY(mu) = 0;  // of the current scan
  std::deque<report> pending GUARDED_BY(mu);
  bool closing GUARDED_BY(mu) = false;
  bool holdScans GUARDED_BY(mu) = false;
  bool delivering GUARDED_BY(mu) = false;
  base::Task deliverer;
};

}  // namespace x::ref::lib::discovery::plugins::ble

#endif  // X_REF_LIB_DISCOVERY_PLUGINS_BLE_DRIVER_TESTUTIL_H_
