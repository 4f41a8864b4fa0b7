/*
 * Checks that offload runs a callable on another thread and resumes the awaiting coroutine on the
 * io thread with its result or exception, while the io thread keeps serving other work. Each test
 * spawns a coroutine and drives the io_context with runUntil.
 */
#include "common/workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace postvale {
namespace {

namespace asio = boost::asio;

// Runs the io_context until `done` or a generous limit, so a hang fails.
void runUntil(asio::io_context& io, const bool& done) {
  // Running one handler at a time for at most 20 ms lets the loop re-check done and the deadline.
  // restart is needed because run stops once the io_context has no work.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(20));
  }
  // A failing ASSERT here returns from this function and marks the calling test as failed.
  ASSERT_TRUE(done) << "offloaded work did not come back";
}

TEST(Workers, RunsOffTheCallerThreadAndResumesOnIt) {
  asio::io_context io;
  const auto ioThread = std::this_thread::get_id();
  std::thread::id workThread, resumeThread;
  std::string got;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // A move-only input and result travel by value.
        auto input = std::make_unique<std::string>("abc");
        // The unique_ptr is moved into the lambda, so offload must accept a move-only callable and
        // return a move-only result.
        auto work = [in = std::move(input), &workThread] {
          workThread = std::this_thread::get_id();
          return std::make_unique<std::string>(*in + "def");
        };
        auto out = co_await offload(std::move(work));
        resumeThread = std::this_thread::get_id();
        got = *out;
        done = true;
      },
      asio::detached);
  runUntil(io, done);
  EXPECT_EQ(got, "abcdef");
  EXPECT_NE(workThread, ioThread);
  EXPECT_EQ(resumeThread, ioThread);
}

TEST(Workers, TheIoThreadKeepsServingWhileWorkIsAway) {
  // The work cannot finish until a timer on the io thread has fired: if
  // offload blocked the io thread, this would never complete.
  asio::io_context io;
  // Atomic because the worker thread reads it while the io thread sets it.
  std::atomic<bool> timerFired{false};
  asio::steady_timer timer(io, std::chrono::milliseconds(10));
  timer.async_wait([&](boost::system::error_code) { timerFired = true; });
  bool done = false;
  bool sawTimer = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        sawTimer = co_await offload([&] {
          // The 10 s cap keeps a blocked io thread from hanging the test forever; sawTimer would
          // then be false.
          auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (!timerFired && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          return timerFired.load();
        });
        done = true;
      },
      asio::detached);
  runUntil(io, done);
  EXPECT_TRUE(sawTimer);
}

TEST(Workers, AnExceptionOfTheWorkReachesTheCaller) {
  asio::io_context io;
  std::string caught;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          (void)co_await offload([]() -> int { throw std::runtime_error("bad input"); });
        } catch (const std::runtime_error& e) {
          caught = e.what();
        }
        done = true;
      },
      asio::detached);
  runUntil(io, done);
  EXPECT_EQ(caught, "bad input");
}

}  // namespace
}  // namespace postvale
