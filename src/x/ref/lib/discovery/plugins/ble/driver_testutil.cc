/*
 * Carries services between drivers in one process. AddService stores a service and hands it to the
 * other drivers through TestAir::published; offer queues it where the current scan covers it, and
 * the driver's own thread passes it to the handler. StartScan also collects what was published
 * earlier. Where two locks are held, the air's mutex is taken before a driver's.
 */
#include "x/ref/lib/discovery/plugins/ble/driver_testutil.h"

#include <algorithm>
#include <utility>

namespace x::ref::lib::discovery::plugins::ble {

std::shared_ptr<TestDriver> TestAir::NewDriver() {
  auto d = std::make_shared<TestDriver>(shared_from_this());
  return d;
}

// Takes no lock: offer calls this with the driver's mutex held, and on the publishing path the
// air's mutex is held as well.
bool TestAir::matches(const scanState& s, const std::string& uuid) const {
  if (s.uuids.empty()) return uuidMatchesMask(uuid, s.base, s.mask);
  return std::find(s.uuids.begin(), s.uuids.end(), uuid) != s.uuids.end();
}

void TestAir::published(TestDriver* from, const std::string& uuid, const Characteristics& c) {
  base::MutexLock l(&mu);
  // The raw pointers stay valid while mu is held, because a driver's destructor removes its entry
  // under the same mutex.
  for (TestDriver* d : drivers) {
    if (d != from) d->offer(uuid, c);
  }
}

TestDriver::TestDriver(std::shared_ptr<TestAir> a) : air(std::move(a)) {
  {
    base::MutexLock l(&air->mu);
    air->drivers.push_back(this);
  }
  // Started last, when the state the loop uses is initialized.
  deliverer = base::Go("ble-test-driver", [this] { deliverLoop(); });
}

TestDriver::~TestDriver() {
  {
    // Leaving the air comes first, so no other driver can offer a report while this one shuts
    // down.
    base::MutexLock l(&air->mu);
    std::erase(air->drivers, this);
  }
  {
    base::MutexLock l(&mu);
    closing = true;
    cv.SignalAll();
  }
  deliverer.Join();
}

void TestDriver::noteCall(std::string call) {
  calls.push_back(std::move(call));
  cv.SignalAll();
}

base::Error TestDriver::AddService(const std::string& uuid, const Characteristics& c) {
  {
    base::MutexLock l(&mu);
    noteCall("add " + uuid);
    // The exchange clears the stored error, so one failure is used up by one call, which is still
    // noted.
    if (failNext) return std::exchange(failNext, base::Error());
    services[uuid] = c;
  }
  // Called after mu is released: published locks the air and then other drivers, and holding mu
  // here would reverse the lock order StartScan uses.
  air->published(this, uuid, c);
  return {};
}

std::string TestDriver::DebugString() { return "test driver"; }

void TestDriver::RemoveService(const std::string& uuid) {
  base::MutexLock l(&mu);
  noteCall("remove " + uuid);
  services.erase(uuid);
}

base::Error TestDriver::StartScan(const std::vector<std::string>& uuids,
                                  const std::string& baseUuid, const std::string& maskUuid,
                                  std::shared_ptr<ScanHandler> h) {
  {
    base::MutexLock l(&mu);
    std::string call = "scan";
    for (const auto& u : uuids) call += " " + u;
    // Noted before the wait below, so that WaitForCalls can tell that a held scan has arrived.
    noteCall(call);
    while (holdScans && !closing) cv.Wait(&mu);
    scanning = true;
    scan = {uuids, baseUuid, maskUuid};
    handler = std::move(h);
    // Reports queued for the previous scan carry the old number and are dropped by deliverLoop.
    ++gen;
  }
  // What the others publish now is seen at once.
  std::vector<std::pair<std::string, Characteristics>> now;
  {
    // The scan is already active here, so a service added meanwhile may be reported twice but is
    // not missed.
    base::MutexLock l(&air->mu);
    for (TestDriver* d : air->drivers) {
      if (d == this) continue;
      base::MutexLock dl(&d->mu);
      for (const auto& [u, c] : d->services) now.emplace_back(u, c);
    }
  }
  for (const auto& [u, c] : now) offer(u, c);
  return {};
}

void TestDriver::StopScan() {
  base::MutexLock l(&mu);
  noteCall("stop");
  scanning = false;
  handler.reset();
  ++gen;
}

void TestDriver::offer(const std::string& uuid, const Characteristics& c) {
  base::MutexLock l(&mu);
  if (!scanning || !air->matches(scan, uuid)) return;
  pending.push_back({gen, uuid, c});
  cv.SignalAll();
}

void TestDriver::deliverLoop() {
  for (;;) {
    std::shared_ptr<ScanHandler> h;
    report r;
    {
      base::MutexLock l(&mu);
      delivering = false;
      cv.SignalAll();
      while (pending.empty() && !closing) cv.Wait(&mu);
      if (closing) return;
      r = std::move(pending.front());
      pending.pop_front();
      // A report of an earlier scan is not delivered.
      if (r.gen != gen || !handler) continue;
      h = handler;
      delivering = true;
    }
    // Called without mu, so the handler may call back into the driver; h keeps it alive if
    // StopScan resets the member meanwhile. A delivery already under way can therefore end after
    // StopScan has returned.
    h->OnDiscovered(r.uuid, r.c, -50);
  }
}

void TestDriver::HoldScans(bool hold) {
  base::MutexLock l(&mu);
  holdScans = hold;
  cv.SignalAll();
}

// An empty queue is not enough, since a report leaves it before its handler runs; delivering
// covers that span and is set under the same lock as the removal.
void TestDriver::WaitIdle() {
  base::MutexLock l(&mu);
  while (!pending.empty() || delivering) cv.Wait(&mu);
}

void TestDriver::Mark(const std::string& text) {
  base::MutexLock l(&mu);
  noteCall(text);
}

void TestDriver::FailNextAddService(base::Error err) {
  base::MutexLock l(&mu);
  failNext = std::move(err);
}

std::map<std::string, Characteristics> TestDriver::Services() {
  base::MutexLock l(&mu);
  return services;
}

std::vector<std::string> TestDriver::Calls() {
  base::MutexLock l(&mu);
  return calls;
}

void TestDriver::WaitForCalls(size_t n) {
  base::MutexLock l(&mu);
  while (calls.size() < n) cv.Wait(&mu);
}

}  // namespace x::ref::lib::discovery::plugins::ble
