#include "imap/pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <deque>

#include "support/run.hpp"

namespace postvale::imapclient {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::drain;
using testing::runTask;

struct FakeClient {
  int id = 0;
  std::vector<int>* loggedOut = nullptr;
  std::chrono::steady_clock::time_point lastUsed{};
  awaitable<void> Close() {
    loggedOut->push_back(id);
    co_return;
  }
};
using FakePool = BasicPool<FakeClient>;
using ClientPtr = std::unique_ptr<FakeClient>;

// A factory whose calls succeed with new numbered clients, except those the
// test marks to fail or to hold until released.
struct FakeFactory {
  explicit FakeFactory(asio::io_context& io) : io(io) {}
  asio::io_context& io;
  int calls = 0;
  std::vector<int> loggedOut;
  std::deque<bool> failNext;           // consumed per call; true: fail
  asio::steady_timer* hold = nullptr;  // when set, calls wait on it
  Error failure{"dial failed"};

  FakePool::Factory get() {
    return [this]() -> awaitable<Result<ClientPtr>> {
      int id = ++calls;
      bool fail = false;
      if (!failNext.empty()) {
        fail = failNext.front();
        failNext.pop_front();
      }
      if (hold != nullptr) {
        co_await hold->async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (fail) co_return failure;
      auto c = std::make_unique<FakeClient>();
      c->id = id;
      c->loggedOut = &loggedOut;
      co_return c;
    };
  }
};

struct PoolTest : ::testing::Test {
  asio::io_context io;
  FakeFactory factory{io};
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1h;
  FakePool pool{io.get_executor(), factory.get(), [this] { return now; }};

  ClientPtr acquire() {
    auto r = runTask(io, pool.Acquire());
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    return r.ok() ? std::move(*r) : nullptr;
  }

  // Starts an Acquire that may park; its outcome lands in `out`.
  void acquireLater(std::optional<Result<ClientPtr>>& out) {
    testing::spawnInto(io, pool.Acquire(), out);
    drain(io, 10ms);
  }
};

TEST_F(PoolTest, FourthAcquireWaitsAndGetsTheReleasedClient) {
  auto a = acquire();
  auto b = acquire();
  auto c = acquire();
  EXPECT_EQ(pool.inFlight(), 3);

  std::optional<Result<ClientPtr>> fourth;
  acquireLater(fourth);
  EXPECT_FALSE(fourth.has_value());
  EXPECT_EQ(pool.waiting(), 1u);

  FakeClient* released = b.get();
  pool.Release(std::move(b), false);
  drain(io);
  ASSERT_TRUE(fourth.has_value());
  ASSERT_TRUE(fourth->ok());
  EXPECT_EQ(fourth->value().get(), released);
  EXPECT_EQ(factory.calls, 3);
  EXPECT_EQ(pool.inFlight(), 3);
}

TEST_F(PoolTest, MostRecentlyReturnedGoesOutFirstAndDiscardLogsOut) {
  auto a = acquire();
  auto b = acquire();
  int idA = a->id, idB = b->id;
  pool.Release(std::move(a), false);
  pool.Release(std::move(b), false);
  EXPECT_EQ(acquire()->id, idB);

  auto again = acquire();
  EXPECT_EQ(again->id, idA);
  pool.Release(std::move(again), true);
  drain(io);
  EXPECT_EQ(factory.loggedOut, std::vector<int>{idA});
  EXPECT_EQ(pool.inFlight(), 1);
  EXPECT_EQ(pool.idleCount(), 0u);
}

TEST_F(PoolTest, CloseWakesWaitersAndLogsOutIdleClients) {
  auto a = acquire();
  auto b = acquire();
  auto c = acquire();
  int idA = a->id;

  std::optional<Result<ClientPtr>> w1, w2;
  acquireLater(w1);
  acquireLater(w2);
  EXPECT_EQ(pool.waiting(), 2u);
  // w1 is woken by the release but the pool closes before it runs.
  pool.Release(std::move(a), false);
  pool.Close();
  EXPECT_EQ(pool.waiting(), 0u);
  drain(io);
  for (auto* w : {&w1, &w2}) {
    ASSERT_TRUE(w->has_value());
    ASSERT_FALSE((*w)->ok());
    EXPECT_TRUE((*w)->error().is(ErrPoolClosed));
    EXPECT_EQ((*w)->error().text(), "imap pool closed");
  }
  EXPECT_EQ(factory.loggedOut, std::vector<int>{idA});  // the idle one
  EXPECT_EQ(pool.idleCount(), 0u);
  EXPECT_EQ(factory.calls, 3);
}

TEST_F(PoolTest, AcquireOnClosedPoolFailsAtOnce) {
  pool.Close();
  pool.Close();  // a second Close does nothing
  auto r = runTask(io, pool.Acquire());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrPoolClosed));
  EXPECT_EQ(factory.calls, 0);
}

