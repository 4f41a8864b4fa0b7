// The request path through the whole tree over real sockets: security
// headers, the CSRF layer with real sessions, the router and its fallback.
#include "handlers/json.hpp"
#include "http_fixture.hpp"

namespace postvale::testing {
namespace {

using server::Request;
using server::Response;

// Endpoints standing in for later handlers: they answer 401 "not logged in"
// without a live session, so "passed to the handler" shows on the wire.
void addTestRoutes(server::Tree& tree) {
  // These handlers read the session from the cookie, so a 401 on the wire means the CSRF layer let
  // the request through to them.
  const session::Store& store = *tree.store;
  auto endpoint = [&store](std::string name) -> server::Handler {
    return [&store, name](Request& req, Response& resp) -> asio::awaitable<void> {
      if (!store.FromRequest(req).found) {
        handlers::jsonErr(resp, 401, "not logged in");
        co_return;
      }
      // Empty on routes without {seq}, so their replies carry only the handler name.
      std::string seq(req.pathParam("seq"));
      handlers::jsonOK(resp, [&](json::Writer& w) {
        w.beginObject();
        w.key("handler");
        w.string(name);
        if (!seq.empty()) {
          w.key("seq");
          w.string(seq);
        }
        w.endObject();
      });
    };
  };
  // Answers without looking at the session, which shows whether the token is required before any
  // route runs.
  auto open = [](std::string name) -> server::Handler {
    return [name](Request&, Response& resp) -> asio::awaitable<void> {
      handlers::jsonOK(resp, [&](json::Writer& w) {
        w.beginObject();
        w.key("handler");
        w.string(name);
        w.endObject();
      });
      co_return;
    };
  };
  // Under /api/t/, a prefix no real route takes; the real login and logout
  // routes are used as they are.
  auto& r = *tree.router;
  r.add("POST", "/api/t/folders", endpoint("CreateFolder"));
  r.add("PATCH", "/api/t/folders", endpoint("RenameFolder"));
  r.add("DELETE", "/api/t/folders", endpoint("DeleteFolder"));
  // The literal search route and the {seq} route share a prefix; Routing checks that "search"
  // reaches its own handler.
  r.add("GET", "/api/t/messages/search", endpoint("SearchMessages"));
  r.add("GET", "/api/t/messages/{seq}", endpoint("GetMessage"));
  r.add("DELETE", "/api/t/messages/{seq}", endpoint("DeleteMessage"));
  r.add("POST", "/api/t/open", open("Open"));
}

class CSRFTest : public HttpServerTest {
 protected:
  void SetUp() override {
    // The second argument is the Secure setting for cookies, as CookieTest shows; it is off here.
    start({}, false, addTestRoutes);
    // Store members are used on the io thread only, so sessions are made and read through onIo,
    // and the token comes back together with the id.
    std::tie(id_, token_) = onIo([this] {
      std::string id = tree_->store->Create(session::Data{});
      return std::pair(id, tree_->store->Get(id)->CSRFToken);
    });
    // now_ is wound back by one lifetime plus a second while the session is created, so once now_
    // is restored the session's end lies a second in the past.
    expiredId_ = onIo([this] {
      auto old = now_;
      now_ -= session::kLifetime + std::chrono::seconds(1);
      std::string id = tree_->store->Create(session::Data{});
      now_ = old;
      return id;
    });
  }

