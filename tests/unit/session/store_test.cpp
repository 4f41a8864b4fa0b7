/*
 * Exercises the session Store through an injected clock that the fixture advances by assigning
 * now_. The tests cover token and expiry generation, the fact that use does not extend a session,
 * and expired sessions that stay stored until reap. They also check that the delete hook runs once
 * per removal, after the entry is gone. FromRequest and the cookie helpers are driven through
 * minimal fake request and response types.
 */
#include "session/store.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <vector>

namespace postvale::session {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

// Fake request exposing only what the store reads.
struct FakeRequest {
  std::optional<std::string> value;
  std::optional<std::string> cookie(std::string_view name) const {
    // Fails the test if the store asks for any cookie other than the session cookie.
    EXPECT_EQ(name, "postvale_session");
    return value;
  }
};

struct FakeResponse {
  std::vector<std::pair<std::string, std::string>> headers;
  void addHeader(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
  }
};

class StoreTest : public ::testing::Test {
 protected:
  boost::asio::io_context io_;
  TimePoint now_ = TimePoint{} + 1000000h;
  // The second argument is the secure flag. The cookie test shows that it adds "; Secure" to every
  // cookie.
  Store store_{io_.get_executor(), false, [this] { return now_; }};
};

// Session ids and CSRF tokens are 64 lowercase hex characters, enough to encode 32 bytes.
bool isHexToken(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(StoreTest, CreateFillsTokenAndExpiry) {
  Data d;
  d.Username = "alice";
  std::string id = store_.Create(d);
  auto got = store_.Get(id);
  ASSERT_TRUE(got);
  EXPECT_TRUE(isHexToken(id));
  EXPECT_TRUE(isHexToken(got->CSRFToken));
  EXPECT_NE(got->CSRFToken, id);
  EXPECT_EQ(got->Username, "alice");
  // 86400s is 24 hours from creation.
  EXPECT_EQ(got->ExpiresAt, now_ + 86400s);
  // Two logins of one user are independent sessions.
  std::string id2 = store_.Create(d);
  EXPECT_NE(id2, id);
  EXPECT_NE(store_.Get(id2)->CSRFToken, got->CSRFToken);
}

TEST_F(StoreTest, ExpiryBoundaryNotExtendedByUse) {
  std::string id = store_.Create(Data{});
  TimePoint expires = store_.Get(id)->ExpiresAt;
  now_ = expires - 1s;
  EXPECT_TRUE(store_.Get(id));  // use just before expiry does not prolong
  now_ = expires;
  // Expiry is inclusive: a session is still valid at ExpiresAt and gone 1ns later.
  EXPECT_TRUE(store_.Get(id));
  now_ = expires + 1ns;
  EXPECT_FALSE(store_.Get(id));
  EXPECT_EQ(store_.size(), 1u);  // left for the reaper
  auto f = store_.FromRequest(FakeRequest{id});
  EXPECT_FALSE(f.found);
  // The id is reported even when no live session matches it.
  EXPECT_EQ(f.id, id);
}

TEST_F(StoreTest, DeleteAndReaperCallHookOnceOutsideTheTable) {
  std::vector<std::string> deleted;
  store_.SetOnDelete([&](const std::string& id) {
    // The session is already gone when the hook runs.
    EXPECT_FALSE(store_.Get(id));
    deleted.push_back(id);
  });
  std::string a = store_.Create(Data{});
  std::string b = store_.Create(Data{});
  now_ += 12h;
  std::string c = store_.Create(Data{});
  store_.Delete(a);
  store_.Delete(a);  // not held: no second call
  store_.Delete("unknown");
  EXPECT_EQ(deleted, std::vector<std::string>{a});
  // a and b were created at t0 and c at t0+12h. Now at t0+24h+1s, b is 1s past expiry and c has
  // 12h-1s left. a was already deleted, so the reap calls the hook only for b.
  now_ += 12h + 1s;  // b expired, c not
  store_.reap();
  EXPECT_EQ(deleted, (std::vector<std::string>{a, b}));
  EXPECT_TRUE(store_.Get(c));
  EXPECT_EQ(store_.size(), 1u);
}

TEST_F(StoreTest, FromRequest) {
  std::string id = store_.Create(Data{});
  EXPECT_TRUE(store_.FromRequest(FakeRequest{id}).found);
  auto none = store_.FromRequest(FakeRequest{});
  EXPECT_FALSE(none.found);
  EXPECT_EQ(none.id, "");
  // An id that is well formed but unknown is returned with found false. A request without the
  // cookie gives an empty id.
  auto unknown = store_.FromRequest(FakeRequest{std::string(64, 'a')});
  EXPECT_FALSE(unknown.found);
  EXPECT_EQ(unknown.id, std::string(64, 'a'));
}

TEST(StoreCookies, AttributesAndOrder) {
  boost::asio::io_context io;
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure);
    Store store(io.get_executor(), secure);
    FakeResponse w;
    store.SetCookie(w, "ID");
    store.SetCSRFCookie(w, "TOK");
    store.ClearCookie(w);
    std::string s = secure ? "; Secure" : "";
    // Secure comes before SameSite. The clearing cookies use Max-Age=0, drop HttpOnly and
    // SameSite, and clear both the session and CSRF cookies in that order.
    std::vector<std::pair<std::string, std::string>> want = {
        {"Set-Cookie",
         "postvale_session=ID; Path=/; Max-Age=86400; HttpOnly" + s + "; SameSite=Lax"},
        {"Set-Cookie", "postvale_csrf=TOK; Path=/; Max-Age=86400" + s + "; SameSite=Lax"},
        {"Set-Cookie", "postvale_session=; Path=/; Max-Age=0" + s},
        {"Set-Cookie", "postvale_csrf=; Path=/; Max-Age=0" + s},
    };
    EXPECT_EQ(w.headers, want);
  }
}

}  // namespace
}  // namespace postvale::session
