// The reading endpoints over in-memory requests, with the scripted fake
// server as the mail server: reply shapes, parameter rules on the wire, and
// the download headers for names and types a real server rarely produces.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/beast/http/fields.hpp>

#include "handlers/mail.hpp"
#include "support/fake_imap_server.hpp"
#include "support/run.hpp"

namespace postvale::handlers {
namespace {

namespace asio = boost::asio;
using namespace postvale::testing;

// Each quote, backslash, CR and LF byte becomes one underscore, so "x\r\ny" gives "x__y".
// Semicolons, spaces and multi-byte UTF-8 pass through unchanged, and an empty name stays empty.
TEST(SanitizeFilename, QuotesBackslashesAndLineBreaksBecomeUnderscores) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"a\"b.pdf", "a_b.pdf"},
      {"a\\b", "a_b"},
      {"x\r\ny", "x__y"},
      {"\"\"", "__"},
      {"Entw\xC3\xBCrfe 1;2.txt", "Entw\xC3\xBCrfe 1;2.txt"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitizeFilename(c.in), c.out);
  }
}

struct Call {
  int status = 0;
  std::string body;
  server::Response resp;
};

// All members run on the single io_ declared first. server_ and store_ take its executor, and
// handler_ holds cfg_ and store_, which must be built before it. The constructor creates a session
// aimed at the fake server's port, and call() sends that session's id as the cookie.
class ReadingEndpointTest : public ::testing::Test {
 protected:
  ReadingEndpointTest() {
    cfg_.AllowInsecurePlaintext = true;  // the fake server offers no STARTTLS
    session::Data d;
    d.Username = "joe";
    d.Password = "secret";
    d.IMAPHost = "127.0.0.1";
    d.IMAPPort = server_.port();
    // The session is valid for an hour, so it cannot expire while a test runs.
    d.ExpiresAt = std::chrono::system_clock::now() + std::chrono::hours(1);
    session_ = store_.Create(d);
  }

  // The server's script after LOGIN, for the one pooled connection.
  void script(std::vector<ScriptStep> afterLogin) {
    // Every scripted connection opens the same way: the greeting, reading the LOGIN command, and
    // its OK. That is why tests pass only the steps after login.
    std::vector<ScriptStep> s = {send("* OK [CAPABILITY IMAP4rev1] ready\r\n"), readCommand(),
                                 ok("logged in")};
    s.insert(s.end(), afterLogin.begin(), afterLogin.end());
    server_.addConnection(std::move(s));
  }

  using Endpoint = asio::awaitable<void> (MailHandler::*)(server::Request&, server::Response&);

  // Runs one endpoint on an in-memory request. `params` are the route's
  // wildcard values.
  void call(Endpoint endpoint, const std::string& target,
            std::vector<std::pair<std::string, std::string>> params = {}, bool signedIn = true) {
    boost::beast::http::fields fields;
    // Without this cookie the handler finds no session. The value-check test relies on that to get
    // 401s.
    if (signedIn) fields.set("Cookie", "postvale_session=" + session_);
    server::Request req;
    // reset parses the target. A target it refuses fails the test here, before any endpoint runs.
    ASSERT_TRUE(req.reset("GET", target, &fields, "127.0.0.1:5000"));
    // No router runs, so the route's wildcard values are set by hand.
    for (auto& [k, v] : params) req.setPathParam(k, v);
    // The status goes back to 200 and the headers and body are cleared, so each call's checks see
    // only its own reply.
    resp_.reset();
    // Binds the member pointer to handler_ and drives the coroutine on io_ until it finishes.
    runTask(io_, (handler_.*endpoint)(req, resp_));
  }

  std::vector<std::string> commands() const {
    const auto& all = server_.received();
    // The first received command is LOGIN, so it is dropped and lists start at A2. An empty list
    // is returned as is.
    return all.empty() ? all : std::vector<std::string>(all.begin() + 1, all.end());
  }

