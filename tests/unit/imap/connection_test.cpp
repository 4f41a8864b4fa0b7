/*
 * Tests the IMAP client connection against a scripted fake server on loopback. Each test queues a
 * script of sends, reads, gates, hangs or TLS upgrades, runs the client coroutine to completion
 * with runTask, then compares error texts and the exact lines the server received. Connect covers
 * the greeting, STARTTLS and LOGIN. Connection runs single commands: execute returns the tagged
 * response, while run turns NO or BAD into an error. Untagged data streams to a per-command
 * handler or to the unsolicited receiver, and IDLE and LOGOUT are covered too. shortLimits keeps
 * every timeout small so failures show within the test's own deadline.
 */
#include "imap/connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "imap/connect.hpp"
#include "support/fake_imap_server.hpp"
#include "support/run.hpp"
#include "support/test_certificate.hpp"

namespace postvale::imapclient {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace postvale::testing;
using protocol::UntaggedData;

// The greeting lists capabilities without STARTTLS, so Connect may log in only over plain text,
// and only when that is allowed.
const std::string kGreeting = "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n";

// setup bounds connecting and the greeting, command bounds each command's wait for its response,
// and logout bounds LOGOUT. The extra trusted PEM lets the client accept the test certificate
// after STARTTLS.
ConnectionOptions shortLimits() {
  ConnectionOptions o;
  o.limits.setup = 2s;
  o.limits.command = 300ms;
  o.limits.logout = 300ms;
  o.extraTrustPem = testCertificate().certificatePem;
  return o;
}

struct ConnectionTest : ::testing::Test {
  asio::io_context io;
  FakeImapServer server{io.get_executor()};

  // Runs the whole Connect sequence against the fixture's server. allowPlain decides whether a
  // server without STARTTLS may be sent the password in clear.
  Result<std::unique_ptr<Client>> connect(bool allowPlain = true,
                                          ConnectionOptions o = shortLimits()) {
    return runTask(io, Connect("127.0.0.1", server.port(), false, "joe", "secret", allowPlain,
                               false, std::move(o)));
  }

  // A plain connection that has read the greeting; no login.
  std::unique_ptr<Connection> open(ConnectionOptions o = shortLimits()) {
    auto c = std::make_unique<Connection>(io.get_executor(), std::move(o));
    // Reading only the greeting leaves tag A1 for the test's first command.
    auto st = runTask(io, c->open("127.0.0.1", server.port(), false, false));
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().text());
    return c;
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(server.port()); }
};

// Collects untagged data as the reader delivers it.
Connection::UntaggedHandler collect(std::vector<UntaggedData>& into) {
  // Each item is copied into the caller's vector, which must outlive the command run.
  return [&into](UntaggedData& d) -> awaitable<void> {
    into.push_back(d);
    co_return;
  };
}

TEST_F(ConnectionTest, PlainLoginWhenAllowedAndNoStartTls) {
  server.addConnection({send(kGreeting), readCommand(), ok("logged in")});
  auto client = connect(true);
  ASSERT_TRUE(client.ok()) << client.error().text();
  EXPECT_EQ(server.received(), std::vector<std::string>{"A1 LOGIN \"joe\" \"secret\""});
  // Connect leaves lastUsed at the clock's epoch rather than stamping it.
  EXPECT_EQ((*client)->lastUsed, Client::Clock::time_point{});
}

