// Running one coroutine to completion on a test's io_context.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

namespace postvale::testing {

// Runs `task` on `io` until it finishes and returns its value. Other work on
// the io_context (servers, detached coroutines) runs meanwhile. Throws when
// the task has not finished within `limit` (a hang is a failure, not a
// stuck test) or when it threw.
// Asio needs a default-constructible value to report a thrown exception;
// Result<T> is not one, so tasks travel wrapped in an optional.
template <class T>
boost::asio::awaitable<std::optional<T>> optionalOf(boost::asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

// Starts `task`; its value lands in `out` when it finishes.
template <class T>
void spawnInto(boost::asio::io_context& io, boost::asio::awaitable<T> task, std::optional<T>& out) {
  boost::asio::co_spawn(io, optionalOf(std::move(task)),
                        [&out](std::exception_ptr e, std::optional<T> value) {
                          if (e) std::rethrow_exception(e);
                          out = std::move(value);
                        });
}

template <class T>
T runTask(boost::asio::io_context& io, boost::asio::awaitable<T> task,
          std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(io, optionalOf(std::move(task)),
                        [&](std::exception_ptr e, std::optional<T> value) {
                          error = e;
                          result = std::move(value);
                          done = true;
                        });
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(20));
  }
  if (!done) throw std::runtime_error("task did not finish in time");
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline boost::asio::awaitable<bool> doneOf(boost::asio::awaitable<void> task) {
  co_await std::move(task);
  co_return true;
}

inline void runTask(boost::asio::io_context& io, boost::asio::awaitable<void> task,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  (void)runTask(io, doneOf(std::move(task)), limit);
}

// Lets pending work (detached coroutines, posted handlers) run for a while.
inline void drain(boost::asio::io_context& io,
                  std::chrono::milliseconds span = std::chrono::milliseconds(50)) {
  if (io.stopped()) io.restart();
  io.run_for(span);
}

}  // namespace postvale::testing