  asio::io_context io_;
  FakeImapServer server_{io_.get_executor()};
  config::Config cfg_;
  session::Store store_{io_.get_executor(), false};
  MailHandler handler_{cfg_, store_, io_.get_executor()};
  std::string session_;
  server::Response resp_;
};

// Frames bytes as an IMAP literal: the byte count in braces, CRLF, then the bytes. For example,
// "hi" becomes "{2}\r\nhi".
std::string literal(const std::string& bytes) {
  return "{" + std::to_string(bytes.size()) + "}\r\n" + bytes;
}

const std::string kSelect = "* 1 EXISTS\r\n$TAG OK [READ-WRITE] Select completed\r\n";

// Each case wraps one part in a multipart/mixed message and downloads attachment 0. An RFC 2231
// name is percent-decoded before sanitizing, so %0D%0A gives "__" and %C3%BC gives ü. A part with
// no name gets "attachment", the index and an extension from its type, e.g. application/zip gives
// attachment0.zip. Content-Length matches the body, 0 for an empty part.
TEST_F(ReadingEndpointTest, DownloadNamesAndTypesAsHeaders) {
  struct Case {
    const char* name;
    std::string part;  // one part of a multipart/mixed message
    std::string disposition, type, body;
  };
  const Case cases[] = {
      {"quote and backslash in the name",
       "Content-Type: application/pdf\r\nContent-Disposition: attachment; "
       "filename=\"a\\\"b\\\\c.pdf\"\r\n\r\n%PDF",
       "attachment; filename=\"a_b_c.pdf\"", "application/pdf", "%PDF"},
      {"line break in an RFC 2231 name",
       "Content-Type: text/plain\r\nContent-Disposition: attachment; "
       "filename*=utf-8''x%0D%0Ay%C3%BC.txt\r\n\r\nhi",
       "attachment; filename=\"x__y\xC3\xBC.txt\"", "text/plain", "hi"},
      {"zero bytes", "Content-Type: application/zip\r\nContent-Disposition: attachment\r\n\r\n",
       "attachment; filename=\"attachment0.zip\"", "application/zip", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message = "Subject: x\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n" +
                          c.part + "\r\n--b--\r\n";
    // Reads SELECT and answers it, then reads FETCH and returns the whole message as one literal.
    script({readCommand(), send(kSelect), readCommand(),
            send("* 1 FETCH (BODY[] " + literal(message) + ")\r\n$TAG OK done\r\n")});
    handler_.OnSessionDelete(session_);  // a fresh pool: a fresh connection
    call(&MailHandler::GetAttachment, "/api/messages/1/attachment/0?folder=Work",
         {{"seq", "1"}, {"index", "0"}});
    EXPECT_EQ(resp_.status(), 200) << resp_.bodyData();
    EXPECT_EQ(resp_.header("Content-Disposition"), c.disposition);
    EXPECT_EQ(resp_.header("Content-Type"), c.type);
    EXPECT_EQ(resp_.header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(resp_.bodyData(), c.body);
    // Every case opens a new connection, so the sequence is always A1 LOGIN, A2 SELECT, A3 FETCH.
    EXPECT_EQ(commands().back(), "A3 FETCH 1 (BODY[])");
  }
}

// Three listings share one connection, and each opens the folder read-only with EXAMINE. The FETCH
// range starts at EXISTS minus limit plus one. The default is 60-50+1 = 11, giving 11:60 and
// has_more true, since messages 1 to 10 remain. With limit=0 it is 60-0+1 = 61, giving 61:60, and
// before_uid=x is neither an error nor visible on the wire.
TEST_F(ReadingEndpointTest, ListingParametersOnTheWireAndTheUnchangedReply) {
  const std::string examine =
      "* 60 EXISTS\r\n* OK [HIGHESTMODSEQ 18446744073709551615] x\r\n$TAG OK [READ-ONLY] done\r\n";
  script({readCommand(), send(examine), readCommand(), ok(),  // defaults
          readCommand(), send(examine),                       // unchanged
          readCommand(), send(examine), readCommand(), ok()});
  // The FETCH gets a bare OK, so messages is null. The HIGHESTMODSEQ of 2^64-1 comes back as an
  // exact unsigned number.
  call(&MailHandler::ListMessages, "/api/messages");
  EXPECT_EQ(resp_.bodyData(),
            "{\"has_more\":true,\"highest_modseq\":18446744073709551615,\"messages\":null}\n");
  // since_modseq equals the server's HIGHESTMODSEQ, so no FETCH is sent and the reply says
  // unchanged. An empty folder= still means INBOX.
  call(&MailHandler::ListMessages, "/api/messages?since_modseq=18446744073709551615&folder=");
  EXPECT_EQ(resp_.bodyData(),
            "{\"has_more\":false,\"highest_modseq\":18446744073709551615,\"messages\":null,"
            "\"unchanged\":true}\n");
  // %20 decodes to a space and %2B to '+', so the folder name needs quoting on the wire.
  call(&MailHandler::ListMessages, "/api/messages?folder=A%20b%2Bc&limit=0&before_uid=x");
  EXPECT_EQ(commands(), (std::vector<std::string>{
                            "A2 EXAMINE INBOX",
                            "A3 FETCH 11:60 (ENVELOPE FLAGS RFC822.SIZE UID)",
                            "A4 EXAMINE INBOX",
                            "A5 EXAMINE \"A b+c\"",
                            "A6 FETCH 61:60 (ENVELOPE FLAGS RFC822.SIZE UID)",
                        }));
}

// Each case runs EXAMINE then SEARCH on one connection. Dates become D-Mon-YYYY with no leading
// zero. BEFORE comes before UNSEEN. An impossible date (Feb 30) and unseen=yes are dropped without
// an error. since and before one day apart collapse to ON.
TEST_F(ReadingEndpointTest, SearchParametersOnTheWire) {
  struct Case {
    std::string query, criteria;
  };
  const Case cases[] = {
      {"since=2024-05-01", "SINCE 1-May-2024"},
      {"q=%20", "TEXT \" \""},
      {"unseen=true&before=2024-02-29", "BEFORE 29-Feb-2024 UNSEEN"},
      {"from=a+b&since=2024-02-30&unseen=yes", "FROM \"a b\""},
      {"since=2024-03-05&before=2024-03-06", "ON 5-Mar-2024"},
  };
  // Two exchanges per case, all queued up front for the single pooled connection.
  std::vector<ScriptStep> steps;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    steps.push_back(readCommand());
    steps.push_back(send("* 3 EXISTS\r\n$TAG OK [READ-ONLY] done\r\n"));
    steps.push_back(readCommand());
    steps.push_back(send("* SEARCH\r\n$TAG OK done\r\n"));
  }
  script(steps);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    call(&MailHandler::SearchMessages, "/api/messages/search?" + c.query);
    EXPECT_EQ(resp_.status(), 200);
    EXPECT_EQ(resp_.bodyData(), "{\"messages\":null}\n");
    auto cmds = commands();
    // The tag grows with each case, so only the text after the first space is compared.
    EXPECT_EQ(cmds.back().substr(cmds.back().find(' ') + 1), "SEARCH CHARSET UTF-8 " + c.criteria);
  }
}

