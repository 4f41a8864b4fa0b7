// A background task that runs a step at a fixed interval for as long as its
// timer lives: destroying the timer (with its owner) ends the task without
// running the step again.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>

namespace postvale {

// Runs `step` every `interval`, the first time one interval from now, on the
// timer's executor.
void startPeriodic(boost::asio::steady_timer& timer, std::chrono::steady_clock::duration interval,
                   std::function<void()> step);

}  // namespace postvale
