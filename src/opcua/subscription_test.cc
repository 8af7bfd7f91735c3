/*
 * Hand-built PublishResult values go into a Subscription, and the tests check what reaches its
 * data and error handlers and its Delivered and Dropped counts. dataChange encodes the
 * notification bodies, and newSubscription wires both handlers to a Recorder, whose WaitFor lets
 * the test thread wait for work done on another thread. The slow-handler tests hold the handler on
 * a shared future: they must fill the queue first, then release the future, and only then wait for
 * the results. The last test calls Deliver on a thread of its own.
 */
#include "opcua/subscription.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "tests/fakes/thread_count.h"

namespace opcua {
namespace {

// A DataChangeNotification (811) carrying (client handle, UInt16 value) changes, in this order.
ExtensionObject dataChange(std::vector<std::pair<uint32_t, uint16_t>> changes) {
  Encoder e;
  // The body is a counted array: {{101, 10}, {101, 20}} gives length 2, then 101, a DataValue of
  // 10, 101, and a DataValue of 20.
  e.Length(changes.size());
  for (auto [handle, value] : changes) {
    Encode(e, handle);
    DataValue dv;
    dv.value = Variant::Scalar<BuiltinType::kUInt16>(value);
    Encode(e, dv);
  }
  e.NullLength();  // DiagnosticInfos
  return ExtensionObject{NodeId(0, 811u), ExtensionObject::Encoding::kBinary, e.Take()};
}

// Handlers append under m. A test should wait for the full number of entries it expects before it
// reads a vector directly, because a later Add can reallocate it.
struct Recorder {
  std::mutex m;
  std::vector<std::string> got;
  std::vector<std::string> errors;
  std::condition_variable cv;
  // `to` must be this recorder's own got or errors: m guards just these, and WaitFor looks at
  // nothing else.
  void Add(std::vector<std::string>& to, std::string s) {
    std::lock_guard l(m);
    to.push_back(std::move(s));
    cv.notify_all();
  }
  // The counts are minimums, and 0 asks nothing of that vector. Entries added before the call
  // count too. After ten seconds the result is false, so a lost delivery fails the test instead of
  // hanging it.
  bool WaitFor(size_t n_got, size_t n_errors) {
    std::unique_lock l(m);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return got.size() >= n_got && errors.size() >= n_errors; });
  }
};

// Subscription 7 with one item under client handle 101. The handlers keep a reference to r, so r
// must be declared before the subscription and outlive it. in_handler runs before the change is
// recorded, so while it blocks, got does not grow.
std::unique_ptr<Subscription> newSubscription(Recorder& r, std::size_t queue_size = kDeliveryQueueSize,
                                              std::function<void()> in_handler = {}) {
  std::vector<MonitoredItem> items = {{NodeId(3, std::string("\"LogPumpingData\".\"requestStatus\"")), 101}};
  return std::make_unique<Subscription>(
      7, items,
      [&r, in_handler](Subscription&, const DataChangeMessage& m) {
        if (in_handler) in_handler();
        // The value is dereferenced only when the message carries no error.
        r.Add(r.got, m.error ? "error: " + m.error->text : ToString(m.node_id) + "=" + ToString(*m.value.value));
      },
      [&r](uint32_t sub, const base::Error& e) { r.Add(r.errors, std::to_string(sub) + " " + e.text); }, queue_size);
}

TEST(Subscription, DeliversEveryChangeInServerOrderAndCountsThem) {
  Recorder r;
  auto sub = newSubscription(r);
  sub->Enqueue(PublishResult{7, {dataChange({{101, 10}, {101, 20}})}, {}});
  // No item has handle 999, so that change reaches the data handler as an error message. It still
  // counts as delivered: 2 + 2 = 4.
  sub->Enqueue(PublishResult{7, {dataChange({{101, 30}, {999, 1}})}, {}});
  ASSERT_TRUE(r.WaitFor(4, 0));
  EXPECT_EQ(r.got, (std::vector<std::string>{"ns=3;s=\"LogPumpingData\".\"requestStatus\"=10",
                                             "ns=3;s=\"LogPumpingData\".\"requestStatus\"=20",
                                             "ns=3;s=\"LogPumpingData\".\"requestStatus\"=30",
                                             "error: opcua: handle 999 not found"}));
  sub->Stop();
  EXPECT_EQ(sub->Delivered(), 4u);
  EXPECT_EQ(sub->Dropped(), 0u);
}

TEST(Subscription, ReportsWhatItCannotDeliverToTheErrorHandler) {
  Recorder r;
  auto sub = newSubscription(r);
  sub->Enqueue(PublishResult{7, {}, base::Error{"connection closed"}});
  // The result names subscription 8, but the report goes out under 7, the id of the subscription
  // that received it.
  sub->Enqueue(PublishResult{8, {dataChange({{101, 1}})}, {}});
  sub->Enqueue(PublishResult{7, {ExtensionObject{NodeId(0, 820u), ExtensionObject::Encoding::kBinary, {0, 0, 0, 0, 0}}}, {}});
  ASSERT_TRUE(r.WaitFor(0, 3));
  // Sorting keeps the expectation independent of the order in which the three reports arrive.
  std::sort(r.errors.begin(), r.errors.end());
  EXPECT_EQ(r.errors, (std::vector<std::string>{"7 connection closed",
                                                "7 opcua: message sub id 8 does not match sub id 7",
                                                "7 opcua: unknown message type: StatusChangeNotification"}));
  EXPECT_TRUE(r.got.empty());
}

