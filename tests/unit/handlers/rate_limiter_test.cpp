/*
 * Tests clientIP, which strips a port from a remote address, and LoginRateLimiter, a per-address
 * bucket that reads time only through an injected clock, so the tests move time by hand. A bucket
 * allows ten attempts at once and gains one back per full six-second period. Refused attempts cost
 * nothing. reap drops buckets that have gone unused for a long time.
 */
#include "handlers/rate_limiter.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace postvale::handlers {
namespace {

using namespace std::chrono_literals;

// A port is removed only from host:port or [address]:port. Brackets go only together with a port.
// A bare IPv6 address, a lone bracketed one or a host with two colons comes back unchanged.
TEST(ClientIP, SplitsHostFromPort) {
  struct Case {
    const char* remote;
    const char* want;
  };
  const Case cases[] = {
      {"127.0.0.1:5555", "127.0.0.1"},
      {"[::1]:443", "::1"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0"},
      {"10.0.0.1", "10.0.0.1"},
      {"::1", "::1"},
      {"[::1]", "[::1]"},
      {"", ""},
      {"host:1:2", "host:1:2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    EXPECT_EQ(clientIP(c.remote), c.want);
  }
}

class LimiterTest : public ::testing::Test {
 protected:
  boost::asio::io_context io_;
  std::chrono::steady_clock::time_point now_{1000h};
  // The limiter sees only what the lambda returns, so changing now_ is the whole simulated clock.
  LoginRateLimiter limiter_{io_.get_executor(), [this] { return now_; }};

  // The cap of 100 ends the loop even if the limiter never refuses.
  int allowedInARow(const std::string& addr) {
    int n = 0;
    while (limiter_.allow(addr) && n < 100) ++n;
    return n;
  }
};

TEST_F(LimiterTest, TenAtOnceThenOnePerWholePeriod) {
  EXPECT_EQ(allowedInARow("a"), 10);  // the eleventh was refused
  // 5999 ms is one millisecond short of the six-second period, so no attempt has come back yet;
  // the next millisecond completes it.
  now_ += 5999ms;
  EXPECT_FALSE(limiter_.allow("a"));
  now_ += 1ms;
  EXPECT_TRUE(limiter_.allow("a"));
  EXPECT_FALSE(limiter_.allow("a"));
  // Refused attempts do not delay the next refill.
  now_ += 6s;
  EXPECT_TRUE(limiter_.allow("a"));
  now_ += 60s;
  EXPECT_EQ(allowedInARow("a"), 10);
}

TEST_F(LimiterTest, PartialPeriodCarriesOverWhenFull) {
  EXPECT_TRUE(limiter_.allow("a"));  // 9 left, lastRefill = t0
  now_ += 63s;                       // 10 periods credited, capped at 10; 3 s carried
  EXPECT_EQ(allowedInARow("a"), 10);
  now_ += 3s;  // completes the carried period
  EXPECT_TRUE(limiter_.allow("a"));
}

TEST_F(LimiterTest, AddressesAreIndependent) {
  EXPECT_EQ(allowedInARow("127.0.0.1"), 10);
  // The IPv4-mapped form gets its own bucket, so addresses are not normalised before lookup.
  EXPECT_TRUE(limiter_.allow("::ffff:127.0.0.1"));
  EXPECT_TRUE(limiter_.allow("10.0.0.2"));
}

// At the reap, "old" was last used 15 min 1 s before and "new" 5 min 1 s before. Only "old" is
// dropped, and "new" has refilled to ten.
TEST_F(LimiterTest, ReaperDropsOnlyQuietBuckets) {
  EXPECT_TRUE(limiter_.allow("old"));
  now_ += 10min;
  EXPECT_TRUE(limiter_.allow("new"));
  now_ += 5min + 1s;
  limiter_.reap();
  EXPECT_EQ(limiter_.size(), 1u);
  EXPECT_EQ(allowedInARow("new"), 10);
}

}  // namespace
}  // namespace postvale::handlers
