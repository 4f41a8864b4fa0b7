// Per-address token bucket in front of the login route: ten attempts at once,
// then one per six seconds. Used from the io thread only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/handler.hpp"

namespace postvale::handlers {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// The host part of a "host:port" or "[v6]:port" peer address, brackets
// removed; the address unchanged when it cannot be split.
std::string clientIP(std::string_view remoteAddr);

class LoginRateLimiter {
 public:
  static constexpr int kCapacity = 10;
  static constexpr std::chrono::seconds kRefill{6};
  static constexpr std::chrono::seconds kReapInterval{900};
  static constexpr std::chrono::seconds kIdleLimit{900};

  // Starts the reaper on `executor`. `clock` defaults to steady_clock.
  explicit LoginRateLimiter(boost::asio::any_io_executor executor, MonotonicClock clock = {});
  LoginRateLimiter(const LoginRateLimiter&) = delete;
  LoginRateLimiter& operator=(const LoginRateLimiter&) = delete;

  // Passes a request to `next` when its peer address has a token left;
  // otherwise answers 429 with Retry-After: 60, leaving the body unread.
  server::Handler Wrap(server::Handler next);

  // Takes one token for `addr` if there is one.
  bool allow(const std::string& addr);
  // Drops buckets without an attempt for more than 15 minutes.
  void reap();
  std::size_t size() const { return buckets_.size(); }

 private:
  struct tokenBucket {
    int tokens;
    std::chrono::steady_clock::time_point lastRefill;
  };

  std::unordered_map<std::string, tokenBucket> buckets_;
  MonotonicClock clock_;
  std::unique_ptr<boost::asio::steady_timer> reaper_;
};

}  // namespace postvale::handlers
