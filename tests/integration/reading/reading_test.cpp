// The reading endpoints through the real handler tree on a loopback port,
// against a Dovecot mailbox loaded with the fixture messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <map>

#include "imap/connect.hpp"
#include "integration/http/http_fixture.hpp"
#include "support/peers.hpp"
#include "support/run.hpp"

namespace postvale::testing {
namespace {

namespace json = boost::json;

// The fixture files, sorted by name: INBOX holds them in this order, so the
// sequence number of a file is its position + 1.
std::vector<std::string> fixtureNames() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(POSTVALE_MESSAGE_FIXTURES)) {
    if (e.path().extension() == ".eml") names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Turns lone LF line ends into CRLF and leaves existing CRLF pairs alone, so a file saved with
// either style is appended with CRLF throughout. For example, "a\nb\r\nc" becomes "a\r\nb\r\nc":
// the first '\n' follows 'a' and gets a '\r', and the second already follows one.
std::string crlf(const std::string& lf) {
  std::string out;
  for (char c : lf) {
    // The out.empty() test covers a leading '\n', which has no previous character to inspect and
    // so always gets a '\r'.
    if (c == '\n' && (out.empty() || out.back() != '\r')) out += '\r';
    out += c;
  }
  return out;
}

// Builds a minimal message whose subject is "m<i>" and whose body is "body <i>". The search test
// matches on exactly these texts, with q=m17 and q=body+21.
std::string numbered(int i, const std::string& dateHeader) {
  return "Date: " + dateHeader + "\r\nFrom: Seq <seq@example.org>\r\nSubject: m" +
         std::to_string(i) + "\r\n\r\nbody " + std::to_string(i) + "\r\n";
}

// One mailbox for the whole suite:
//   INBOX   the 17 fixture messages
//   Thirty  30 messages m1..m30, dated 1..30 March 2024 (header and arrival)
//   Many    120 messages, UIDs 1..120, dates running backwards from UID
//   Empty, Archive  no messages
// Dovecot adds Drafts, Sent, Trash and Junk with special-use attributes.
struct Mailbox {
  std::string user;
  std::vector<std::string> fixtures;
};

// The mailbox is built once, on the first call, through a function-local static, and every test in
// the suite reuses it. If the lambda throws, the static stays uninitialised and the next call runs
// the whole setup again.
const Mailbox& mailbox() {
  static const Mailbox m = [] {
    Mailbox m;
    m.user = freshUser("reading");
    m.fixtures = fixtureNames();
    boost::asio::io_context io;
    imapclient::ConnectionOptions o;
    // The client must trust the test Dovecot certificate, or the TLS connection made just below is
    // refused.
    o.extraTrustPem = readFile(dovecot().certPath);
    auto c = runTask(io, imapclient::Connect(dovecot().host, dovecot().imapsPort, true, m.user,
                                             dovecot().password, false, false, o));
    // Throwing here aborts construction of the static, so a failed connection surfaces as an
    // exception in the first test that calls mailbox().
    if (!c) throw std::runtime_error(c.error().text());
    imapclient::Connection& conn = *(*c)->c;
    // Every setup command goes through this helper, so any refused CREATE or APPEND aborts the
    // build rather than leaving a partly filled mailbox.
    auto run = [&](imapclient::protocol::CommandBuilder& cmd) {
      auto st = runTask(io, conn.run(cmd));
      if (!st) throw std::runtime_error(st.error().text());
    };
    for (const char* folder : {"Thirty", "Many", "Empty", "Archive"}) {
      auto cmd = conn.command("CREATE");
      cmd.mailbox(folder);
      run(cmd);
    }
    // Appending in the sorted order of fixtureNames() is what makes seqOf() valid. Each APPEND
    // takes the next sequence number in INBOX.
    for (const auto& name : m.fixtures) {
      auto cmd = conn.command("APPEND");
      cmd.mailbox("INBOX").literal(
          crlf(readFile(std::string(POSTVALE_MESSAGE_FIXTURES) + "/" + name)));
      run(cmd);
    }
    // The quoted string is the arrival date, and its day is padded to two digits. For i=5 it reads
    // "05-Mar-2024 10:00:00 +0000", while the Date header says "5 Mar 2024". Both dates fall on
    // the same day, so date searches match either way.
    for (int i = 1; i <= 30; ++i) {
      auto cmd = conn.command("APPEND");
      std::string day = std::to_string(i);
      cmd.mailbox("Thirty")
          .string((i < 10 ? "0" : "") + day + "-Mar-2024 10:00:00 +0000")
          .literal(numbered(i, "Fri, " + day + " Mar 2024 10:00:00 +0000"));
      run(cmd);
    }
    // Many gets no arrival date, so only the header date orders its messages.
    for (int i = 1; i <= 120; ++i) {
      auto cmd = conn.command("APPEND");
      // minutes runs from 199 (i=1) down to 80 (i=120), so the hour is always 1 to 3 and fits the
      // fixed "0" written before it. For example, i=1 gives "3:19", which becomes "03:19:00", and
      // i=120 gives "1:20", which becomes "01:20:00".
      int minutes = 200 - i;  // later UIDs carry earlier dates
      std::string hm = std::to_string(minutes / 60) + ":" + (minutes % 60 < 10 ? "0" : "") +
                       std::to_string(minutes % 60);
      cmd.mailbox("Many").literal(numbered(i, "Sat, 2 Mar 2024 0" + hm + ":00 +0000"));
      run(cmd);
    }
    (void)runTask(io, (*c)->Close());
    return m;
  }();
  return m;
}

// Starts a fresh server for each test, with a session for the shared mailbox user put straight
// into the session store rather than signed in through /api/login.
class ReadingTest : public HttpServerTest {
 protected:
  // mailbox() runs before start() so the first test fills the mailbox before any request can reach
  // it.
  void SetUp() override {
    const Mailbox& m = mailbox();
    options_.imap.extraTrustPem = readFile(dovecot().certPath);
    start();
    session::Data data;
    data.Username = m.user;
    data.Password = dovecot().password;
    data.IMAPHost = dovecot().host;
    data.IMAPPort = dovecot().imapsPort;
    data.IMAPTLS = true;
    // The CSRF token is arbitrary; these tests only send GET requests.
    data.CSRFToken = "t";
    // The session expires one hour after the fixture clock now_, which outlasts any single test.
    data.ExpiresAt = now_ + std::chrono::hours(1);
    // The store is touched on the io thread through onIo, like every other access to the handler
    // tree from the test thread.
    session_ = onIo([&] { return tree_->store->Create(data); });
  }

  // With signedIn false the session cookie is left out, and the refusal cases use this to check
  // the 401 answers. If the request fails at the transport level, the failure is recorded and a
  // default Reply comes back, so the test goes on to its own checks.
  Reply fetch(const std::string& target, bool signedIn = true) {
    std::string raw = "GET " + target + " HTTP/1.1\r\nHost: t\r\n";
    if (signedIn) raw += "Cookie: postvale_session=" + session_ + "\r\n";
    auto r = get(raw + "\r\n");
    EXPECT_TRUE(r.has_value()) << target;
    return r.value_or(Reply{});
  }

  // Status and Content-Type failures are only recorded. json::parse then throws on a body that is
  // not JSON, which ends the test.
  json::value getJSON(const std::string& target, int status = 200) {
    Reply r = fetch(target);
    EXPECT_EQ(r.status, status) << target << ": " << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    return json::parse(r.body);
  }

  // A file not found among the fixtures records a failure and yields fixtures.size() + 1, a
  // sequence number past the last message.
  int seqOf(const std::string& file) const {
    const auto& f = mailbox().fixtures;
    auto it = std::find(f.begin(), f.end(), file);
    EXPECT_NE(it, f.end()) << file;
    return static_cast<int>(it - f.begin()) + 1;
  }

  std::string session_;
};

// An absent or non-string key gives "<missing key>" instead of throwing, so a wrong answer shows
// up as a readable mismatch. v itself must still be an object, since as_object() throws otherwise.
std::string str(const json::value& v, const char* key) {
  const auto* p = v.as_object().if_contains(key);
  return p && p->is_string() ? std::string(p->as_string()) : "<missing " + std::string(key) + ">";
}

// A null list gives an empty vector, because empty pages report "messages" as null rather than [].
// Each row must carry the key, since at() throws otherwise.
std::vector<std::uint64_t> column(const json::value& list, const char* key) {
  std::vector<std::uint64_t> out;
  if (list.is_null()) return out;
  for (const auto& row : list.as_array()) out.push_back(row.at(key).to_number<std::uint64_t>());
  return out;
}

// The exact bytes expected from downloading the PDF attachments of inline_image_pdf.eml and
// broken_qp.eml.
const std::string kPdf =
    "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n2 0 obj << /Type /Pages /Kids "
    "[] /Count 0 >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n";

TEST_F(ReadingTest, MessagesOpenWithTheirBodiesAndAttachmentLists) {
  struct Att {
    int index;
    std::string name, type;
    // A size of -1 means the size is not checked.
    std::int64_t size;
    bool isInline;
  };
  struct Case {
    std::string file;
    std::string subject, from, to;
    std::string text;  // TextBody starts with this
    std::string html;  // HTMLBody contains this ("" for an empty HTMLBody)
    std::vector<Att> attachments;
  };
  // The expected subject as UTF-8 bytes, compared byte for byte with the decoded Subject field.
  const std::string koi8Subject =
      "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xB8\xD0\xB7 "
      "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD1\x8B";
  const Case cases[] = {
      {"alternative.eml",
       "Lunch on Friday?",
       "Anna Berg <anna@example.org>",
       "Ben Carter <ben@example.net>",
       "Hi Ben,",
       "<b>Friday</b>",
       {}},
      {"inline_image_pdf.eml",
       "Scan of the invoice",
       "Anna Berg <anna@example.org>",
       "Ben Carter <ben@example.net>",
       "Here is the scan, and the logo inline.",
       "",
       {{0, "attachment0.png", "image/png", 69, true},
        {1, "attachment1.pdf", "application/pdf", 142, false}}},
      {"koi8r_subject.eml",
       koi8Subject,
       "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD <ivan@example.ru>",
       "Ben Carter <ben@example.net>",
       "",
       "",
       {}},
      {"iso2022jp_subject.eml",
       "\xE4\xBC\x9A\xE8\xAD\xB0\xE3\x81\xAE\xE4\xBA\x88\xE5\xAE\x9A",
       "Anna Berg <anna@example.org>",
       "Ben Carter <ben@example.net>",
       "",
       "",
       {}},
      {"latin1_qp.eml",
       "Gr\xC3\xBC\xC3\x9F"
       "e aus K\xC3\xB6ln",
       "J\xC3\xBCrgen M\xC3\xBCller <juergen@example.de>",
       "",
       "",
       "",
       {}},
      {"text_attachment.eml",
       "Meeting notes",
       "Anna Berg <anna@example.org>",
       "",
       "The notes are attached.",
       "",
       {{0, "notes.txt", "text/plain", 50, false}}},
      {"broken_qp.eml",
       "Two attachments, one damaged",
       "Anna Berg <anna@example.org>",
       "",
       "See the two files.",
       "",
       {{1, "report.pdf", "application/pdf", 142, false}}},
      {"calendar.eml",
       "Invitation: project review",
       "Anna Berg <anna@example.org>",
       "",
       "You are invited",
       "",
       {{0, "attachment0.ics", "text/calendar", -1, true}}},
      {"only_image.eml",
       "Photo",
       "Anna Berg <anna@example.org>",
       "",
       "Date: ",
       "",
       {{0, "holiday.jpg", "image/jpeg", 91, false}}},
      {"comma_names.eml", "Team photo", "Doe, Jane <jane@example.org>", "", "", "", {}},
      {"no_mime.eml", "Plain old mail", "Anna Berg <anna@example.org>", "", "", "", {}},
  };
  // Each case opens one message through /api/messages/<seq> and compares its headers, its two
  // bodies and its attachment list.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    json::value m = getJSON("/api/messages/" + std::to_string(seqOf(c.file)));
    ASSERT_TRUE(m.is_object());
    EXPECT_EQ(m.at("SeqNum").to_number<int>(), seqOf(c.file));
    EXPECT_EQ(str(m, "Subject"), c.subject);
    EXPECT_EQ(str(m, "From"), c.from);
    // An empty expected To means the To field is not checked for that case.
    if (!c.to.empty()) {
      EXPECT_EQ(str(m, "To"), c.to);
    }
    // rfind with position 0 tests for a prefix, so an empty expected text matches any TextBody.
    EXPECT_EQ(str(m, "TextBody").rfind(c.text, 0), 0u) << str(m, "TextBody");
    if (c.html.empty()) {
      EXPECT_EQ(str(m, "HTMLBody"), "");
    } else {
      EXPECT_NE(str(m, "HTMLBody").find(c.html), std::string::npos);
    }
    // Opening the message set \Seen on the server.
    EXPECT_TRUE(m.at("Seen").as_bool());
    // A message without attachments must report null, not an empty array.
    if (c.attachments.empty()) {
      EXPECT_TRUE(m.at("Attachments").is_null());
      continue;
    }
    ASSERT_TRUE(m.at("Attachments").is_array());
    const auto& list = m.at("Attachments").as_array();
    // A size mismatch ends the whole test, not just this case, because ASSERT returns from the
    // test body.
    ASSERT_EQ(list.size(), c.attachments.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      const Att& a = c.attachments[i];
      // Index is compared separately from the list position. In broken_qp.eml the only listed
      // attachment has Index 1, so the two can differ.
      EXPECT_EQ(list[i].at("Index").to_number<int>(), a.index);
      EXPECT_EQ(str(list[i], "Filename"), a.name);
      EXPECT_EQ(str(list[i], "ContentType"), a.type);
      if (a.size >= 0) {
        EXPECT_EQ(list[i].at("Size").to_number<std::int64_t>(), a.size);
      }
      EXPECT_EQ(list[i].at("Inline").as_bool(), a.isInline);
    }
  }
}

TEST_F(ReadingTest, DecodedBodiesInOtherCharsets) {
  struct Case {
    std::string file, text;
  };
  const Case cases[] = {
      {"latin1_qp.eml",
       "Gr\xC3\xBC\xC3\x9F"
       "e"},
      {"koi8r_subject.eml", "\xD0\x94\xD0\xBE\xD0\xB1\xD1\x80\xD1\x8B\xD0\xB9"},
      {"iso2022jp_subject.eml", "\xE6\x9D\xA5\xE9\x80\xB1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    json::value m = getJSON("/api/messages/" + std::to_string(seqOf(c.file)));
    // Only a fragment of each decoded body is looked for, anywhere in TextBody.
    EXPECT_NE(str(m, "TextBody").find(c.text), std::string::npos) << str(m, "TextBody");
  }
}

TEST_F(ReadingTest, EncodedSubjectsAreDecodedInListRowsToo) {
  // limit=50 is enough to list all the INBOX fixtures on one page.
  json::value page = getJSON("/api/messages?limit=50");
  // Rows are keyed by SeqNum, so the page order does not matter here. The size check then confirms
  // that each fixture appears under its own number.
  std::map<std::uint64_t, const json::value*> bySeq;
  for (const auto& row : page.at("messages").as_array()) {
    bySeq[row.at("SeqNum").to_number<std::uint64_t>()] = &row;
  }
  ASSERT_EQ(bySeq.size(), mailbox().fixtures.size());
  const json::value& koi8 = *bySeq.at(seqOf("koi8r_subject.eml"));
  EXPECT_EQ(str(koi8, "Subject"),
            "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xB8\xD0\xB7 "
            "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD1\x8B");
  EXPECT_EQ(str(koi8, "From"), "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD <ivan@example.ru>");
  EXPECT_EQ(str(*bySeq.at(seqOf("iso2022jp_subject.eml")), "Subject"),
            "\xE4\xBC\x9A\xE8\xAD\xB0\xE3\x81\xAE\xE4\xBA\x88\xE5\xAE\x9A");
  // The date keeps the message's own +01:00 offset instead of being converted to UTC.
  EXPECT_EQ(str(*bySeq.at(seqOf("latin1_qp.eml")), "Date"), "2025-01-14T09:30:00+01:00");
}

TEST_F(ReadingTest, AttachmentsDownloadByIndexWithTheirHeaders) {
  struct Case {
    std::string file;
    int index;
    std::string body, name, type;
  };
  const Case cases[] = {
      {"inline_image_pdf.eml", 1, kPdf, "attachment1.pdf", "application/pdf"},
      {"broken_qp.eml", 1, kPdf, "report.pdf", "application/pdf"},
      {"text_attachment.eml", 0, "1. Budget approved.\r\n2. Next meeting in two weeks.",
       "notes.txt", "text/plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Reply r = fetch("/api/messages/" + std::to_string(seqOf(c.file)) + "/attachment/" +
                    std::to_string(c.index));
    EXPECT_EQ(r.status, 200) << r.body;
    // The body is compared whole, so any change to the decoded bytes of the part fails here.
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Content-Type"), c.type);
    EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"" + c.name + "\"");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size()));
    // Content-Length must appear exactly once, not be added twice along the way.
    EXPECT_EQ(r.count("Content-Length"), 1u);
  }
  // The PNG of index 0 comes back whole.
  Reply png =
      fetch("/api/messages/" + std::to_string(seqOf("inline_image_pdf.eml")) + "/attachment/0");
  // 69 bytes is the same size the attachment list reports for this PNG in the first test.
  EXPECT_EQ(png.body.size(), 69u);
  EXPECT_EQ(png.body.substr(0, 4), "\x89PNG");
}