// A BAD reply to GETQUOTAROOT still gives 200 with a null quota, and a LIST with no untagged lines
// gives null. Neither command selects a folder first.
TEST_F(ReadingEndpointTest, QuotaNullWithoutTheExtensionAndAFolderListWithoutFolders) {
  script({readCommand(), send("$TAG BAD Unknown command GETQUOTAROOT\r\n"), readCommand(),
          ok("no folders")});
  call(&MailHandler::GetQuota, "/api/quota?folder=Sent");
  EXPECT_EQ(resp_.status(), 200);
  EXPECT_EQ(resp_.bodyData(), "{\"quota\":null}\n");
  call(&MailHandler::ListMailboxes, "/api/mailboxes");
  EXPECT_EQ(resp_.bodyData(), "{\"mailboxes\":null}\n");
  EXPECT_EQ(commands(),
            (std::vector<std::string>{"A2 GETQUOTAROOT \"Sent\"", "A3 LIST \"\" \"*\""}));
}

// All three failures happen on one connection, which stays usable after each NO. A NO carrying
// [SERVERBUG] on LIST maps to 500 with only the text after the code. A NO on SELECT for one
// message maps to 404. The same NO on the search's EXAMINE maps to 500 with a "select X: " prefix.
TEST_F(ReadingEndpointTest, ImapFailuresMapToTheirStatuses) {
  script({readCommand(), send("$TAG NO [SERVERBUG] Internal error\r\n"),  // LIST
          readCommand(), send("$TAG NO Mailbox doesn't exist: X\r\n"),    // SELECT
          readCommand(), send("$TAG NO Mailbox doesn't exist: X\r\n")});  // EXAMINE
  call(&MailHandler::ListMailboxes, "/api/mailboxes");
  EXPECT_EQ(resp_.status(), 500);
  EXPECT_EQ(resp_.bodyData(), "{\"error\":\"Internal error\"}\n");
  call(&MailHandler::GetMessage, "/api/messages/0?folder=X", {{"seq", "0"}});
  EXPECT_EQ(resp_.status(), 404);
  EXPECT_EQ(resp_.bodyData(), "{\"error\":\"Mailbox doesn't exist: X\"}\n");
  call(&MailHandler::SearchMessages, "/api/messages/search?folder=X&q=a");
  EXPECT_EQ(resp_.status(), 500);
  EXPECT_EQ(resp_.bodyData(), "{\"error\":\"select X: Mailbox doesn't exist: X\"}\n");
}

