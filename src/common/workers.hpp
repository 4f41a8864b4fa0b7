// A small process-wide pool of worker threads for CPU-heavy pure work (the
// MIME walk of a large message), so that no socket on the io thread waits
// behind it. Work handed here must not touch shared state: it gets its
// input by value and gives its result back to the awaiting coroutine, which
// resumes on its own executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace postvale {

inline constexpr int kWorkerThreads = 2;

// The pool, started on first use and kept for the life of the process.
boost::asio::thread_pool& workerPool();

// Runs fn() on the worker pool and resumes the caller on its own executor
// with the result. An exception thrown by fn is rethrown in the caller.
// Pass a named closure with std::move, not a lambda written in the co_await
// expression: g++ 12 destroys such a temporary argument of a coroutine twice.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> offload(F fn) {
  using R = std::invoke_result_t<F&>;
  auto initiate = [fn = std::move(fn)](auto handler) mutable {
    // Keeps the caller's io_context running while the work is away.
    auto guard = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    boost::asio::post(workerPool(), [fn = std::move(fn), handler = std::move(handler),
                                     guard = std::move(guard)]() mutable {
      std::exception_ptr error;
      std::optional<R> result;
      try {
        result.emplace(fn());
      } catch (...) {
        error = std::current_exception();
      }
      auto ex = guard.get_executor();
      boost::asio::dispatch(ex, [handler = std::move(handler), error, result = std::move(result),
                                 guard = std::move(guard)]() mutable {
        std::move(handler)(error, std::move(result));
      });
    });
  };
  std::optional<R> r =
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                           void(std::exception_ptr, std::optional<R>)>(
          std::move(initiate), boost::asio::use_awaitable);
  co_return std::move(*r);
}

}  // namespace postvale