// After a greeting, each failure sends LOGOUT while the server still reads, and each error text
// names its stage: "imap $ADDR", "imap authentication failed", "imap connect" or "imap starttls".
// Only LOGINDISABLED, a refused LOGIN and a drop during LOGIN count as authentication failures.
TEST_F(ConnectionTest, ConnectFailurePathsSendLogoutAndCarryTheirTexts) {
  struct Case {
    const char* name;
    std::vector<ScriptStep> script;
    bool allowPlain;
    std::string expectedError;  // "$ADDR" stands for host:port
    bool authFailed;
    std::vector<std::string> received;
  };
  // A BYE greeting ends setup before any command. The error keeps only the text after the response
  // code.
  const std::string bye = "* BYE [ALERT] Too many connections\r\n";
  std::vector<Case> cases = {
      {"no STARTTLS, plaintext not allowed",
       {send(kGreeting), readCommand(), send("* BYE bye\r\n$TAG OK bye\r\n")},
       false,
       "imap $ADDR: server does not advertise STARTTLS and allow_insecure_plaintext is false",
       false,
       {"A1 LOGOUT"}},
      {"LOGINDISABLED refuses without sending LOGIN",
       {send("* OK [CAPABILITY IMAP4rev1 LOGINDISABLED] hi\r\n"), readCommand(),
        send("$TAG OK bye\r\n")},
       true,
       "imap authentication failed: imap: server advertises LOGINDISABLED, login refused "
       "without sending",
       true,
       {"A1 LOGOUT"}},
      {"wrong password",
       {send(kGreeting), readCommand(),
        send("$TAG NO [AUTHENTICATIONFAILED] Authentication failed.\r\n"), readCommand(), ok()},
       true,
       "imap authentication failed: Authentication failed.",
       true,
       {"A1 LOGIN \"joe\" \"secret\"", "A2 LOGOUT"}},
      {"connection dropped during LOGIN",
       {send(kGreeting), readCommand(), closeConnection()},
       true,
       "imap authentication failed: imap: connection closed during command execution",
       true,
       {"A1 LOGIN \"joe\" \"secret\""}},
      {"BYE greeting", {send(bye)}, true, "imap connect $ADDR: Too many connections", false, {}},
      {"PREAUTH on a connection that needs STARTTLS",
       {send("* PREAUTH [CAPABILITY IMAP4rev1 STARTTLS] welcome\r\n"), readCommand(), ok()},
       true,
       "imap starttls: imap: server sent PREAUTH, so the connection cannot be secured with "
       "STARTTLS",
       false,
       {"A1 LOGOUT"}},
      {"STARTTLS refused",
       {send("* OK [CAPABILITY IMAP4rev1 STARTTLS] hi\r\n"), readCommand(),
        send("$TAG BAD TLS not available today\r\n"), readCommand(), ok()},
       true,
       "imap starttls: TLS not available today",
       false,
       {"A1 STARTTLS", "A2 LOGOUT"}},
      {"no greeting within the setup limit",
       {hang()},
       true,
       "imap connect $ADDR: imap: connection setup took longer than 500ms",
       false,
       {}},
  };
  // Each case gets its own fake server, so scripts and received lines never mix between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeImapServer peer(io.get_executor());
    peer.addConnection(c.script);
    auto o = shortLimits();
    // The 500 ms setup limit keeps the hanging-greeting case short and appears in its expected
    // text.
    o.limits.setup = 500ms;
    auto r = runTask(
        io, Connect("127.0.0.1", peer.port(), false, "joe", "secret", c.allowPlain, false, o));
    // drain lets the server side finish reading the LOGOUT before its received lines are compared.
    drain(io);
    ASSERT_FALSE(r.ok());
    std::string expected = c.expectedError;
    if (auto p = expected.find("$ADDR"); p != std::string::npos) {
      expected.replace(p, 5, "127.0.0.1:" + std::to_string(peer.port()));
    }
    EXPECT_EQ(r.error().text(), expected);
    EXPECT_EQ(r.error().is(ErrAuthFailed), c.authFailed);
    EXPECT_EQ(peer.received(), c.received);
  }
}

// The go-ahead and a CAPABILITY line arrive in one write, so the client must discard whatever is
// buffered after the OK before starting the handshake.
TEST_F(ConnectionTest, StartTlsDropsBytesInjectedAfterTheGoAhead) {
  // Taken as plain text, the injected CAPABILITY would make the client
  // refuse to log in; taken as TLS data it would break the handshake.
  server.addConnection({send("* OK [CAPABILITY IMAP4rev1 STARTTLS] hi\r\n"), readCommand(),
                        send("$TAG OK Begin TLS\r\n* CAPABILITY IMAP4rev1 LOGINDISABLED\r\n"),
                        startTls(), readCommand(), ok("welcome")});
  // With plaintext not allowed, the login can only succeed over the upgraded connection.
  auto client = connect(false);
  ASSERT_TRUE(client.ok()) << client.error().text();
  EXPECT_EQ(server.received(),
            (std::vector<std::string>{"A1 STARTTLS", "A2 LOGIN \"joe\" \"secret\""}));
  // An empty problems list shows the server's handshake saw only TLS bytes.
  EXPECT_TRUE(server.problems().empty());
  // The greeting's capabilities were forgotten with the upgrade.
  EXPECT_FALSE((*client)->c->cachedCapabilities().has_value());
}