TEST_F(PoolTest, ReleaseAfterCloseLogsOutAndLowersInFlight) {
  auto a = acquire();
  auto b = acquire();
  int idA = a->id;
  pool.Close();
  pool.Release(std::move(a), false);
  drain(io);
  EXPECT_EQ(factory.loggedOut, std::vector<int>{idA});
  EXPECT_EQ(pool.inFlight(), 1);
  EXPECT_EQ(pool.idleCount(), 0u);
}

TEST_F(PoolTest, ReapIdleKeepsFourMinutesReapsSixAndWakesEveryWaiter) {
  auto a = acquire();
  auto b = acquire();
  auto c = acquire();
  int idA = a->id;
  auto start = now;
  pool.Release(std::move(a), false);  // returned at start
  now = start + 2min;
  pool.Release(std::move(b), false);  // returned at start + 2 min
  now = start + 6min;
  pool.ReapIdle(5min);
  drain(io);
  EXPECT_EQ(factory.loggedOut, std::vector<int>{idA});
  EXPECT_EQ(pool.idleCount(), 1u);
  EXPECT_EQ(pool.inFlight(), 2);

  // Exactly at the boundary nothing goes: only strictly older returns.
  now = start + 7min;
  pool.ReapIdle(5min);
  EXPECT_EQ(pool.idleCount(), 1u);

  // Waiters exist only while every slot is out; a release wakes one of them
  // and a reap in the same turn wakes all of them.
  auto d = acquire();  // the idle one
  auto e = acquire();  // a new one: three out
  std::optional<Result<ClientPtr>> w1, w2, w3;
  acquireLater(w1);
  acquireLater(w2);
  acquireLater(w3);
  EXPECT_EQ(pool.waiting(), 3u);
  pool.Release(std::move(c), false);
  EXPECT_EQ(pool.waiting(), 2u);  // signal: one woken
  now += 10min;
  pool.ReapIdle(5min);
  EXPECT_EQ(pool.waiting(), 0u);  // broadcast: all woken
  drain(io);
  // The reaped slot is refilled by one woken waiter; the others park again.
  int served = (w1 && w1->ok()) + (w2 && w2->ok()) + (w3 && w3->ok());
  EXPECT_EQ(served, 1);
  EXPECT_EQ(pool.waiting(), 2u);
  EXPECT_EQ(pool.inFlight(), 3);
  pool.Close();
  drain(io);
}

TEST_F(PoolTest, FactoryFailureFreesTheSlotAndWakesOneWaiter) {
  auto a = acquire();
  auto b = acquire();
  asio::steady_timer hold(io, asio::steady_timer::time_point::max());
  factory.hold = &hold;
  factory.failNext = {true, false};

  std::optional<Result<ClientPtr>> third, w1, w2;
  acquireLater(third);  // in the factory, slot counted
  EXPECT_EQ(pool.inFlight(), 3);
  acquireLater(w1);
  acquireLater(w2);
  EXPECT_EQ(pool.waiting(), 2u);

  factory.hold = nullptr;
  hold.cancel();
  drain(io);
  ASSERT_TRUE(third.has_value());
  ASSERT_FALSE(third->ok());
  EXPECT_EQ(third->error().text(), "dial failed");
  EXPECT_TRUE(third->error().is(factory.failure));  // passed on unchanged

  ASSERT_TRUE(w1.has_value());  // woken to try the factory itself
  ASSERT_TRUE(w1->ok());
  EXPECT_EQ(w1->value()->id, 4);
  EXPECT_FALSE(w2.has_value());  // only one was woken
  EXPECT_EQ(pool.waiting(), 1u);
  EXPECT_EQ(pool.inFlight(), 3);
  pool.Close();
  drain(io);
}

}  // namespace
}  // namespace postvale::imapclient