// Each target gets a fixed status and an error text. Several unsigned cases expect 400, not 401,
// so for those malformed requests the argument check answers before the sign-in check.
TEST_F(ReadingTest, RefusalsWithTheirStatusesAndTexts) {
  struct Case {
    std::string target;
    bool signedIn;
    int status;
    std::string error;  // the error text starts with this (Dovecot appends timings)
  };
  const std::string inline_ = std::to_string(seqOf("inline_image_pdf.eml"));
  // The search cases with unseen=1, unseen=TRUE, a month of 13, an unpadded date or 29 February
  // 2023 all expect the missing-criterion error. Values in those forms are therefore dropped
  // instead of being refused one by one.
  const Case cases[] = {
      {"/api/messages/abc", false, 400, "invalid seq"},
      {"/api/messages/abc", true, 400, "invalid seq"},
      {"/api/messages/4/attachment/-1", false, 400, "invalid attachment index"},
      {"/api/messages/4/attachment/x", true, 400, "invalid attachment index"},
      {"/api/messages/x/attachment/1", true, 400, "invalid seq"},
      {"/api/messages/search", false, 400, "at least one search criterion is required"},
      {"/api/messages/search?unseen=1", true, 400, "at least one search criterion is required"},
      {"/api/messages/search?unseen=TRUE", true, 400, "at least one search criterion is required"},
      {"/api/messages/search?since=2024-13-01", true, 400,
       "at least one search criterion is required"},
      {"/api/messages/search?before=2024-5-1", true, 400,
       "at least one search criterion is required"},
      {"/api/messages/search?since=2023-02-29", true, 400,
       "at least one search criterion is required"},
      {"/api/mailboxes", false, 401, "not logged in"},
      {"/api/messages", false, 401, "not logged in"},
      {"/api/messages/search?q=x", false, 401, "not logged in"},
      {"/api/messages/1", false, 401, "not logged in"},
      {"/api/messages/1/attachment/0", false, 401, "not logged in"},
      {"/api/quota", false, 401, "not logged in"},
      // Dovecot refuses a number past the last message itself.
      {"/api/messages/999", true, 404, "Error in IMAP command FETCH: Invalid messageset"},
      {"/api/messages/" + inline_ + "/attachment/2", true, 404, "attachment index 2 not found"},
      {"/api/messages/999/attachment/0", true, 404,
       "Error in IMAP command FETCH: Invalid messageset"},
      {"/api/messages?folder=Nope", true, 500, "select Nope: Mailbox doesn't exist: Nope"},
  };
  // Every refusal must be a JSON object with a single "error" key.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = fetch(c.target, c.signedIn);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    json::value body = json::parse(r.body);
    ASSERT_TRUE(body.is_object()) << r.body;
    EXPECT_EQ(body.as_object().size(), 1u);
    EXPECT_EQ(str(body, "error").rfind(c.error, 0), 0u) << r.body;
  }
}