// Every call is signed out, so 401 shows that parameter checks passed. seq refuses a sign and 2^32
// = 4294967296. index refuses -1 and 1.5 but accepts "+2". unseen=1 and the malformed date
// 2024-1-01 leave the search with no criterion. Listing turns away no value at all.
TEST_F(ReadingEndpointTest, ValueChecksComeBeforeTheSessionCheck) {
  struct Case {
    const char* name;
    Endpoint endpoint;
    std::string target;
    std::vector<std::pair<std::string, std::string>> params;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"seq", &MailHandler::GetMessage, "/api/messages/+1", {{"seq", "+1"}}, 400, "invalid seq"},
      {"seq too big",
       &MailHandler::GetAttachment,
       "/",
       {{"seq", "4294967296"}, {"index", "0"}},
       400,
       "invalid seq"},
      {"index negative",
       &MailHandler::GetAttachment,
       "/",
       {{"seq", "1"}, {"index", "-1"}},
       400,
       "invalid attachment index"},
      {"index fraction",
       &MailHandler::GetAttachment,
       "/",
       {{"seq", "1"}, {"index", "1.5"}},
       400,
       "invalid attachment index"},
      {"no criterion",
       &MailHandler::SearchMessages,
       "/?unseen=1&since=2024-1-01",
       {},
       400,
       "at least one search criterion is required"},
      {"then the session",
       &MailHandler::GetAttachment,
       "/",
       {{"seq", "1"}, {"index", "+2"}},
       401,
       "not logged in"},
      {"listing never refuses values",
       &MailHandler::ListMessages,
       "/?limit=-1&before_uid=-2",
       {},
       401,
       "not logged in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    call(c.endpoint, c.target, c.params, false);
    EXPECT_EQ(resp_.status(), c.status);
    EXPECT_EQ(resp_.bodyData(), "{\"error\":\"" + c.error + "\"}\n");
  }
  EXPECT_TRUE(server_.received().empty());  // no connection was opened
}

}  // namespace
}  // namespace postvale::handlers