TEST_F(ConnectionTest, StartTlsVerifiesTheServerCertificate) {
  server.addConnection({send("* OK [CAPABILITY IMAP4rev1 STARTTLS] hi\r\n"), readCommand(),
                        ok("Begin TLS"), startTls(), hang()});
  auto o = shortLimits();
  o.extraTrustPem.clear();  // the test certificate is not trusted now
  // Verification then fails during the handshake. It is reported under the starttls stage and not
  // as an authentication failure.
  auto r = connect(false, o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("imap starttls: ", 0), 0u) << r.error().text();
  EXPECT_NE(r.error().text().find("certificate verify failed"), std::string::npos)
      << r.error().text();
  EXPECT_FALSE(r.error().is(ErrAuthFailed));
}

TEST_F(ConnectionTest, RefusedPortIsAConnectErrorNotAnAuthFailure) {
  // Binding to port 0 picks a free port, and closing the acceptor leaves nothing listening there,
  // so the connect is refused.
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = probe.local_endpoint().port();
  probe.close();
  auto r = runTask(io, Connect("127.0.0.1", port, false, "joe", "pw", true, false, shortLimits()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("imap connect 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u)
      << r.error().text();
  EXPECT_FALSE(r.error().is(ErrAuthFailed));
}

// execute returns a NO or BAD as a response with its status and code. run and toStatus turn it
// into an error that carries only the server's text.
TEST_F(ConnectionTest, ServerRefusalsCarryTheServerTextAndKeepTheCode) {
  server.addConnection({send(kGreeting), readCommand(),
                        send("$TAG NO [TRYCREATE] Mailbox doesn't exist: Foo\r\n"), readCommand(),
                        send("$TAG BAD [BADCHARSET (US-ASCII)] charset\r\n")});
  auto c = open();
  auto cmd = c->command("SELECT");
  cmd.mailbox("Foo");
  // ok here means a tagged response arrived, even one with status NO.
  auto r = runTask(io, c->execute(cmd));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, protocol::Status::No);
  ASSERT_TRUE(r->code.has_value());
  EXPECT_EQ(r->code->name, "TRYCREATE");
  // The tag, the status and the "[TRYCREATE]" code are left out of the error text.
  EXPECT_EQ(toStatus(r).error().text(), "Mailbox doesn't exist: Foo");

  auto search = c->command("SEARCH");
  // Atoms go out unquoted, one after another.
  search.atom("CHARSET").atom("UTF-8").atom("ALL");
  auto st = runTask(io, c->run(search));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "charset");
  EXPECT_TRUE(c->isOpen());  // a refusal is not a broken connection
}

// A transport failure (a drop, a silent server, BYE, an oversized literal or malformed strings)
// fails the pending command and closes the connection. Later commands then fail with the
// closed-connection text and write nothing.
TEST_F(ConnectionTest, TransportFailuresFailTheCommandAndCloseTheConnection) {
  struct Case {
    const char* name;
    std::vector<ScriptStep> afterCommand;
    std::string error;  // exact, or a prefix when it ends with "*"
  };
  std::vector<Case> cases = {
      {"dropped mid-command",
       {send("* 1 EXISTS\r\n"), closeConnection()},
       "imap: connection closed during command execution"},
      {"silent server", {hang()}, "imap: no response from server within 300ms"},
      {"BYE mid-command",
       {send("* BYE [UNAVAILABLE] Server shutting down\r\n"), hang()},
       "Server shutting down"},
      {"oversize literal announced", {send("* 1 FETCH (BODY[] {99999999999}\r\n"), hang()}, "*"},
      {"NUL in a quoted string",
       {send("* LIST () \"/\" \"a\0b\"\r\n"s), hang()},
       "imap: parse error*"},
      {"bare CR in a quoted string",
       {send("* LIST () \"/\" \"a\rb\"\r\n"), hang()},
       "imap: parse error*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeImapServer peer(io.get_executor());
    std::vector<ScriptStep> script{send(kGreeting), readCommand()};
    script.insert(script.end(), c.afterCommand.begin(), c.afterCommand.end());
    peer.addConnection(script);
    Connection conn(io.get_executor(), shortLimits());
    ASSERT_TRUE(runTask(io, conn.open("127.0.0.1", peer.port(), false, false)).ok());
    auto cmd = conn.command("NOOP");
    // The 5 s bound on runTask is far above the 300 ms command limit, leaving room for the timeout
    // case.
    auto r = runTask(io, conn.execute(cmd), 5s);
    ASSERT_FALSE(r.ok());
    // A trailing "*" makes the case a prefix match, and a lone "*" only asks for some non-empty
    // text.
    if (c.error.back() == '*') {
      std::string prefix = c.error.substr(0, c.error.size() - 1);
      EXPECT_EQ(r.error().text().rfind(prefix, 0), 0u) << r.error().text();
      EXPECT_FALSE(r.error().text().empty());
    } else {
      EXPECT_EQ(r.error().text(), c.error);
    }
    EXPECT_FALSE(conn.isOpen());
    // Whatever comes next fails at once, without touching the network.
    auto next = conn.command("NOOP");
    auto again = runTask(io, conn.execute(next), 1s);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().text(), "imap: connection closed during command execution");
    // Only the first NOOP reached the server; the second never went out.
    EXPECT_EQ(peer.received().size(), 1u);
  }
}

// The server reads the line that announces the literal but answers BYE instead of "+". The body is
// never sent, the command fails with the BYE text, and the connection closes.
TEST_F(ConnectionTest, ByeInTheMiddleOfALiteralEndsTheCommandWithItsText) {
  server.addConnection({send(kGreeting), readLine(), send("* BYE Autologout; idle too long\r\n"),
                        closeConnection()});
  auto c = open();
  auto cmd = c->command("APPEND");
  cmd.mailbox("INBOX").literal("Subject: hi\r\n\r\nbody\r\n");
  auto r = runTask(io, c->execute(cmd));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Autologout; idle too long");
  // {21}: "Subject: hi" is 11 bytes, two CRLFs add 4, "body" adds 4 and the last CRLF 2, giving
  // 21.
  EXPECT_EQ(server.received(), std::vector<std::string>{"A1 APPEND INBOX {21}"});
  EXPECT_FALSE(c->isOpen());
}

TEST_F(ConnectionTest, LiteralsWaitForContinuationUnlessLiteralPlus) {
  // The literal length counts bytes: this text is 19 characters, but each é is two UTF-8 bytes, so
  // size() gives 21, the number written in braces.
  std::string message = "Subject: x\r\n\r\n\xC3\xA9t\xC3\xA9\r\n";
  // Without LITERAL+ the fake server answers "+" before reading the literal.
  server.addConnection({send(kGreeting), readCommand(), ok()});
  auto c = open();
  auto cmd = c->command("APPEND");
  cmd.mailbox("INBOX").literal(message);
  ASSERT_TRUE(runTask(io, c->run(cmd)).ok());
  // The fake server records the command line and its literal together as one received entry.
  EXPECT_EQ(server.received().back(),
            "A1 APPEND INBOX {" + std::to_string(message.size()) + "}\r\n" + message);

  // With LITERAL+ no "+" comes; a client that waited would hit the limit.
  FakeImapServer plus(io.get_executor());
  // With LITERAL+ the length goes out as {n+} and the body follows at once, without waiting for
  // "+".
  plus.addConnection({send("* OK [CAPABILITY IMAP4rev1 LITERAL+] hi\r\n"), readCommand(), ok()});
  Connection conn(io.get_executor(), shortLimits());
  ASSERT_TRUE(runTask(io, conn.open("127.0.0.1", plus.port(), false, false)).ok());
  auto append = conn.command("APPEND");
  append.mailbox("INBOX").literal(message);
  auto st = runTask(io, conn.run(append));
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(plus.received().back(),
            "A1 APPEND INBOX {" + std::to_string(message.size()) + "+}\r\n" + message);
}

// Each name, however hostile, must leave as a single quoted string. Quote and backslash are
// escaped, and a brace inside quotes is plain text, so "{5}" cannot announce a literal. Non-ASCII
// text goes out as a modified UTF-7 run.
TEST_F(ConnectionTest, HostileFolderNamesGoOutAsOneWellFormedCommand) {
  struct Case {
    std::string name;
    std::string wire;  // the argument as the server reads it
  };
  // Control characters are not printable ASCII, so modified UTF-7 encodes
  // them; nothing of the name can end the command line.
  const std::vector<Case> cases = {
      {"a\r\nA9 DELETE INBOX", "\"a&AA0ACg-A9 DELETE INBOX\""},
      {"quote\"d", "\"quote\\\"d\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"brace{5}", "\"brace{5}\""},
      {"x\r\n{5}\r\n", "\"x&AA0ACg-{5}&AA0ACg-\""},
      {"Entw\xC3\xBCrfe", "\"Entw&APw-rfe\""},
  };
  std::vector<ScriptStep> script{send(kGreeting)};
  // The loop runs cases.size() + 1 times: one read and OK for each CREATE, plus one for the
  // closing NOOP.
  for (std::size_t i = 0; i <= cases.size(); ++i) {
    script.push_back(readCommand());
    script.push_back(ok());
  }
  server.addConnection(script);
  auto c = open();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.wire);
    auto cmd = c->command("CREATE");
    cmd.mailbox(k.name);
    auto st = runTask(io, c->run(cmd));
    ASSERT_TRUE(st.ok()) << st.error().text();
  }
  auto noop = c->command("NOOP");
  ASSERT_TRUE(runTask(io, c->run(noop)).ok());
  // One command per CREATE, then the NOOP: nothing leaked into another one.
  ASSERT_EQ(server.received().size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Tags count up from A1, one per command, so any extra line would shift them all.
    EXPECT_EQ(server.received()[i], "A" + std::to_string(i + 1) + " CREATE " + cases[i].wire);
  }
  EXPECT_EQ(server.received().back(), "A" + std::to_string(cases.size() + 1) + " NOOP");
}