TEST_F(ReadingTest, FirstPagesOfThirtyMessages) {
  struct Case {
    std::string query;
    std::size_t rows;
    bool hasMore;
  };
  // A non-numeric limit falls back to 50, which still covers all 30 messages. A non-numeric
  // before_uid is ignored.
  const Case cases[] = {
      {"", 30, false},
      {"&limit=50", 30, false},
      {"&limit=20", 20, true},
      {"&limit=30", 30, false},
      {"&limit=abc", 30, false},
      {"&before_uid=abc", 30, false},
      // This Dovecot reports no HIGHESTMODSEQ unasked: never "unchanged".
      {"&since_modseq=1", 30, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    json::value page = getJSON("/api/messages?folder=Thirty" + c.query);
    std::vector<std::uint64_t> want;
    // Expected sequence numbers count down from 30, newest first. For example, rows=20 gives 30
    // down to 11. rows never exceeds 30, so s stays at or above 1.
    for (std::uint64_t s = 30; want.size() < c.rows; --s) want.push_back(s);
    EXPECT_EQ(column(page.at("messages"), "SeqNum"), want);
    EXPECT_EQ(column(page.at("messages"), "UID"), want);  // a fresh folder: UID = seq
    EXPECT_EQ(page.at("has_more").as_bool(), c.hasMore);
    EXPECT_FALSE(page.as_object().contains("unchanged"));
    EXPECT_EQ(page.at("highest_modseq").to_number<int>(), 0);
    EXPECT_EQ(str(page.at("messages").as_array()[0], "Subject"), "m30");
    // The header says +0000, and the date comes back in UTC with a "Z" suffix.
    EXPECT_EQ(str(page.at("messages").as_array()[0], "Date"), "2024-03-30T10:00:00Z");
  }
}

TEST_F(ReadingTest, LimitFallsBackTo50UnlessItParses) {
  struct Case {
    std::string limit;
    std::size_t rows;
  };
  // Many holds 120 messages, so 50 rows show the fallback.
  const Case cases[] = {{"abc", 50}, {"-1", 50}, {"4294967296", 50},
                        {"", 50},    {"7", 7},   {"4294967295", 120}};
  for (const Case& c : cases) {
    SCOPED_TRACE("limit=" + c.limit);
    json::value page = getJSON("/api/messages?folder=Many&limit=" + c.limit);
    EXPECT_EQ(page.at("messages").as_array().size(), c.rows);
    // The first row is always sequence 120, the newest message in the folder.
    EXPECT_EQ(page.at("messages").as_array()[0].at("SeqNum").to_number<int>(), 120);
    EXPECT_EQ(page.at("has_more").as_bool(), c.rows < 120);
  }
  // 0 is passed on, not replaced: the range 121:120 goes to Dovecot, which
  // refuses it.
  Reply zero = fetch("/api/messages?folder=Many&limit=0");
  EXPECT_EQ(zero.status, 500);
  EXPECT_NE(zero.body.find("Invalid messageset"), std::string::npos) << zero.body;
}

TEST_F(ReadingTest, OlderPagesBelowAUid) {
  struct Case {
    std::uint32_t beforeUID, limit;
    std::uint64_t lowest, highest;  // the UIDs returned
    bool hasMore;
  };
  // Rows are the limit UIDs just below beforeUID. For example, 101 with limit 50 gives UIDs 51 to
  // 100, with 50 more below them. 500 lies past the highest UID and gives the top 50, UIDs 71 to
  // 120. 12 with limit 5 gives UIDs 7 to 11.
  const Case cases[] = {
      {101, 50, 51, 100, true},
      {51, 50, 1, 50, false},
      {500, 50, 71, 120, true},
      {12, 5, 7, 11, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("before_uid=" + std::to_string(c.beforeUID));
    json::value page =
        getJSON("/api/messages?folder=Many&before_uid=" + std::to_string(c.beforeUID) +
                "&limit=" + std::to_string(c.limit));
    auto uids = column(page.at("messages"), "UID");
    // Later UIDs carry earlier dates here, so newest date first is UID order.
    std::vector<std::uint64_t> want;
    for (std::uint64_t u = c.lowest; u <= c.highest; ++u) want.push_back(u);
    EXPECT_EQ(uids, want);
    EXPECT_EQ(page.at("has_more").as_bool(), c.hasMore);
  }
  // No UID lies below 1, so the page is empty: null messages and no more pages.
  json::value none = getJSON("/api/messages?folder=Many&before_uid=1");
  EXPECT_TRUE(none.at("messages").is_null());
  EXPECT_FALSE(none.at("has_more").as_bool());
}

TEST_F(ReadingTest, EmptyFolderListsNull) {
  Reply r = fetch("/api/messages?folder=Empty");
  EXPECT_EQ(r.status, 200);
  json::value page = json::parse(r.body);
  EXPECT_TRUE(page.at("messages").is_null());
  EXPECT_FALSE(page.at("has_more").as_bool());
  // Keys in ascending order, "unchanged" absent.
  EXPECT_EQ(r.body.find("{\"has_more\":false,\"highest_modseq\":"), 0u) << r.body;
  EXPECT_NE(r.body.find(",\"messages\":null}"), std::string::npos) << r.body;
}

TEST_F(ReadingTest, SearchCriteriaReachDovecot) {
  struct Case {
    std::string query;
    std::vector<std::string> subjects;  // newest first
  };
  // since includes its day and before excludes its day: since 5 March with before 6 March yields
  // only m5.
  const Case cases[] = {
      {"since=2024-03-05&before=2024-03-06", {"m5"}},
      {"since=2024-03-28", {"m30", "m29", "m28"}},
      {"before=2024-03-03", {"m2", "m1"}},
      {"since=2024-03-10&before=2024-03-13", {"m12", "m11", "m10"}},
      {"q=m17", {"m17"}},
      {"q=body+21", {"m21"}},
      {"from=nobody", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    json::value r = getJSON("/api/messages/search?folder=Thirty&" + c.query);
    std::vector<std::string> subjects;
    // A search without matches reports null messages, which must go with an empty expected list.
    if (!r.at("messages").is_null()) {
      for (const auto& row : r.at("messages").as_array()) subjects.push_back(str(row, "Subject"));
    } else {
      EXPECT_TRUE(c.subjects.empty());
    }
    EXPECT_EQ(subjects, c.subjects);
  }
  // Every message of Thirty is unseen: none was opened.
  json::value unseen = getJSON("/api/messages/search?folder=Thirty&unseen=true");
  EXPECT_EQ(unseen.at("messages").as_array().size(), 30u);
}

TEST_F(ReadingTest, FoldersWithRolesInOrder) {
  json::value r = getJSON("/api/mailboxes");
  struct Row {
    std::string name, role;
  };
  // The folders with roles come first, in this fixed order, followed by the rest by name, all with
  // "/" as the delimiter.
  const Row want[] = {
      {"INBOX", "inbox"},     {"Sent", "sent"}, {"Drafts", "drafts"},
      {"Archive", "archive"}, {"Junk", "junk"}, {"Trash", "trash"},
      {"Empty", ""},          {"Many", ""},     {"Thirty", ""},
  };
  const auto& list = r.at("mailboxes").as_array();
  ASSERT_EQ(list.size(), std::size(want));
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(str(list[i], "Name"), want[i].name);
    EXPECT_EQ(str(list[i], "Role"), want[i].role);
    EXPECT_EQ(str(list[i], "Delimiter"), "/");
  }
  // Listing reads without touching \Seen; only INBOX has been opened.
  EXPECT_EQ(list[8].at("Unseen").to_number<int>(), 30);
  EXPECT_EQ(list[7].at("Unseen").to_number<int>(), 120);
  EXPECT_EQ(list[6].at("Unseen").to_number<int>(), 0);
}

TEST_F(ReadingTest, QuotaFromTheQuotaPlugin) {
  json::value r = getJSON("/api/quota");
  ASSERT_TRUE(r.at("quota").is_object()) << json::serialize(r);
  EXPECT_EQ(str(r.at("quota"), "Root"), "User quota");
  EXPECT_EQ(r.at("quota").at("Max").to_number<int>(), 10240);
  // Used must be above zero because the shared mailbox already holds appended messages.
  EXPECT_GT(r.at("quota").at("Used").to_number<int>(), 0);
}

}  // namespace
}  // namespace postvale::testing
