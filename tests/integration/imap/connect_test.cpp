// Connect, LOGOUT and the pool against the private Dovecot.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <thread>

#include "imap/connect.hpp"
#include "imap/pool.hpp"
#include "support/peers.hpp"
#include "support/run.hpp"

namespace postvale::imapclient {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace postvale::testing;

// Adds the test server's certificate as extra trust, so verification can succeed without the
// system store.
ConnectionOptions trusting() {
  ConnectionOptions o;
  o.extraTrustPem = readFile(dovecot().certPath);
  return o;
}

// Dovecot logs "imap(<user>)...: Logged out" for every LOGOUT; its log
// process writes a moment later.
int logoutsLogged(const std::string& user, int atLeast) {
  int count = 0;
  // Polls up to 50 times at 50 ms, about 2.5 s, because the log is written a moment after the
  // LOGOUT.
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::string log = readFile(dovecot().logPath);
    // The count restarts on each pass because the whole file is read again.
    count = 0;
    std::string marker = "imap(" + user + ")";
    for (auto pos = log.find(marker); pos != std::string::npos; pos = log.find(marker, pos + 1)) {
      // If the last line has no newline, eol is npos and substr takes the rest of the file.
      auto eol = log.find('\n', pos);
      if (log.substr(pos, eol - pos).find("Logged out") != std::string::npos) ++count;
    }
    if (count >= atLeast) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return count;
}

struct DovecotTest : ::testing::Test {
  asio::io_context io;
  const DovecotPeer& peer = dovecot();

  Result<std::unique_ptr<Client>> connect(bool useTLS, const std::string& user,
                                          const std::string& password, bool skipVerify = false,
                                          ConnectionOptions o = trusting()) {
    // Implicit TLS uses the imaps port; otherwise the plain port is used and TLS comes through
    // STARTTLS.
    return runTask(io, Connect(peer.host, useTLS ? peer.imapsPort : peer.imapPort, useTLS, user,
                               password, false, skipVerify, std::move(o)));
  }
};

TEST_F(DovecotTest, LogsInOverStartTlsAndImplicitTlsWithVerifiedCertificates) {
  for (bool useTLS : {false, true}) {
    SCOPED_TRACE(useTLS ? "implicit TLS" : "STARTTLS");
    auto client = connect(useTLS, freshUser(), peer.password);
    ASSERT_TRUE(client.ok()) << client.error().text();
    Connection& c = *(*client)->c;
    // Authenticated state: a command that needs it succeeds.
    auto list = c.command("LIST");
    list.string("").string("INBOX");
    int listed = 0;
    auto st = runTask(io, c.run(list, [&](protocol::UntaggedData& d) -> awaitable<void> {
      // The bool adds 0 or 1, so this counts only ListData responses; LIST "" "INBOX" should yield
      // exactly one.
      listed += std::holds_alternative<protocol::ListData>(d);
      co_return;
    }));
    ASSERT_TRUE(st.ok()) << st.error().text();
    EXPECT_EQ(listed, 1);

    auto out = runTask(io, c.logout());
    EXPECT_TRUE(out.ok()) << out.error().text();
    // After a successful logout the connection reports itself closed.
    EXPECT_FALSE(c.isOpen());
  }
}

TEST_F(DovecotTest, WrongPasswordIsAnAuthenticationFailure) {
  for (bool useTLS : {false, true}) {
    SCOPED_TRACE(useTLS ? "implicit TLS" : "STARTTLS");
    auto r = connect(useTLS, freshUser(), "not-the-password");
    ASSERT_FALSE(r.ok());
    // The exact text carries the server's own reason after the client's prefix.
    EXPECT_EQ(r.error().text(), "imap authentication failed: Authentication failed.");
    // Still recognisable after further wrapping.
    EXPECT_TRUE(Error::wrap("sign in", r.error()).is(ErrAuthFailed));
  }
}

TEST_F(DovecotTest, UnreachableOrUntrustedServersAreNotAuthenticationFailures) {
  // Binds an ephemeral port and releases it, so a connect to that port is very likely refused.
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  int closedPort = probe.local_endpoint().port();
  probe.close();

  auto refused = runTask(
      io, Connect("127.0.0.1", closedPort, false, freshUser(), peer.password, false, false));
  ASSERT_FALSE(refused.ok());
  // rfind(prefix, 0) == 0 is a starts-with test on the error text.
  EXPECT_EQ(refused.error().text().rfind(
                "imap connect 127.0.0.1:" + std::to_string(closedPort) + ": ", 0),
            0u)
      << refused.error().text();
  EXPECT_FALSE(refused.error().is(ErrAuthFailed));

  struct Case {
    bool useTLS;
    std::string prefix;
  };
  // With implicit TLS, verification fails during the connect step; with STARTTLS, it fails in the
  // starttls step. The prefixes check which step reported it.
  for (const auto& k : {Case{true, "imap connect 127.0.0.1:"}, Case{false, "imap starttls: "}}) {
    SCOPED_TRACE(k.prefix);
    // The self-signed certificate is not in the system store.
    auto r = connect(k.useTLS, freshUser(), peer.password, false, ConnectionOptions{});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text().rfind(k.prefix, 0), 0u) << r.error().text();
    EXPECT_NE(r.error().text().find("certificate verify failed"), std::string::npos)
        << r.error().text();
    EXPECT_FALSE(r.error().is(ErrAuthFailed));
    // Skipping verification lets the same server in.
    auto skipped = connect(k.useTLS, freshUser(), peer.password, true, ConnectionOptions{});
    EXPECT_TRUE(skipped.ok()) << skipped.error().text();
  }
}