TEST_F(ConnectionTest, UntaggedDataStreamsToTheConsumerAsItArrives) {
  // The server holds back the rest until the consumer has seen the first
  // message: a client that collected the whole answer first would hang.
  server.addConnection({send(kGreeting), readCommand(),
                        send("* 1 FETCH (UID 10 FLAGS (\\Seen))\r\n"), gate(),
                        send("* 2 FETCH (UID 11 FLAGS ())\r\n$TAG OK done\r\n")});
  auto c = open();
  std::vector<std::uint32_t> uids;
  auto cmd = c->command("FETCH");
  // raw arguments go out exactly as written, without quoting.
  cmd.raw("1:*").raw("(UID FLAGS)");
  auto r = runTask(io, c->run(cmd, [&](UntaggedData& d) -> awaitable<void> {
    if (auto* f = std::get_if<protocol::FetchData>(&d)) {
      // A FETCH without a UID would be recorded as 0.
      uids.push_back(f->uid.value_or(0));
      if (uids.size() == 1) {
        // This check proves the first FETCH reached the handler while the server was still held at
        // the gate; opening the gate lets the rest come.
        EXPECT_FALSE(server.gateOpened());
        server.openGate();
      }
    }
    co_return;
  }));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(uids, (std::vector<std::uint32_t>{10, 11}));
}