TEST(Subscription, DropsAndCountsResultsBeyondTheQueueWhileTheHandlerIsSlow) {
  Recorder r;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto sub = newSubscription(r, 2, [released] { released.wait(); });
  // Result 1 is held in the handler, 2 and 3 fill the two queue places, and 4, 5 and 6 are
  // dropped. That makes three delivered and three dropped.
  for (uint16_t v = 1; v <= 6; ++v) {
    sub->Enqueue(PublishResult{7, {dataChange({{101, v}})}, {}});
    // Without the pause, result 1 could still occupy a queue place when the next ones arrive, and
    // the counts would shift.
    if (v == 1) std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the first is taken
  }
  // Must come before WaitFor, as the handler is blocked on it. The shared future stays ready, so
  // later deliveries pass straight through.
  release.set_value();
  ASSERT_TRUE(r.WaitFor(3, 3));
  EXPECT_EQ(sub->Dropped(), 3u);
  EXPECT_EQ(r.errors.front(), "7 opcua: slow consumer. messages may be dropped");
  sub->Stop();
  EXPECT_EQ(sub->Delivered(), 3u);
}

TEST(Subscription, MemoryAndThreadsStayBoundedUnderAFloodWhileTheHandlerIsSlow) {
  Recorder r;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto sub = std::make_unique<Subscription>(
      7, std::vector<MonitoredItem>{{NodeId(0, 2258u), 101}},
      [&r, released](Subscription&, const DataChangeMessage&) {
        released.wait();
        r.Add(r.got, "delivered");
      },
      [&r](uint32_t, const base::Error& e) { r.Add(r.errors, e.text); }, kDeliveryQueueSize, 1000);
  sub->Enqueue(PublishResult{7, {dataChange({{101, 1}})}, {}});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the first is taken; the handler waits
  // Measured once the handler is already waiting, so that a later rise comes from the flood and
  // not from the start of delivery.
  size_t threads_before = fakes::ThreadCount();

  // Bytes: one large result is taken into the empty queue, the next does not fit beside it.
  auto large = [] {
    // With a limit of 1000 bytes, one body of 900 fits, while two would need 1800.
    ExtensionObject body{NodeId(0, 811u), ExtensionObject::Encoding::kBinary, std::vector<uint8_t>(900, 0)};
    return PublishResult{7, {std::move(body)}, {}};
  };
  sub->Enqueue(large());
  sub->Enqueue(large());
  EXPECT_EQ(sub->Dropped(), 1u);
  // A flood of results beyond the queue: each is counted, no thread is started for its error report,
  // and only a bounded number of reports waits.
  for (int i = 0; i < 20000; ++i) sub->Enqueue(large());
  // One drop from the second large result plus 20000 from the loop.
  EXPECT_EQ(sub->Dropped(), 20001u);
  EXPECT_LE(fakes::ThreadCount(), threads_before + 1);

  release.set_value();
  ASSERT_TRUE(r.WaitFor(1, kErrorQueueSize));
  sub->Stop();
  // Each drop is counted, but the reports are capped: 20001 drops leave exactly kErrorQueueSize
  // texts.
  EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), "opcua: slow consumer. messages may be dropped"),
            static_cast<std::ptrdiff_t>(kErrorQueueSize));
}

// On the caller's thread: deliveries run inside Deliver, and Stop from elsewhere waits for the change being
// handled, as it waits for a delivery thread of the subscription's own.
TEST(Subscription, DeliversOnTheCallersThreadAndStopWaitsForTheChangeBeingHandled) {
  Recorder r;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::thread::id handled_on;
  Subscription sub(
      7, {{NodeId(0, 2258u), 101}},
      [&](Subscription&, const DataChangeMessage&) {
        handled_on = std::this_thread::get_id();
        // A promise can be set only once, so this handler allows for a single change, which is all
        // the test enqueues.
        entered.set_value();
        released.wait();
        r.Add(r.got, "delivered");
      },
      {}, kDeliveryQueueSize, kDeliveryQueueBytes, DeliveryThread::kCaller);
  sub.Enqueue(PublishResult{7, {dataChange({{101, 1}})}, {}});  // queued before Deliver runs
  std::thread::id deliverer;
  std::thread caller([&] {
    deliverer = std::this_thread::get_id();
    sub.Deliver({});
  });
  // Makes sure that Stop begins while the handler is running. Otherwise Stop could come first and
  // the change might not be handled at all.
  entered.get_future().wait();
  std::future<void> stopped = std::async(std::launch::async, [&] { sub.Stop(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);  // the change is handled
  release.set_value();
  stopped.wait();
  // The join also makes the writes to deliverer and handled_on visible to this thread before they
  // are compared.
  caller.join();  // Deliver has returned
  EXPECT_EQ(handled_on, deliverer);
  EXPECT_EQ(r.got, std::vector<std::string>{"delivered"});
  sub.Deliver({});  // after Stop: returns at once
}

}  // namespace
}  // namespace opcua
