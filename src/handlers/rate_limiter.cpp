/*
 * Limits login attempts per client address with token buckets, keyed by the host part that
 * clientIP takes from the peer address. Buckets are refilled lazily, on each attempt, from the
 * time elapsed. Wrap puts the check in front of a handler. A periodic reaper, started by the
 * constructor, drops buckets that have been idle too long. Both the handler and the reaper capture
 * `this`, so the limiter must outlive them.
 */
#include "handlers/rate_limiter.hpp"

#include <algorithm>

#include "common/periodic.hpp"
#include "handlers/json.hpp"

namespace postvale::handlers {

namespace asio = boost::asio;

std::string clientIP(std::string_view remoteAddr) {
  std::string_view addr = remoteAddr;
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    // The bracketed form is accepted only as "[host]:..." with no further bracket after the
    // closing one.
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':' ||
        addr.find_first_of("[]", close + 1) != std::string_view::npos) {
      return std::string(remoteAddr);
    }
    return std::string(addr.substr(1, close - 1));
  }
  // Exactly one colon is required. That colon must be the last one, and no bracket may appear
  // anywhere.
  auto colon = addr.rfind(':');
  // A bare IPv6 address has several colons and cannot be split.
  if (colon == std::string_view::npos || addr.find(':') != colon ||
      addr.find_first_of("[]") != std::string_view::npos) {
    return std::string(remoteAddr);
  }
  return std::string(addr.substr(0, colon));
}

LoginRateLimiter::LoginRateLimiter(asio::any_io_executor executor, MonotonicClock clock)
    : clock_(std::move(clock)), reaper_(std::make_unique<asio::steady_timer>(executor)) {
  // An empty clock argument falls back to steady_clock, so clock_ is always callable.
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  // The reaper callback captures `this`, so the limiter must stay alive as long as the timer can
  // fire.
  startPeriodic(*reaper_, kReapInterval, [this] { reap(); });
}

bool LoginRateLimiter::allow(const std::string& addr) {
  auto now = clock_();
  // A new address starts with a full bucket of kCapacity, and this first attempt takes one token,
  // leaving 9.
  auto [it, inserted] = buckets_.try_emplace(addr, tokenBucket{kCapacity, now});
  tokenBucket& b = it->second;
  if (!inserted) {
    // Credit whole periods only; the part of a period already elapsed counts
    // toward the next token, also when the bucket was full.
    auto periods = (now - b.lastRefill) / kRefill;
    if (periods > 0) {
      b.tokens = static_cast<int>(std::min<long long>(kCapacity, b.tokens + periods));
      b.lastRefill += periods * kRefill;
    }
  }
  if (b.tokens < 1) return false;
  --b.tokens;
  return true;
}

server::Handler LoginRateLimiter::Wrap(server::Handler next) {
  return [this, next = std::move(next)](server::Request& req,
                                        server::Response& resp) -> asio::awaitable<void> {
    // The key is the peer's host part, so attempts from several ports of one host share a bucket.
    if (allow(clientIP(req.remoteAddr()))) {
      co_await next(req, resp);
      co_return;
    }
    resp.setHeader("Retry-After", "60");
    jsonErr(resp, 429, "too many login attempts; try again in a minute");
  };
}

void LoginRateLimiter::reap() {
  // Buckets whose last whole refill period ended more than kIdleLimit ago are erased. lastRefill
  // moves only inside allow, so this tracks recent attempts.
  auto cutoff = clock_() - kIdleLimit;
  std::erase_if(buckets_, [&](const auto& entry) { return entry.second.lastRefill < cutoff; });
}

}  // namespace postvale::handlers
