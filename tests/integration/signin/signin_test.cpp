// Sign-in, sign-out, the login rate limit and the session pools, through the
// real handler tree on a loopback port against the test Dovecot.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/fields.hpp>

#include "integration/http/http_fixture.hpp"
#include "support/fake_imap_server.hpp"
#include "support/peers.hpp"

namespace postvale::testing {
namespace {

using namespace std::chrono_literals;

// Content-Length is taken from body. extra must end each header it adds with its own CRLF.
std::string postJSON(std::string_view path, std::string_view body, std::string_view extra = "") {
  return std::string("POST ") + std::string(path) +
         " HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

// Returns every Set-Cookie header in the order the reply carries them.
std::vector<std::string> setCookies(const Reply& r) {
  std::vector<std::string> out;
  auto range = r.headers.equal_range("Set-Cookie");
  for (auto it = range.first; it != range.second; ++it) out.emplace_back(it->value());
  return out;
}

// "name=value" of a Set-Cookie header.
std::string cookieValue(const std::string& setCookie, std::string_view name) {
  std::string prefix = std::string(name) + "=";
  if (setCookie.rfind(prefix, 0) != 0) return "";
  return setCookie.substr(prefix.size(), setCookie.find(';') - prefix.size());
}

// Binding port 0 lets the system pick a free port, and the acceptor closes on return. This test
// then has nothing listening there, so the "Closed" preset cannot be reached.
std::uint16_t closedPort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();  // closed again when `a` goes
}

class SignInTest : public HttpServerTest {
 protected:
  void SetUp() override {
    const DovecotPeer& d = dovecot();
    password_ = d.password;
    // Four presets: "Test" on the plain IMAP port, "Test TLS" and "Unverified" on the implicit TLS
    // port, and "Closed" on a port with no listener.
    cfg_.MailServers = {
        {"Test", d.host, d.imapPort, false, true, "127.0.0.1", 1, true},
        {"Test TLS", d.host, d.imapsPort, true, true, "127.0.0.1", 1, false},
        {"Closed", "127.0.0.1", closedPort(), false, true, "127.0.0.1", 1, true},
        {"Unverified", d.host, d.imapsPort, true, false, "127.0.0.1", 1, false},
    };
    // The login limiter reads mono_, so the tests move its time by hand, on the io thread.
    options_.limiterClock = [this] { return mono_; };
  }