  std::string id_, token_, expiredId_;
};

// The exact expected bodies, each ending in a newline: the JSON errors from the CSRF layer and
// from the handlers, and the router's plain-text fallback.
const char kForbidden[] = "{\"error\":\"csrf token missing or invalid\"}\n";
const char kNotLoggedIn[] = "{\"error\":\"not logged in\"}\n";
const char kNotFound[] = "404 page not found\n";

TEST_F(CSRFTest, EveryCase) {
  enum class Cookie { none, live, expired, unknown, liveThenUnknown, unknownThenLive };
  enum class Token { none, right, longer, shorter, otherCase, empty };
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    Cookie cookie;
    Token token;
    int status;
    std::string body;
  };
  // A 403 with kForbidden is the CSRF refusal. A 401 means the request reached a handler that
  // found no live session, so requests without a live session are not refused for their token.
  // Note that /api/login/ is guarded even though /api/login is exempt.
  const Case cases[] = {
      {"no token", "POST", "/api/t/folders", Cookie::live, Token::none, 403, kForbidden},
      {"right token", "POST", "/api/t/folders", Cookie::live, Token::right, 200,
       "{\"handler\":\"CreateFolder\"}\n"},
      {"header name in any case", "PATCH", "/api/t/folders", Cookie::live, Token::otherCase, 200,
       "{\"handler\":\"RenameFolder\"}\n"},
      {"one character more", "POST", "/api/t/folders", Cookie::live, Token::longer, 403,
       kForbidden},
      {"one character less", "POST", "/api/t/folders", Cookie::live, Token::shorter, 403,
       kForbidden},
      {"empty token", "DELETE", "/api/t/folders", Cookie::live, Token::empty, 403, kForbidden},
      {"delete message", "DELETE", "/api/t/messages/5", Cookie::live, Token::none, 403, kForbidden},
      {"no session", "POST", "/api/t/folders", Cookie::none, Token::none, 401, kNotLoggedIn},
      {"expired session", "POST", "/api/t/folders", Cookie::expired, Token::none, 401,
       kNotLoggedIn},
      {"unknown session", "DELETE", "/api/t/messages/5", Cookie::unknown, Token::none, 401,
       kNotLoggedIn},
      {"first of two cookies is live", "POST", "/api/t/folders", Cookie::liveThenUnknown,
       Token::none, 403, kForbidden},
      {"first of two cookies is unknown", "POST", "/api/t/folders", Cookie::unknownThenLive,
       Token::none, 401, kNotLoggedIn},
      {"token checked before the route", "POST", "/api/t/open", Cookie::live, Token::none, 403,
       kForbidden},
      {"GET needs none", "GET", "/api/t/messages/42", Cookie::live, Token::none, 200,
       "{\"handler\":\"GetMessage\",\"seq\":\"42\"}\n"},
      {"OPTIONS needs none", "OPTIONS", "/api/folders", Cookie::live, Token::none, 404, kNotFound},
      {"PUT without token", "PUT", "/api/folders", Cookie::live, Token::none, 403, kForbidden},
      {"PUT with token", "PUT", "/api/folders", Cookie::live, Token::right, 404, kNotFound},
      {"outside /api/", "POST", "/style.css", Cookie::live, Token::none, 200, ""},
      {"trailing slash still guarded", "POST", "/api/login/", Cookie::live, Token::none, 403,
       kForbidden},
      {"unrouted path guarded", "POST", "/api/nothing", Cookie::live, Token::none, 403, kForbidden},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string raw = std::string(c.method) + " " + c.path + " HTTP/1.1\r\nHost: x\r\n";
    switch (c.cookie) {
      case Cookie::none:
        break;
      case Cookie::live:
        // The session cookie follows another one, so it must be picked out of a list.
        raw += "Cookie: other=1; postvale_session=" + id_ + "\r\n";
        break;
      case Cookie::expired:
        raw += "Cookie: postvale_session=" + expiredId_ + "\r\n";
        break;
      case Cookie::unknown:
        // 64 hex digits, shaped like a real id but present in no table.
        raw += "Cookie: postvale_session=" + std::string(64, 'f') + "\r\n";
        break;
      case Cookie::liveThenUnknown:
        // Two Cookie header lines with the live id first: the session is found, so the missing
        // token is refused.
        raw += "Cookie: postvale_session=" + id_ + "\r\nCookie: postvale_session=x\r\n";
        break;
      case Cookie::unknownThenLive:
        // One header with an unknown id first: only the first postvale_session counts, so no
        // session is found and the answer is 401.
        raw += "Cookie: postvale_session=x; postvale_session=" + id_ + "\r\n";
        break;
    }
    switch (c.token) {
      case Token::none:
        break;
      case Token::right:
        raw += "X-CSRF-Token: " + token_ + "\r\n";
        break;
      // Adding one character and dropping one must both fail, so the comparison covers length as
      // well as content.
      case Token::longer:
        raw += "X-CSRF-Token: " + token_ + "0\r\n";
        break;
      case Token::shorter:
        raw += "X-CSRF-Token: " + token_.substr(1) + "\r\n";
        break;
      case Token::otherCase:
        // A lower-case header name, since header names match regardless of case.
        raw += "x-csrf-token: " + token_ + "\r\n";
        break;
      case Token::empty:
        raw += "X-CSRF-Token: \r\n";
        break;
    }
    raw += "Content-Length: 0\r\n\r\n";
    auto reply = get(raw);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    // An empty expected body, as for the POST to /style.css, leaves the body unchecked.
    if (!c.body.empty()) {
      EXPECT_EQ(reply->body, c.body);
    }
    // The security header is on every reply, refusals and 404s included.
    EXPECT_EQ(reply->header("X-Frame-Options"), "DENY");
    // Both the CSRF refusal and the handlers' 401 are JSON.
    if (c.status == 403 || c.status == 401) {
      EXPECT_EQ(reply->header("Content-Type"), "application/json");
    }
  }
}

// Login and logout never need the token: whatever their handlers answer
// (here about the empty body or the missing session), it is not the refusal.
TEST_F(CSRFTest, LoginAndLogoutExempt) {
  for (const char* path : {"/api/login", "/api/logout"}) {
    SCOPED_TRACE(path);
    // A live session but no token, which any other route would answer with 403.
    auto reply = get(std::string("POST ") + path +
                     " HTTP/1.1\r\nHost: x\r\nCookie: postvale_session=" + id_ +
                     "\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->status, 403);
    EXPECT_NE(reply->body, kForbidden);
  }
}

// Usable at exactly ExpiresAt, refused one instant later, and using the
// session does not move its end.
TEST_F(CSRFTest, SessionExpiryBoundary) {
  auto expiresAt = onIo([this] { return tree_->store->Get(id_)->ExpiresAt; });
  std::string raw = "POST /api/t/folders HTTP/1.1\r\nHost: x\r\nCookie: postvale_session=" + id_ +
                    "\r\nContent-Length: 0\r\n\r\n";
  // An hour before the end, a live session without a token is refused with 403.
  onIo([&] { now_ = expiresAt - std::chrono::hours(1); });
  EXPECT_EQ(get(raw)->status, 403);
  onIo([&] { now_ = expiresAt; });
  EXPECT_EQ(get(raw)->status, 403);  // still live: refused for its missing token
  // Using the session did not push ExpiresAt forward.
  EXPECT_EQ(onIo([this] { return tree_->store->Get(id_)->ExpiresAt; }), expiresAt);
  onIo([&] { now_ = expiresAt + std::chrono::nanoseconds(1); });
  // One nanosecond past the end the session counts as gone, so the CSRF layer lets the request
  // through and the handler answers 401.
  EXPECT_EQ(get(raw)->status, 401);  // gone: passed on to the handler
}

// The reaper removes expired sessions before calling the hook for each, so
// the hook can use the store.
TEST_F(CSRFTest, ReaperCallsHookAfterRemoval) {
  std::vector<std::pair<std::string, bool>> calls;
  onIo([&] {
    // The hook records whether Get still finds the id at the moment it runs.
    tree_->store->SetOnDelete(
        [&](const std::string& id) { calls.emplace_back(id, tree_->store->Get(id).has_value()); });
    // Past the lifetime, both the live session and the expired one are due for removal.
    now_ += session::kLifetime + std::chrono::seconds(1);
    tree_->store->reap();
    return tree_->store->size();
  });
  ASSERT_EQ(calls.size(), 2u);  // the live session has expired too now
  for (const auto& [id, stillThere] : calls) {
    EXPECT_TRUE(id == id_ || id == expiredId_);
    EXPECT_FALSE(stillThere);
  }
}

TEST_F(CSRFTest, Routing) {
  struct Case {
    const char* raw;
    int status;
    const char* body;
    const char* location;
  };
  // Without a cookie the test routes answer 401. Unrouted /api/ paths and a trailing slash get the
  // plain 404. Doubled slashes and ".." are redirected to the cleaned path with the query kept.
  const Case cases[] = {
      {"GET /api/t/messages/search HTTP/1.1\r\nHost: x\r\n\r\n", 401, kNotLoggedIn, ""},
      {"GET /api/t/messages/42 HTTP/1.1\r\nHost: x\r\n\r\n", 401, kNotLoggedIn, ""},
      {"GET /api/messages/42/ HTTP/1.1\r\nHost: x\r\n\r\n", 404, kNotFound, ""},
      {"GET /api/nothing HTTP/1.1\r\nHost: x\r\n\r\n", 404, kNotFound, ""},
      {"POST /api/config HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 404, kNotFound, ""},
      {"GET /api//messages/42 HTTP/1.1\r\nHost: x\r\n\r\n", 301, nullptr, "/api/messages/42"},
      {"GET /fonts/../style.css?v=1 HTTP/1.1\r\nHost: x\r\n\r\n", 301, nullptr, "/style.css?v=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto reply = get(c.raw);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (c.body) {
      EXPECT_EQ(reply->body, c.body);
    }
    EXPECT_EQ(reply->header("Location"), c.location);
    // nosniff is on every reply, whether JSON, fallback or redirect.
    EXPECT_EQ(reply->header("X-Content-Type-Options"), "nosniff");
  }
  // The search route and the message route are told apart with a session.
  std::string cookie = "Cookie: postvale_session=" + id_ + "\r\n\r\n";
  EXPECT_EQ(get("GET /api/t/messages/search?q=a HTTP/1.1\r\nHost: x\r\n" + cookie)->body,
            "{\"handler\":\"SearchMessages\"}\n");
  EXPECT_EQ(get("GET /api/t/messages/42 HTTP/1.1\r\nHost: x\r\n" + cookie)->body,
            "{\"handler\":\"GetMessage\",\"seq\":\"42\"}\n");
  // HEAD is answered by the GET route, with its length and without a body.
  Client c(port_);
  auto head = c.request("HEAD /api/t/messages/42 HTTP/1.1\r\nHost: x\r\n" + cookie, true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // The HEAD reply's Content-Length equals the length of the GET body.
  EXPECT_EQ(head->header("Content-Length"),
            std::to_string(std::string("{\"handler\":\"GetMessage\",\"seq\":\"42\"}\n").size()));
  // Nothing else follows on the connection: the next reply is the next GET.
  auto next = c.request("GET /api/nothing HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, kNotFound);
}

}  // namespace
}  // namespace postvale::testing

namespace postvale::testing {
namespace {

// The four cookies the store writes reach the browser as separate
// Set-Cookie headers, with Secure exactly when cookie_secure is on.
class CookieTest : public HttpServerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CookieTest, AttributesOnTheWire) {
  const bool secure = GetParam();
  start({}, secure, [](server::Tree& tree) {
    const session::Store& store = *tree.store;
    tree.router->add("GET", "/cookies",
                     [&store](Request&, Response& resp) -> asio::awaitable<void> {
                       store.SetCookie(resp, "id1");
                       store.SetCSRFCookie(resp, "tok1");
                       store.ClearCookie(resp);
                       co_return;
                     });
  });
  auto reply = get("GET /cookies HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(reply);
  std::vector<std::string> got;
  // Walks from the first Set-Cookie header and keeps only headers with that name, in order.
  for (auto it = reply->headers.find("Set-Cookie"); it != reply->headers.end(); ++it) {
    if (it->name_string() == "Set-Cookie") got.emplace_back(it->value());
  }
  std::string s = secure ? "; Secure" : "";
  // The order matches the calls: session, CSRF, then the two clearing cookies. Only the session
  // cookie is HttpOnly, Secure comes before SameSite, and the clearing cookies have Max-Age=0 and
  // no SameSite.
  std::vector<std::string> want = {
      "postvale_session=id1; Path=/; Max-Age=86400; HttpOnly" + s + "; SameSite=Lax",
      "postvale_csrf=tok1; Path=/; Max-Age=86400" + s + "; SameSite=Lax",
      "postvale_session=; Path=/; Max-Age=0" + s,
      "postvale_csrf=; Path=/; Max-Age=0" + s,
  };
  EXPECT_EQ(got, want);
}

// Runs once with Secure off and once with it on.
INSTANTIATE_TEST_SUITE_P(Secure, CookieTest, ::testing::Bool());

}  // namespace
}  // namespace postvale::testing
