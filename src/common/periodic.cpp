#include "common/periodic.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace postvale {

namespace asio = boost::asio;

namespace {

// Parameters live in the coroutine frame; after a cancelled wait the loop
// returns without touching the timer, which may be gone by then.
asio::awaitable<void> periodicLoop(asio::steady_timer* timer,
                                   std::chrono::steady_clock::duration interval,
                                   std::function<void()> step) {
  for (;;) {
    timer->expires_after(interval);
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    step();
  }
}

}  // namespace

void startPeriodic(asio::steady_timer& timer, std::chrono::steady_clock::duration interval,
                   std::function<void()> step) {
  asio::co_spawn(timer.get_executor(), periodicLoop(&timer, interval, std::move(step)),
                 asio::detached);
}

}  // namespace postvale
