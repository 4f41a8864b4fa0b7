/*
 * Checks parseResponse, which takes one framed response and returns a Response of kind Untagged,
 * Tagged or Continuation. Tagged and continuation results carry their StatusResponse in status;
 * untagged ones carry a variant in data. That variant holds a status, count, capability, flag,
 * search, list, STATUS, quota or FETCH record, or std::monostate for untagged data it does not
 * model. Malformed input is judged by the start of the error text, which shares one prefix and
 * ends with a byte offset; codeNumber and codeWords read response code arguments.
 */
#include "imap/protocol/parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace postvale::imapclient::protocol {
namespace {

using namespace std::string_literals;

// A failed parse becomes a test failure plus an empty Response, so the caller's own checks fail
// instead of the test stopping.
Response parseOk(const std::string& frame) {
  auto r = parseResponse(frame);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  return r.ok() ? std::move(r).value() : Response{};
}

// A copy, so that callers may bind it to a reference while the response
// they parsed in the same expression goes away.
template <class T>
T dataOf(const Response& r) {
  EXPECT_EQ(r.kind, Response::Kind::Untagged);
  // A wrong kind or variant is reported by EXPECT and a default T is returned so the test goes on;
  // the printed index tells which variant was found.
  const T* d = std::get_if<T>(&r.data);
  EXPECT_NE(d, nullptr) << "unexpected response variant " << r.data.index();
  return d ? *d : T{};
}

// The response code name is upper-cased, its arguments are the raw text up to the matching ']'
// (brackets inside a list or a quoted string do not end it), and trailing spaces are trimmed from
// the text. Status words match in any case.
TEST(ParseResponse, StatusResponses) {
  struct Case {
    std::string line;
    Response::Kind kind;
    std::string tag;
    Status status;
    std::string code, args, text;
  } cases[] = {
      {"* OK [CAPABILITY IMAP4rev1 SASL-IR LITERAL+ IDLE AUTH=PLAIN] Dovecot ready.\r\n",
       Response::Kind::Untagged, "", Status::Ok, "CAPABILITY",
       "IMAP4rev1 SASL-IR LITERAL+ IDLE AUTH=PLAIN", "Dovecot ready."},
      {"* BYE Too many simultaneous connections\r\n", Response::Kind::Untagged, "", Status::Bye, "",
       "", "Too many simultaneous connections"},
      {"* PREAUTH [CAPABILITY IMAP4rev1] Logged in as joe\r\n", Response::Kind::Untagged, "",
       Status::Preauth, "CAPABILITY", "IMAP4rev1", "Logged in as joe"},
      {"a1 OK [READ-WRITE] Select completed (0.002 + 0.000 secs).\r\n", Response::Kind::Tagged,
       "a1", Status::Ok, "READ-WRITE", "", "Select completed (0.002 + 0.000 secs)."},
      {"a2 NO [TRYCREATE] Mailbox doesn't exist: Archive\r\n", Response::Kind::Tagged, "a2",
       Status::No, "TRYCREATE", "", "Mailbox doesn't exist: Archive"},
      {"A0003 BAD Error in IMAP command UID: Invalid arguments\r\n", Response::Kind::Tagged,
       "A0003", Status::Bad, "", "", "Error in IMAP command UID: Invalid arguments"},
      {"a4 no [BADCHARSET (US-ASCII)] charset not supported\r\n", Response::Kind::Tagged, "a4",
       Status::No, "BADCHARSET", "(US-ASCII)", "charset not supported"},
      {"a5 OK [APPENDUID 1700000000 3955] Append completed.\r\n", Response::Kind::Tagged, "a5",
       Status::Ok, "APPENDUID", "1700000000 3955", "Append completed."},
      {"a6 OK [COPYUID 38505 304,319:320 3956:3958] Done\r\n", Response::Kind::Tagged, "a6",
       Status::Ok, "COPYUID", "38505 304,319:320 3956:3958", "Done"},
      {"* OK\r\n", Response::Kind::Untagged, "", Status::Ok, "", "", ""},
      {"* ok [uidvalidity 1700000000] UIDs valid   \r\n", Response::Kind::Untagged, "", Status::Ok,
       "UIDVALIDITY", "1700000000", "UIDs valid"},
      {"* OK [HIGHESTMODSEQ 123456789012]\r\n", Response::Kind::Untagged, "", Status::Ok,
       "HIGHESTMODSEQ", "123456789012", ""},
      {"* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft \\*)] Flags "
       "permitted.\r\n",
       Response::Kind::Untagged, "", Status::Ok, "PERMANENTFLAGS",
       "(\\Answered \\Flagged \\Deleted \\Seen \\Draft \\*)", "Flags permitted."},
      // A keyword with brackets inside the list does not end the code.
      {"* OK [PERMANENTFLAGS (\\Seen $Label]1 [x)] Limited\r\n", Response::Kind::Untagged, "",
       Status::Ok, "PERMANENTFLAGS", "(\\Seen $Label]1 [x)", "Limited"},
      {"* NO [ALERT] System shutdown in 10 minutes\r\n", Response::Kind::Untagged, "", Status::No,
       "ALERT", "", "System shutdown in 10 minutes"},
      {"* OK [NOMODSEQ] No permanent modsequences\r\n", Response::Kind::Untagged, "", Status::Ok,
       "NOMODSEQ", "", "No permanent modsequences"},
      {"* OK [UNSEEN 12] Message 12 is first unseen\r\n", Response::Kind::Untagged, "", Status::Ok,
       "UNSEEN", "12", "Message 12 is first unseen"},
      {"* OK [UIDNEXT 4392] Predicted next UID\r\n", Response::Kind::Untagged, "", Status::Ok,
       "UIDNEXT", "4392", "Predicted next UID"},
      {"a7 OK [READ-ONLY]\r\n", Response::Kind::Tagged, "a7", Status::Ok, "READ-ONLY", "", ""},
      {"* BAD [BADCHARSET (\"x]y\" UTF-8)] odd\r\n", Response::Kind::Untagged, "", Status::Bad,
       "BADCHARSET", "(\"x]y\" UTF-8)", "odd"},
      // No closing bracket: the whole rest is text.
      {"* OK [ALERT unterminated\r\n", Response::Kind::Untagged, "", Status::Ok, "", "",
       "[ALERT unterminated"},
      {"a8 OK  \r\n", Response::Kind::Tagged, "a8", Status::Ok, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const Response r = parseOk(c.line);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.tag, c.tag);
    // Untagged status lives in data and tagged status in r.status. The untagged copy is kept in a
    // local so that s can point at either one.
    const StatusResponse untagged =
        c.kind == Response::Kind::Untagged ? dataOf<StatusResponse>(r) : StatusResponse{};
    const StatusResponse* s = c.kind == Response::Kind::Untagged ? &untagged : &r.status;
    EXPECT_EQ(s->status, c.status);
    // An empty expected code means no bracketed code was recognized, as with the unterminated '['
    // whose text is kept whole.
    EXPECT_EQ(s->code.has_value(), !c.code.empty());
    if (s->code) {
      EXPECT_EQ(s->code->name, c.code);
      EXPECT_EQ(s->code->args, c.args);
    }
    EXPECT_EQ(s->text, c.text);
  }
}

// The text after '+' may be missing, or an empty string after a space; it is returned as is,
// base64 included.
TEST(ParseResponse, Continuations) {
  const std::pair<std::string, std::string> cases[] = {
      {"+ idling\r\n", "idling"},
      {"+ Ready for literal data\r\n", "Ready for literal data"},
      {"+\r\n", ""},
      {"+ \r\n", ""},
      {"+ VXNlcm5hbWU6\r\n", "VXNlcm5hbWU6"},
  };
  for (const auto& [line, text] : cases) {
    SCOPED_TRACE(line);
    const Response r = parseOk(line);
    EXPECT_EQ(r.kind, Response::Kind::Continuation);
    EXPECT_EQ(r.status.text, text);
  }
}

TEST(ParseResponse, CountsAndSimpleData) {
  // Count words match in any case, and a trailing space after EXPUNGE is accepted.
  EXPECT_EQ(dataOf<ExistsData>(parseOk("* 172 EXISTS\r\n")).count, 172u);
  EXPECT_EQ(dataOf<RecentData>(parseOk("* 0 recent\r\n")).count, 0u);
  EXPECT_EQ(dataOf<ExpungeData>(parseOk("* 4294967295 EXPUNGE \r\n")).seq, 4294967295u);

  // Capability names are upper-cased, IMAP4rev1 becoming IMAP4REV1.
  EXPECT_EQ(
      dataOf<CapabilityData>(
          parseOk("* CAPABILITY IMAP4rev1 literal+ UIDPLUS QUOTA Idle CONDSTORE\r\n"))
          .capabilities,
      (std::vector<std::string>{"IMAP4REV1", "LITERAL+", "UIDPLUS", "QUOTA", "IDLE", "CONDSTORE"}));
  // Flags keep their case and may hold brackets, as in Junk[1].
  EXPECT_EQ(
      dataOf<FlagsData>(parseOk("* FLAGS (\\Answered \\Flagged $Forwarded Junk[1] \\*)\r\n")).flags,
      (std::vector<std::string>{"\\Answered", "\\Flagged", "$Forwarded", "Junk[1]", "\\*"}));
  EXPECT_TRUE(dataOf<FlagsData>(parseOk("* FLAGS ()\r\n")).flags.empty());
}

// Extra spaces between numbers are skipped. A trailing (MODSEQ n) goes into modseq, not numbers,
// and is std::nullopt when absent.
TEST(ParseResponse, Search) {
  struct Case {
    std::string line;
    std::vector<std::uint32_t> numbers;
    std::optional<std::uint64_t> modseq;
  } cases[] = {
      {"* SEARCH 2 84 882\r\n", {2, 84, 882}, std::nullopt},
      {"* SEARCH\r\n", {}, std::nullopt},
      {"* SEARCH \r\n", {}, std::nullopt},
      {"* search 1  5 \r\n", {1, 5}, std::nullopt},
      {"* SEARCH 2 5 6 7 11 12 18 19 20 23 (MODSEQ 917162500)\r\n",
       {2, 5, 6, 7, 11, 12, 18, 19, 20, 23},
       917162500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const SearchData& s = dataOf<SearchData>(parseOk(c.line));
    EXPECT_EQ(s.numbers, c.numbers);
    EXPECT_EQ(s.modseq, c.modseq);
  }
}

// A NIL delimiter gives an empty string. The name may be an atom (even one with ']'), a quoted
// string with escapes, or a literal holding CR LF, and it is returned as sent, still in modified
// UTF-7. A trailing extension list is ignored, and LSUB and XLIST fill the same ListData.
TEST(ParseResponse, ListAndLsub) {
  struct Case {
    std::string line;
    std::vector<std::string> attributes;
    std::string delimiter, mailbox;
  } cases[] = {
      {"* LIST (\\HasNoChildren) \".\" INBOX\r\n", {"\\HasNoChildren"}, ".", "INBOX"},
      {"* LIST (\\HasNoChildren \\Sent) \"/\" \"[Gmail]/Sent Mail\"\r\n",
       {"\\HasNoChildren", "\\Sent"},
       "/",
       "[Gmail]/Sent Mail"},
      {"* LIST (\\Noselect) NIL \"\"\r\n", {"\\Noselect"}, "", ""},
      {"* list () nil Public\r\n", {}, "", "Public"},
      {"* LIST (\\HasNoChildren) \"\\\\\" {11}\r\nNew\r\nFolder\r\n",
       {"\\HasNoChildren"},
       "\\",
       "New\r\nFolder"},
      {"* LSUB () \".\" Entw&APw-rfe\r\n", {}, ".", "Entw&APw-rfe"},
      {"* LIST (\\Subscribed) \"/\" \"a \\\"b\\\"\" (\"CHILDINFO\" (\"SUBSCRIBED\"))\r\n",
       {"\\Subscribed"},
       "/",
       "a \"b\""},
      {"* XLIST (\\Inbox) \"/\" Inbox\r\n", {"\\Inbox"}, "/", "Inbox"},
      {"* LIST (\\HasChildren) \"/\" Work]Old \r\n", {"\\HasChildren"}, "/", "Work]Old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const ListData& l = dataOf<ListData>(parseOk(c.line));
    EXPECT_EQ(l.attributes, c.attributes);
    EXPECT_EQ(l.delimiter, c.delimiter);
    EXPECT_EQ(l.mailbox, c.mailbox);
  }
}

// STATUS items keep their order, with names upper-cased and values 64-bit, so 7011231777 fits.
TEST(ParseResponse, StatusQuotaAndQuotaRoot) {
  const StatusData& s =
      dataOf<StatusData>(parseOk("* STATUS \"Sent Items\" (MESSAGES 231 unseen 3 UIDNEXT 44292 "
                                 "HIGHESTMODSEQ 7011231777)\r\n"));
  EXPECT_EQ(s.mailbox, "Sent Items");
  EXPECT_EQ(
      s.items,
      (std::vector<std::pair<std::string, std::uint64_t>>{
          {"MESSAGES", 231}, {"UNSEEN", 3}, {"UIDNEXT", 44292}, {"HIGHESTMODSEQ", 7011231777}}));
  // An empty item list gives no items, not an error.
  EXPECT_TRUE(dataOf<StatusData>(parseOk("* STATUS INBOX ()\r\n")).items.empty());

  // QUOTA resources come as triples of name, usage and limit, so six numbers make two resources.
  const QuotaData& q = dataOf<QuotaData>(
      parseOk("* QUOTA \"User quota\" (STORAGE 10240 512000 MESSAGE 3 1000)\r\n"));
  EXPECT_EQ(q.root, "User quota");
  ASSERT_EQ(q.resources.size(), 2u);
  EXPECT_EQ(q.resources[0].name, "STORAGE");
  EXPECT_EQ(q.resources[0].usage, 10240u);
  EXPECT_EQ(q.resources[0].limit, 512000u);
  EXPECT_EQ(q.resources[1].name, "MESSAGE");
  EXPECT_EQ(dataOf<QuotaData>(parseOk("* QUOTA \"\" ()\r\n")).root, "");

  // QUOTAROOT takes a mailbox and any number of roots, quoted or atoms; with none, roots is empty.
  const QuotaRootData& qr =
      dataOf<QuotaRootData>(parseOk("* QUOTAROOT INBOX \"User quota\" x\r\n"));
  EXPECT_EQ(qr.mailbox, "INBOX");
  EXPECT_EQ(qr.roots, (std::vector<std::string>{"User quota", "x"}));
  EXPECT_TRUE(dataOf<QuotaRootData>(parseOk("* QUOTAROOT Trash\r\n")).roots.empty());
}

// Untagged responses the parser does not model, one of them with a literal inside, parse without
// error and leave data as std::monostate.
TEST(ParseResponse, UnknownUntaggedAreSkipped) {
  for (const std::string line : {
           "* ENABLED CONDSTORE\r\n",
           "* NAMESPACE ((\"\" \".\")) NIL NIL\r\n",
           "* ID (\"name\" {7}\r\nDovecot)\r\n",
           "* 3 XFOO bar\r\n",
           "* ESEARCH (TAG \"a1\") UID ALL 1:3\r\n",
       }) {
    SCOPED_TRACE(line);
    const Response r = parseOk(line);
    EXPECT_EQ(r.kind, Response::Kind::Untagged);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(r.data));
  }
}

// The address lists hold (name adl mailbox host) entries where NIL becomes std::nullopt, and the
// encoded-word subject stays undecoded. MODSEQ is read from inside its parentheses, and with no
// body section asked for, bodies stays empty.
TEST(ParseResponse, DovecotEnvelopeFetch) {
  const FetchData& f = dataOf<FetchData>(
      parseOk("* 12 FETCH (UID 4827 RFC822.SIZE 44827 FLAGS (\\Seen $Forwarded) ENVELOPE "
              "(\"Tue, 5 Mar 2024 09:12:44 +0100\" \"=?UTF-8?Q?Gr=C3=BC=C3=9Fe?=\" "
              "((\"Anna Berg\" NIL \"anna\" \"example.org\")) ((\"Anna Berg\" NIL \"anna\" "
              "\"example.org\")) ((NIL NIL \"replies\" \"example.org\")) ((NIL NIL \"joe\" "
              "\"example.com\")(\"Ola \\\"O\\\" Nordmann\" NIL \"ola\" \"example.no\")) NIL NIL "
              "\"<parent@example.org>\" \"<4827@example.org>\") MODSEQ (90210) INTERNALDATE "
              "\"05-Mar-2024 09:12:45 +0100\")\r\n"));
  EXPECT_EQ(f.seq, 12u);
  EXPECT_EQ(f.uid, 4827u);
  EXPECT_EQ(f.size, 44827u);
  EXPECT_EQ(f.flags, (std::vector<std::string>{"\\Seen", "$Forwarded"}));
  EXPECT_EQ(f.modseq, 90210u);
  EXPECT_EQ(f.internalDate, "05-Mar-2024 09:12:45 +0100");
  ASSERT_TRUE(f.envelope);
  const Envelope& e = *f.envelope;
  EXPECT_EQ(e.date, "Tue, 5 Mar 2024 09:12:44 +0100");
  EXPECT_EQ(e.subject, "=?UTF-8?Q?Gr=C3=BC=C3=9Fe?=");
  ASSERT_EQ(e.from.size(), 1u);
  EXPECT_EQ(e.from[0].name, "Anna Berg");
  EXPECT_EQ(e.from[0].adl, std::nullopt);
  EXPECT_EQ(e.from[0].mailbox, "anna");
  EXPECT_EQ(e.from[0].host, "example.org");
  EXPECT_EQ(e.replyTo.at(0).mailbox, "replies");
  EXPECT_EQ(e.replyTo.at(0).name, std::nullopt);
  ASSERT_EQ(e.to.size(), 2u);
  // Escaped quotes in a quoted name are unescaped.
  EXPECT_EQ(e.to[1].name, "Ola \"O\" Nordmann");
  EXPECT_TRUE(e.cc.empty());
  EXPECT_TRUE(e.bcc.empty());
  EXPECT_EQ(e.inReplyTo, "<parent@example.org>");
  EXPECT_EQ(e.messageId, "<4827@example.org>");
  EXPECT_TRUE(f.bodies.empty());
}

TEST(ParseResponse, EnvelopeQuirks) {
  // NIL everywhere, an empty subject, a literal subject, a group, an empty
  // address list, lower-case NIL.
  const FetchData& f = dataOf<FetchData>(parseOk(
      "* 1 FETCH (ENVELOPE (NIL {10}\r\nTwo\r\nLines ((NIL NIL \"undisclosed\" NIL)(NIL NIL NIL "
      "NIL)) nil NIL () NIL NIL nil NIL) UID 3)\r\n"));
  // The literal subject keeps its CR LF, and an address with all four fields NIL still counts, so
  // from has two entries. A NIL list and () both leave an empty list, and the fields after
  // ENVELOPE are still read.
  ASSERT_TRUE(f.envelope);
  EXPECT_EQ(f.envelope->date, std::nullopt);
  EXPECT_EQ(f.envelope->subject, "Two\r\nLines");
  ASSERT_EQ(f.envelope->from.size(), 2u);
  EXPECT_EQ(f.envelope->from[0].mailbox, "undisclosed");
  EXPECT_EQ(f.envelope->from[0].host, std::nullopt);
  EXPECT_TRUE(f.envelope->to.empty());
  EXPECT_EQ(f.uid, 3u);

  // An empty quoted subject gives an empty string rather than std::nullopt.
  const FetchData& g = dataOf<FetchData>(
      parseOk("* 2 FETCH (ENVELOPE (\"\" \"\" NIL NIL NIL NIL NIL NIL NIL NIL))\r\n"));
  ASSERT_TRUE(g.envelope);
  EXPECT_EQ(g.envelope->subject, "");
  // ENVELOPE NIL leaves envelope empty.
  EXPECT_FALSE(dataOf<FetchData>(parseOk("* 3 FETCH (ENVELOPE NIL)\r\n")).envelope);
}

TEST(ParseResponse, BodySectionsAndLiterals) {
  // The literal holds brace text, a fake closing ')' and a whole second FETCH line, all of which
  // must stay content; its length is computed so the announcement always matches.
  const std::string message = "Subject: {5}\r\n\r\nhello\r\n)\r\n* 2 FETCH (UID 9)\r\n";
  const FetchData& f = dataOf<FetchData>(
      parseOk("* 7 FETCH (UID 70 BODY[] {" + std::to_string(message.size()) + "}\r\n" + message +
              " BODY[HEADER.FIELDS (FROM TO)] \"From: a\" body.peek[1.2]<0> NIL BODY[TEXT]<1024> "
              "{3}\r\nabc BINARY[1] ~{4}\r\n\0\xff\r\n FLAGS (\\Seen))\r\n"s));
  EXPECT_EQ(f.uid, 70u);
  // Five sections come back in order. BODY[] has an empty section name and no origin.
  // HEADER.FIELDS keeps its field list, and lower-case body.peek gives section 1.2 with origin 0
  // and NIL content. BODY[TEXT]<1024> takes its origin from the angle brackets, and ~{4} sets
  // binary while keeping NUL, 0xff and CR LF bytes.
  ASSERT_EQ(f.bodies.size(), 5u);
  EXPECT_EQ(f.bodies[0].section, "");
  EXPECT_EQ(f.bodies[0].content, message);
  EXPECT_EQ(f.bodies[0].origin, std::nullopt);
  EXPECT_EQ(f.bodies[1].section, "HEADER.FIELDS (FROM TO)");
  EXPECT_EQ(f.bodies[1].content, "From: a");
  EXPECT_EQ(f.bodies[2].section, "1.2");
  EXPECT_EQ(f.bodies[2].origin, 0u);
  EXPECT_EQ(f.bodies[2].content, std::nullopt);
  EXPECT_EQ(f.bodies[3].section, "TEXT");
  EXPECT_EQ(f.bodies[3].origin, 1024u);
  EXPECT_EQ(f.bodies[3].content, "abc");
  EXPECT_TRUE(f.bodies[4].binary);
  EXPECT_EQ(f.bodies[4].content, "\0\xff\r\n"s);
  EXPECT_EQ(f.flags, (std::vector<std::string>{"\\Seen"}));
}

TEST(ParseResponse, UnknownFetchItemsAreSkipped) {
  // The unknown items hold large numbers, nested lists, a literal with a ')' in it, stray brackets
  // and a section-like list. BODYSTRUCTURE, BODY, BINARY.SIZE and RFC822.HEADER are skipped too,
  // leaving only UID and FLAGS.
  const FetchData& f = dataOf<FetchData>(parseOk(
      "* 5 FETCH (X-GM-THRID 1278455344230334865 X-GM-MSGID 1278455344230334865 X-GM-LABELS "
      "(\\Inbox \"[Gmail]/Important\" {4}\r\nWo)k) BODYSTRUCTURE ((\"text\" \"plain\" "
      "(\"charset\" \"utf-8\") NIL NIL \"7bit\" 12 1 NIL NIL NIL NIL)(\"text\" \"html\" "
      "(\"charset\" \"utf-8\") NIL NIL \"quoted-printable\" 40 2 NIL NIL NIL NIL) \"alternative\" "
      "(\"boundary\" \"b1\") NIL NIL NIL) BODY (\"text\" \"plain\" NIL NIL NIL \"7bit\" 3 1) "
      "BINARY.SIZE[1] 3 RFC822.HEADER {2}\r\nhi X-SECTIONS (BODY[HEADER.FIELDS (FROM TO)]<0> "
      "x[ a[b]) UID 77 FLAGS ())\r\n"));
  EXPECT_EQ(f.uid, 77u);
  EXPECT_EQ(f.flags, std::vector<std::string>{});
  EXPECT_TRUE(f.bodies.empty());
}

TEST(ParseResponse, NestingLimit) {
  auto nested = [](int depth) {  // FETCH's own list counts as one level
    return "* 1 FETCH (X-DEEP " + std::string(depth - 1, '(') + std::string(depth - 1, ')') +
           " UID 1)\r\n";
  };
  // nested(d) opens d - 1 lists inside FETCH's own, so nested(kMaxDepth) reaches exactly kMaxDepth
  // levels and nested(kMaxDepth + 1) is one too many.
  EXPECT_TRUE(parseResponse(nested(kMaxDepth)).ok());
  const auto r = parseResponse(nested(kMaxDepth + 1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("imap: parse error: lists nested too deeply", 0), 0u)
      << r.error().text();
  // A run of 100000 unclosed '(' is refused as well.
  EXPECT_FALSE(parseResponse("* 1 FETCH (X " + std::string(100000, '(') + ")\r\n").ok());
}

// After the common prefix, each case gives the start of the error, which is followed by " at byte
// " and an offset. Numbers past 32 or 64 bits are refused, a literal must be followed by CRLF and
// fit in the frame, and a frame must hold one whole response ending in CRLF. An unclosed quote is
// reported when it reaches the line break.
TEST(ParseResponse, RefusesMalformedResponses) {
  struct Case {
    std::string frame;
    const char* error;  // start of the error text after the common prefix
  } cases[] = {
      {"* OK \"a\0b\"\r\n"s, nullptr},  // text is free-form: not a quoted string
      {"* 1 FETCH (INTERNALDATE \"a\0b\")\r\n"s, "NUL in quoted string"},
      {"* 1 FETCH (INTERNALDATE \"a\rb\")\r\n", "line break in quoted string"},
      {"* LIST () \"/\" \"a\nb\"\r\n", "line break in quoted string"},
      {"* 1 FETCH (INTERNALDATE \"abc)\r\n", "line break in quoted string"},
      {"* 1 FETCH (UID 4294967296)\r\n", "number out of range"},
      {"* 1 FETCH (MODSEQ (18446744073709551616))\r\n", "number out of range"},
      {"* 4294967296 EXISTS\r\n", "number out of range"},
      {"* 1 FETCH (UID x)\r\n", "number expected"},
      {"* 1 FETCH (BODY[] {10}\r\nabc)\r\n", "literal runs past end of response"},
      {"* 1 FETCH (BODY[] {3}abc)\r\n", "CRLF expected after literal length"},
      {"* 1 FETCH (UID 1\r\n", "')' expected after FETCH items"},
      {"* 1 FETCH (UID 1) junk\r\n", "unexpected data before end of line"},
      {"* 1 FETCH (UID 1)\r\n* 2 EXISTS\r\n", "data after end of response"},
      {"* 1 FETCH (BODY[1 \"x\")\r\n", "']' expected after section"},
      {"* 1 FETCH (ENVELOPE (NIL NIL (\"a\" NIL) NIL NIL NIL NIL NIL NIL NIL))\r\n",
       "'(' expected for address"},
      {"* 1 EXISTS", "unexpected data before end of line"},
      {"*\r\n", "space expected after '*'"},
      {"", "empty response"},
      {"\r\n", "tag expected"},
      {"a1 MAYBE done\r\n", "OK, NO or BAD expected after tag"},
      {"* FLAGS (\\Seen\r\n", "')' expected after flags"},
      {"* SEARCH 1 two\r\n", "number expected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    const auto r = parseResponse(c.frame);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok());
      continue;
    }
    ASSERT_FALSE(r.ok());
    // rfind with position 0 returns 0 only when the text starts with the expected prefix.
    EXPECT_EQ(r.error().text().rfind("imap: parse error: "s + c.error + " at byte ", 0), 0u)
        << r.error().text();
  }
}

// codeNumber accepts one unsigned 64-bit number and gives std::nullopt for empty text, overflow or
// two words. codeWords splits on runs of spaces, drops an enclosing pair of parentheses and keeps
// case, giving nothing for empty arguments.
TEST(ResponseCodeHelpers, NumbersAndWords) {
  EXPECT_EQ(codeNumber({"UIDNEXT", "4392"}), 4392u);
  EXPECT_EQ(codeNumber({"HIGHESTMODSEQ", "18446744073709551615"}), 18446744073709551615u);
  EXPECT_EQ(codeNumber({"HIGHESTMODSEQ", "18446744073709551616"}), std::nullopt);
  EXPECT_EQ(codeNumber({"UIDNEXT", ""}), std::nullopt);
  EXPECT_EQ(codeNumber({"APPENDUID", "1 2"}), std::nullopt);
  EXPECT_EQ(codeWords({"PERMANENTFLAGS", "(\\Seen  \\*)"}),
            (std::vector<std::string>{"\\Seen", "\\*"}));
  EXPECT_EQ(codeWords({"CAPABILITY", "IMAP4rev1 IDLE"}),
            (std::vector<std::string>{"IMAP4rev1", "IDLE"}));
  EXPECT_TRUE(codeWords({"ALERT", ""}).empty());
}

}  // namespace
}  // namespace postvale::imapclient::protocol