  // from sets the client address the login limiter sees. The rate-limit test uses it to give each
  // address its own bucket.
  std::optional<Reply> login(const std::string& body, const char* from = nullptr) {
    Client c(port_, from);
    return c.request(postJSON("/api/login", body));
  }
  std::string loginBody(const std::string& user, const std::string& server) {
    return R"({"username":")" + user + R"(","password":")" + password_ + R"(","server_name":")" +
           server + R"("})";
  }
  // Signs in a fresh user through the endpoint; returns the session id.
  std::string signIn() {
    auto r = login(loginBody(freshUser(), "Test"));
    EXPECT_TRUE(r && r->status == 200);
    if (!r) return "";
    // The session cookie is the first Set-Cookie, an order PresetLoginSetsBothCookiesAndASession
    // checks. at(0) throws when there is none.
    return cookieValue(setCookies(*r).at(0), "postvale_session");
  }

  // acquire() for session `id` as a mail endpoint would run it, holding the
  // connection for `hold`; answers the status it produced (200 when a
  // connection was had) and the error body.
  std::pair<int, std::string> acquireFor(const std::string& id,
                                         std::chrono::milliseconds hold = 0ms) {
    // Blocks the calling thread until the coroutine has run on ioc_. The exception_ptr is ignored,
    // so a coroutine that throws yields the default pair, status 0.
    std::promise<std::pair<int, std::string>> done;
    asio::co_spawn(ioc_, acquireTask(id, hold),
                   [&](std::exception_ptr, auto result) { done.set_value(result); });
    return done.get_future().get();
  }
  asio::awaitable<std::pair<int, std::string>> acquireTask(std::string id,
                                                           std::chrono::milliseconds hold) {
    // Builds the request a mail endpoint would see: the session cookie, /api/mailboxes and a
    // loopback peer address.
    boost::beast::http::fields fields;
    fields.set(boost::beast::http::field::cookie, "postvale_session=" + id);
    server::Request req;
    req.reset("GET", "/api/mailboxes", &fields, "127.0.0.1:1");
    server::Response resp;
    auto lease = co_await tree_->mail->acquire(req, resp);
    // On failure, acquire has already written the status and error body into resp, and these are
    // returned as they stand.
    if (!lease) co_return std::pair{resp.status(), std::string(resp.bodyData())};
    asio::steady_timer t(co_await asio::this_coro::executor, hold);
    co_await t.async_wait(asio::use_awaitable);
    // The lease is released only after the hold, which keeps the connection lent out meanwhile for
    // the tests that inspect the pool.
    lease->release();
    co_return std::pair{200, std::string()};
  }

  // Runs on the io thread and answers null when the store has no session for id.
  std::shared_ptr<imapclient::Pool> poolOf(const std::string& id) {
    return onIo([&] {
      auto s = tree_->store->Get(id);
      return s ? tree_->mail->poolFor(id, *s) : nullptr;
    });
  }

  // A scripted server offering no STARTTLS, as the only preset "Plain".
  void startPlain(bool allowPlaintext) {
    // The greeting advertises only IMAP4rev1, with no STARTTLS. When plaintext is allowed, the
    // script reads LOGIN, accepts it, then reads the next command and says BYE. Otherwise it reads
    // a single command before BYE.
    fake_ = std::make_unique<FakeImapServer>(ioc_.get_executor());
    if (allowPlaintext) {
      fake_->addConnection({send("* OK [CAPABILITY IMAP4rev1] ready\r\n"), readCommand(),
                            ok("logged in"), readCommand(), send("* BYE bye\r\n"), ok()});
    } else {
      fake_->addConnection({send("* OK [CAPABILITY IMAP4rev1] ready\r\n"), readCommand(),
                            send("* BYE bye\r\n"), ok()});
    }
    cfg_.AllowInsecurePlaintext = allowPlaintext;
    cfg_.MailServers = {{"Plain", "127.0.0.1", fake_->port(), false, false, "", 0, true}};
    start();
  }

  std::string password_;
  // The limiter clock starts at 100 hours, not at zero, so adding seconds to it always yields
  // later, valid time points.
  std::chrono::steady_clock::time_point mono_{100h};
  std::unique_ptr<FakeImapServer> fake_;
};

TEST_F(SignInTest, PublicConfigListsNamesOnly) {
  cfg_.AllowCustomServer = false;
  start();
  auto r = get("GET /api/config HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Type"), "application/json");
  // Only preset names reach the public config. Hosts, ports and TLS settings stay out of it.
  EXPECT_EQ(r->body,
            R"({"allow_custom_server":false,"mail_servers":[{"name":"Test"},{"name":"Test TLS"},)"
            R"({"name":"Closed"},{"name":"Unverified"}]})"
            "\n");
}

TEST_F(SignInTest, PublicConfigWithoutPresetsIsAnEmptyList) {
  cfg_.MailServers.clear();
  cfg_.AllowCustomServer = true;
  start();
  auto r = get("GET /api/config HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"allow_custom_server\":true,\"mail_servers\":[]}\n");
}