TEST_F(ConnectionTest, ReadBufferShrinksAfterALargeLiteral) {
  // 3 << 20 is 3 MiB. The buffer must grow to hold the whole literal while the handler runs, then
  // drop to at most 16 KiB once the command ends.
  const std::string big(3 << 20, 'x');
  server.addConnection({send(kGreeting), readCommand(),
                        send("* 1 FETCH (BODY[] {" + std::to_string(big.size()) + "}\r\n" + big +
                             ")\r\n$TAG OK done\r\n")});
  auto c = open();
  std::size_t got = 0;
  std::size_t capacityDuring = 0;
  auto cmd = c->command("FETCH");
  cmd.raw("1").raw("(BODY.PEEK[])");
  auto st = runTask(io, c->run(cmd, [&](UntaggedData& d) -> awaitable<void> {
    if (auto* f = std::get_if<protocol::FetchData>(&d); f && !f->bodies.empty()) {
      got = f->bodies.front().content.value_or("").size();
      capacityDuring = c->readBufferCapacity();
    }
    co_return;
  }));
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(got, big.size());
  // The literal still sits in the read buffer when the handler sees it, so the capacity is at
  // least its size.
  EXPECT_GE(capacityDuring, big.size());
  EXPECT_LE(c->readBufferCapacity(), 16u * 1024);
}