TEST_F(DovecotTest, HostNameIsVerifiedAgainstTheCertificate) {
  // The server also listens on 127.0.0.2, which its certificate does not
  // name (it names localhost and 127.0.0.1): a trusted certificate for the
  // wrong host is refused.
  ConnectionOptions o = trusting();
  auto r = runTask(
      io, Connect("127.0.0.2", peer.imapsPort, true, freshUser(), peer.password, false, false, o));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("certificate verify failed"), std::string::npos)
      << r.error().text();
  EXPECT_FALSE(r.error().is(ErrAuthFailed));
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto named = runTask(
        io, Connect(host, peer.imapsPort, true, freshUser(), peer.password, false, false, o));
    EXPECT_TRUE(named.ok()) << named.error().text();
  }
}

TEST_F(DovecotTest, PoolReusesRealConnectionsAndLogsThemOutOnClose) {
  std::string user = freshUser("pool");
  int dialed = 0;
  // The factory counts dials, so the test can tell reuse apart from new connections.
  Pool pool(io.get_executor(), [&]() -> awaitable<Result<std::unique_ptr<Client>>> {
    ++dialed;
    co_return co_await Connect(peer.host, peer.imapPort, false, user, peer.password, false, false,
                               trusting());
  });
  std::vector<std::unique_ptr<Client>> out;
  for (int i = 0; i < 3; ++i) {
    auto c = runTask(io, pool.Acquire());
    ASSERT_TRUE(c.ok()) << c.error().text();
    out.push_back(std::move(*c));
  }
  std::optional<Result<std::unique_ptr<Client>>> fourth;
  // spawnInto fills `fourth` only when Acquire finishes; after 100 ms it is still empty, so here
  // the pool lends no more than three at once.
  spawnInto(io, pool.Acquire(), fourth);
  drain(io, 100ms);
  EXPECT_FALSE(fourth.has_value());

  Client* second = out[1].get();
  // The released client goes straight to the waiting Acquire: same pointer and still three dials.
  pool.Release(std::move(out[1]), false);
  drain(io);
  ASSERT_TRUE(fourth.has_value() && fourth->ok());
  EXPECT_EQ(fourth->value().get(), second);
  EXPECT_EQ(dialed, 3);
  auto noop = fourth->value()->c->command("NOOP");
  EXPECT_TRUE(runTask(io, fourth->value()->c->run(noop)).ok());

  pool.Release(std::move(out[0]), false);
  // Only the released, idle client is logged out by Close; lent-out clients are left alone.
  pool.Close();
  drain(io, 300ms);
  EXPECT_EQ(logoutsLogged(user, 1), 1);  // the idle one
  EXPECT_TRUE(out[2]->c->isOpen());      // lent out: untouched by Close

  // Clients returned after Close are logged out too, which brings the total to three LOGOUTs.
  pool.Release(std::move(out[2]), false);
  pool.Release(std::move(fourth->value()), false);
  EXPECT_EQ(pool.inFlight(), 1);  // Close left the idle one counted
  drain(io, 300ms);
  EXPECT_EQ(logoutsLogged(user, 3), 3);
  auto again = runTask(io, pool.Acquire());
  // Once closed, the pool refuses every further Acquire with ErrPoolClosed.
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().is(ErrPoolClosed));
}

}  // namespace
}  // namespace postvale::imapclient