TEST_F(SignInTest, PresetLoginSetsBothCookiesAndASession) {
  start();
  std::string user = freshUser();
  auto r = login(loginBody(user, "Test"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"status\":\"ok\"}\n");
  auto cookies = setCookies(*r);
  ASSERT_EQ(cookies.size(), 2u);
  std::string id = cookieValue(cookies[0], "postvale_session");
  std::string csrf = cookieValue(cookies[1], "postvale_csrf");
  // Max-Age 86400 is 24 hours. The session cookie is HttpOnly, and the CSRF cookie is not.
  EXPECT_EQ(cookies[0],
            "postvale_session=" + id + "; Path=/; Max-Age=86400; HttpOnly; SameSite=Lax");
  EXPECT_EQ(cookies[1], "postvale_csrf=" + csrf + "; Path=/; Max-Age=86400; SameSite=Lax");
  auto data = onIo([&] { return tree_->store->Get(id); });
  ASSERT_TRUE(data);
  EXPECT_EQ(data->Username, user);
  EXPECT_EQ(data->Password, password_);
  EXPECT_EQ(data->IMAPHost, dovecot().host);
  EXPECT_EQ(data->IMAPPort, dovecot().imapPort);
  EXPECT_FALSE(data->IMAPTLS);
  EXPECT_TRUE(data->IMAPTLSSkipVerify);
  EXPECT_EQ(data->SMTPHost, "127.0.0.1");
  EXPECT_TRUE(data->SMTPStart);
  EXPECT_EQ(data->CSRFToken, csrf);
  // A second sign-in of the same user is a session of its own.
  std::string other = signIn();
  EXPECT_NE(other, id);
  // The first session survives the second sign-in.
  EXPECT_TRUE(onIo([&] { return tree_->store->Get(id).has_value(); }));
}

TEST_F(SignInTest, LoginOutcomes) {
  cfg_.AllowCustomServer = true;
  start();
  const std::string pw = password_;
  const std::string host = dovecot().host;
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string error;  // "" for success
  };
  // With custom servers allowed, a body without server_name is tried as a custom server. A null
  // port or an empty object therefore fails with 502, while a mistyped field is refused as 400.
  const Case cases[] = {
      {"implicit TLS preset", loginBody(freshUser(), "Test TLS"), 200, ""},
      {"preset ignores own-server keys",
       R"({"username":")" + freshUser() + R"(","password":")" + pw +
           R"(","server_name":"Test","imap_host":"127.0.0.1","imap_port":1})",
       200, ""},
      {"keys in any letter case",
       R"({"USERNAME":")" + freshUser() + R"(","Password":")" + pw + R"(","Server_Name":"Test"})",
       200, ""},
      {"custom server",
       R"({"username":")" + freshUser() + R"(","password":")" + pw + R"(","imap_host":")" + host +
           R"(","imap_port":)" + std::to_string(dovecot().imapsPort) +
           R"(,"imap_tls":true,"tls_skip_verify":true})",
       200, ""},
      {"wrong password", R"({"username":"x","password":"wrong","server_name":"Test"})", 401,
       "authentication failed"},
      {"closed port", loginBody("x", "Closed"), 502, "could not reach mail server"},
      {"certificate not trusted", loginBody("x", "Unverified"), 502, "could not reach mail server"},
      {"preset names are exact", loginBody("x", "test"), 400, "unknown server: test"},
      {"custom server with null port",
       R"({"username":"x","password":"y","imap_host":")" + host + R"(","imap_port":null})", 502,
       "could not reach mail server"},
      {"custom server with nothing", "{}", 502, "could not reach mail server"},
      {"not JSON", "username=x", 400, "invalid request body"},
      {"empty body", "", 400, "invalid request body"},
      {"wrong type", R"({"username":"x","imap_port":"993"})", 400, "invalid request body"},
      {"over the size cap", "{\"username\":\"" + std::string(20000, 'a') + "\"}", 400,
       "invalid request body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    onIo([&] { mono_ += 6s; });  // each attempt gets a fresh token
    auto r = login(c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.error.empty()) {
      EXPECT_EQ(setCookies(*r).size(), 2u);
    } else {
      // Each error body is exact, including the trailing newline, and a failed sign-in sets no
      // cookies.
      EXPECT_EQ(r->body, "{\"error\":\"" + c.error + "\"}\n");
      EXPECT_TRUE(setCookies(*r).empty());
    }
  }
}