// Lower-case keywords, NIL as the delimiter and literals in place of a mailbox name or subject
// must all parse.
TEST_F(ConnectionTest, OddButLegalSyntaxIsUnderstood) {
  server.addConnection(
      {send(kGreeting), readCommand(),
       send("* list (\\HasNoChildren) nil {5}\r\nHello\r\n"
            "* 3 exists\r\n* 1 recent\r\n"
            "* 1 fetch (envelope (nil {3}\r\nSub nil nil nil nil nil nil nil nil) uid 7)\r\n"
            "$TAG ok done\r\n")});
  auto c = open();
  std::vector<UntaggedData> got;
  auto cmd = c->command("LIST");
  cmd.string("").string("*");
  auto st = runTask(io, c->run(cmd, collect(got)));
  ASSERT_TRUE(st.ok()) << st.error().text();
  // Four items in arrival order: LIST, EXISTS, RECENT and FETCH.
  ASSERT_EQ(got.size(), 4u);
  auto* list = std::get_if<protocol::ListData>(&got[0]);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->mailbox, "Hello");
  // A NIL delimiter becomes an empty string.
  EXPECT_EQ(list->delimiter, "");
  auto* fetch = std::get_if<protocol::FetchData>(&got[3]);
  ASSERT_NE(fetch, nullptr);
  ASSERT_TRUE(fetch->envelope.has_value());
  EXPECT_EQ(fetch->envelope->subject, std::optional<std::string>("Sub"));
  // NIL envelope fields leave their optionals empty.
  EXPECT_FALSE(fetch->envelope->date.has_value());
  // EXISTS and RECENT update the connection's counters as well as reaching the handler.
  EXPECT_EQ(c->lastExists(), 3u);
  EXPECT_EQ(c->lastRecent(), 1u);
}

// Capabilities from the greeting are cached and answered without sending anything. Without them,
// supports sends CAPABILITY once, compares without regard to case ("idle" matches "IDLE"), and
// later calls reuse the answer.
TEST_F(ConnectionTest, CapabilitiesComeFromTheGreetingOrAreAskedFor) {
  server.addConnection(
      {send(kGreeting), readCommand(), send("* CAPABILITY IMAP4rev1 IDLE\r\n"), ok()});
  auto c = open();
  // From the greeting: nothing sent.
  auto idle = runTask(io, c->supports("IDLE"));
  ASSERT_TRUE(idle.ok());
  // The greeting lists no IDLE, so the answer is false without asking.
  EXPECT_FALSE(*idle);
  EXPECT_TRUE(server.received().empty());

  FakeImapServer bare(io.get_executor());
  bare.addConnection({send("* OK hi\r\n"), readCommand(),
                      send("* CAPABILITY IMAP4rev1 idle\r\n$TAG OK done\r\n")});
  Connection conn(io.get_executor(), shortLimits());
  ASSERT_TRUE(runTask(io, conn.open("127.0.0.1", bare.port(), false, false)).ok());
  auto caps = runTask(io, conn.supports("IDLE"));
  ASSERT_TRUE(caps.ok());
  EXPECT_TRUE(*caps);
  auto cached = runTask(io, conn.capabilities());  // asked once only
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(bare.received(), std::vector<std::string>{"A1 CAPABILITY"});
}