TEST_F(SignInTest, CustomServerRefusedWhenNotAllowed) {
  cfg_.AllowCustomServer = false;
  start();
  auto r = login(R"({"username":"x","password":"y","imap_host":"127.0.0.1","imap_port":1})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "{\"error\":\"no server selected and custom servers are disabled\"}\n");
}

TEST_F(SignInTest, ServerWithoutStartTLSIsUnreachableWhenPlaintextRefused) {
  startPlain(false);
  auto r = login(R"({"username":"x","password":"y","server_name":"Plain"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502) << r->body;
  EXPECT_EQ(r->body, "{\"error\":\"could not reach mail server\"}\n");
  // The password never went out in the clear: only LOGOUT was sent.
  auto sent = onIo([&] { return fake_->received(); });
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("LOGOUT"), std::string::npos);
}

TEST_F(SignInTest, ServerWithoutStartTLSAcceptedWhenPlaintextAllowed) {
  startPlain(true);
  auto r = login(R"({"username":"x","password":"y","server_name":"Plain"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  auto sent = onIo([&] { return fake_->received(); });
  ASSERT_GE(sent.size(), 1u);
  EXPECT_NE(sent[0].find("LOGIN"), std::string::npos);
}

TEST_F(SignInTest, RateLimitPerAddress) {
  start();
  // Ten empty bodies each spend a token although each is refused with 400. The eleventh attempt
  // from the same address is then refused with 429.
  for (int i = 0; i < 10; ++i) {
    auto r = login("", "127.0.0.2");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
  }
  auto refused = login("", "127.0.0.2");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->header("Retry-After"), "60");
  EXPECT_EQ(refused->header("X-Frame-Options"), "DENY");
  EXPECT_EQ(refused->body, "{\"error\":\"too many login attempts; try again in a minute\"}\n");
  // Another address has its own bucket.
  EXPECT_EQ(login("", "127.0.0.3")->status, 400);
  // Six seconds of limiter time give back one attempt, as the 400 and then 429 below show.
  onIo([&] { mono_ += 6s; });
  EXPECT_EQ(login("", "127.0.0.2")->status, 400);
  EXPECT_EQ(login("", "127.0.0.2")->status, 429);
  // A successful sign-in uses a token like a failed one.
  onIo([&] { mono_ += 6s; });
  EXPECT_EQ(login(loginBody(freshUser(), "Test"), "127.0.0.2")->status, 200);
  EXPECT_EQ(login(loginBody(freshUser(), "Test"), "127.0.0.2")->status, 429);
}

TEST_F(SignInTest, LogoutClosesThePoolAndClearsCookies) {
  start();
  std::string id = signIn();
  // One acquire and release leaves a single idle connection in the session's pool for logout to
  // close.
  ASSERT_EQ(acquireFor(id).first, 200);
  auto pool = poolOf(id);
  ASSERT_TRUE(pool);
  EXPECT_EQ(onIo([&] { return pool->idleCount(); }), 1u);

  auto r = get(postJSON("/api/logout", "", "Cookie: postvale_session=" + id + "\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"status\":\"ok\"}\n");
  // Logout clears both cookies with empty values and Max-Age=0.
  EXPECT_EQ(setCookies(*r), (std::vector<std::string>{"postvale_session=; Path=/; Max-Age=0",
                                                      "postvale_csrf=; Path=/; Max-Age=0"}));
  // Gone from the registry and closed at once; its idle connection was
  // taken out for LOGOUT.
  EXPECT_EQ(onIo([&] { return tree_->mail->poolCount(); }), 0u);
  EXPECT_TRUE(onIo([&] { return pool->closed(); }));
  EXPECT_EQ(onIo([&] { return pool->idleCount(); }), 0u);
  // Once signed out, the same session id is refused as not logged in.
  EXPECT_EQ(acquireFor(id), (std::pair<int, std::string>{401, "{\"error\":\"not logged in\"}\n"}));

  // Without a session, logout still answers 200 and clears the cookies.
  auto anon = get(postJSON("/api/logout", ""));
  ASSERT_TRUE(anon);
  EXPECT_EQ(anon->status, 200);
  EXPECT_EQ(setCookies(*anon).size(), 2u);
}

TEST_F(SignInTest, LeaseHeldAcrossLogoutIsLoggedOutOnRelease) {
  start();
  std::string id = signIn();
  std::promise<std::pair<int, std::string>> held;
  asio::co_spawn(ioc_, acquireTask(id, 500ms),
                 [&](std::exception_ptr, auto result) { held.set_value(result); });
  auto pool = poolOf(id);
  // Wait until the connection is lent out, then sign out meanwhile.
  for (int i = 0; i < 100 && onIo([&] { return pool->inFlight(); }) == 0; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  get(postJSON("/api/logout", "", "Cookie: postvale_session=" + id + "\r\n"));
  // Logout leaves the lent connection with its holder, and it still counts as in flight.
  EXPECT_EQ(onIo([&] { return pool->inFlight(); }), 1);
  EXPECT_EQ(held.get_future().get().first, 200);  // the request finished normally
  EXPECT_EQ(onIo([&] { return pool->inFlight(); }), 0);
  // The released connection does not go back to the idle list of the closed pool.
  EXPECT_EQ(onIo([&] { return pool->idleCount(); }), 0u);
}

TEST_F(SignInTest, ExpiredSessionGets401AndTheJanitorClosesItsPool) {
  start();
  std::string id = signIn();
  ASSERT_EQ(acquireFor(id).first, 200);
  auto pool = poolOf(id);
  // The fixture clock moves just past the 24 hours the session cookie lasts.
  onIo([&] { now_ += 24h + 1s; });
  EXPECT_EQ(acquireFor(id).first, 401);
  // An expired session is refused, but its pool stays registered until the janitor pass below.
  EXPECT_EQ(onIo([&] { return tree_->mail->poolCount(); }), 1u);
  onIo([&] { tree_->mail->janitorPass(); });
  EXPECT_EQ(onIo([&] { return tree_->mail->poolCount(); }), 0u);
  EXPECT_TRUE(onIo([&] { return pool->closed(); }));
  EXPECT_EQ(onIo([&] { return pool->idleCount(); }), 0u);
}

TEST_F(SignInTest, ConcurrentFirstRequestsShareOnePool) {
  start();
  std::string id = signIn();
  std::vector<std::promise<std::pair<int, std::string>>> done(5);
  // All five acquires are spawned from the io thread, so they start together, before any of them
  // has made a pool.
  onIo([&] {
    for (auto& p : done) {
      asio::co_spawn(ioc_, acquireTask(id, 100ms),
                     [&p](std::exception_ptr, auto result) { p.set_value(result); });
    }
    return 0;
  });
  for (auto& p : done) EXPECT_EQ(p.get_future().get().first, 200);
  EXPECT_EQ(onIo([&] { return tree_->mail->poolCount(); }), 1u);
  auto pool = poolOf(id);
  EXPECT_EQ(onIo([&] { return pool->inFlight(); }), 3);  // never more than three
}

TEST_F(SignInTest, RefusedPoolLoginGives503AndKeepsThePool) {
  start();
  // The session is written straight into the store with a wrong password, skipping /api/login and
  // its credential check.
  std::string id = onIo([&] {
    session::Data d;
    d.Username = freshUser();
    d.Password = "not the password";
    d.IMAPHost = dovecot().host;
    d.IMAPPort = dovecot().imapPort;
    d.IMAPTLSSkipVerify = true;
    return tree_->store->Create(d);
  });
  auto [status, body] = acquireFor(id);
  EXPECT_EQ(status, 503);
  // Only the prefix is compared, since the text after it comes from the server.
  EXPECT_EQ(body.rfind("{\"error\":\"imap: imap authentication failed: ", 0), 0u) << body;
  // The failed login leaves the pool registered for the session, with nothing lent out.
  EXPECT_EQ(onIo([&] { return tree_->mail->poolCount(); }), 1u);
  auto pool = poolOf(id);
  EXPECT_EQ(onIo([&] { return pool->inFlight(); }), 0);
}

}  // namespace
}  // namespace postvale::testing