// During IDLE, untagged data goes to the unsolicited handler. Raising stop makes the client send
// DONE and then wait for the tagged OK, so the EXPUNGE that follows DONE still reaches the
// handler.
TEST_F(ConnectionTest, IdleSendsUnsolicitedDataToTheReceiverAndEndsWithDone) {
  server.addConnection({send(kGreeting), readCommand(), send("+ idling\r\n* 4 EXISTS\r\n"),
                        readLine(), send("* 2 EXPUNGE\r\n$TAG OK IDLE terminated\r\n"),
                        readCommand(), send("* 3 EXISTS\r\n"), ok()});
  auto c = open();
  StopSignal stop;
  std::vector<UntaggedData> unsolicited;
  c->setUnsolicitedHandler([&](UntaggedData& d) -> awaitable<void> {
    unsolicited.push_back(d);
    stop.raise();
    co_return;
  });
  // idle returns only after the tagged OK that answers DONE.
  auto st = runTask(io, c->idle(stop));
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(server.received(), (std::vector<std::string>{"A1 IDLE", "DONE"}));
  ASSERT_EQ(unsolicited.size(), 2u);
  EXPECT_EQ(std::get<protocol::ExistsData>(unsolicited[0]).count, 4u);
  EXPECT_EQ(std::get<protocol::ExpungeData>(unsolicited[1]).seq, 2u);
  EXPECT_EQ(c->lastExists(), 4u);

  // A command without its own handler leaves its untagged data to the
  // receiver as well.
  auto noop = c->command("NOOP");
  ASSERT_TRUE(runTask(io, c->run(noop)).ok());
  ASSERT_EQ(unsolicited.size(), 3u);
  EXPECT_EQ(c->lastExists(), 3u);
}

TEST_F(ConnectionTest, IdleIsExemptFromTheCommandLimitAndRenews) {
  // Each IDLE lasts 500 ms, longer than the 300 ms command limit; the
  // watch stops once the renewed IDLE has reached the server.
  server.addConnection({send(kGreeting), readCommand(), send("+ idling\r\n"), readLine(), ok(),
                        readCommand(), send("+ idling\r\n"), readLine(), ok()});
  auto c = open();
  StopSignal stop;
  std::function<void()> poll;
  asio::steady_timer tick(io);
  // Checks every 10 ms. Three received lines (A1 IDLE, DONE, A2 IDLE) mean the renewal reached the
  // server, and raising stop then brings the second DONE.
  poll = [&] {
    tick.expires_after(10ms);
    tick.async_wait([&](boost::system::error_code ec) {
      if (ec) return;
      if (server.received().size() >= 3) {
        stop.raise();
      } else {
        poll();
      }
    });
  };
  poll();
  // The second argument is how long each IDLE lasts before the client sends DONE and starts
  // another.
  auto st = runTask(io, c->idle(stop, 500ms));
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(server.received(), (std::vector<std::string>{"A1 IDLE", "DONE", "A2 IDLE", "DONE"}));
}

// A refusal, a missing "+", a dropped connection or a BAD after the go-ahead each ends idle with
// an error, although stop is never raised. The missing go-ahead is timed by the command limit.
TEST_F(ConnectionTest, IdleFailuresEndTheWait) {
  struct Case {
    const char* name;
    std::vector<ScriptStep> afterIdle;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"refused", {send("$TAG NO IDLE not allowed now\r\n")}, "IDLE not allowed now"},
      {"no go-ahead", {hang()}, "imap: no response from server within 300ms"},
      {"connection lost while idling",
       {send("+ idling\r\n"), closeConnection()},
       "imap: connection closed during command execution"},
      {"server ends the IDLE with BAD", {send("+ idling\r\n$TAG BAD too idle\r\n")}, "too idle"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FakeImapServer peer(io.get_executor());
    std::vector<ScriptStep> script{send(kGreeting), readCommand()};
    script.insert(script.end(), k.afterIdle.begin(), k.afterIdle.end());
    peer.addConnection(script);
    Connection conn(io.get_executor(), shortLimits());
    ASSERT_TRUE(runTask(io, conn.open("127.0.0.1", peer.port(), false, false)).ok());
    StopSignal stop;  // never raised: only the failure ends the wait
    // The 5 s bound keeps a wait that never ends from hanging the test.
    auto st = runTask(io, conn.idle(stop), 5s);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), k.error);
  }
}

TEST_F(ConnectionTest, LogoutIsBoundedAndClosesTheConnection) {
  server.addConnection({send(kGreeting), readCommand(), hang()});
  auto c = open();
  // runTask fails the test if LOGOUT waits past its 300 ms by seconds.
  auto st = runTask(io, c->logout(), 3s);
  ASSERT_FALSE(st.ok());
  // The text comes from the logout limit, and the connection is closed even though no answer came.
  EXPECT_EQ(st.error().text(), "imap: no answer to LOGOUT within 300ms");
  EXPECT_FALSE(c->isOpen());
  EXPECT_EQ(server.received(), std::vector<std::string>{"A1 LOGOUT"});
}

}  // namespace
}  // namespace postvale::imapclient
