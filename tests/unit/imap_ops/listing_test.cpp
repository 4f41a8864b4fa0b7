/*
 * Tests message listing and search on the wire. ListMessages opens the folder with EXAMINE, then
 * either fetches the newest sequence range (first page) or runs UID SEARCH below a cursor UID and
 * fetches the highest matches (older pages). It can skip the fetch when the server's HIGHESTMODSEQ
 * matches the caller's. SearchMessages sends SEARCH with UTF-8 criteria, retries once in US-ASCII
 * on BADCHARSET, and fetches at most the 200 newest matches. searchDate and extractHighestModSeq
 * are checked on their own.
 */
#include "imap/listing.hpp"

#include "ops_fixture.hpp"

namespace postvale::imapclient {
namespace {

using namespace postvale::testing;

// EXAMINE reply with a chosen EXISTS count; extra lines go before UIDVALIDITY so a HIGHESTMODSEQ
// code can be added.
ScriptStep examine(std::uint32_t exists, const std::string& extra = "") {
  return send("* FLAGS (\\Seen)\r\n* " + std::to_string(exists) + " EXISTS\r\n* 0 RECENT\r\n" +
              extra +
              "* OK [UIDVALIDITY 1] UIDs valid\r\n$TAG OK [READ-ONLY] Examine completed\r\n");
}

// FETCH answers for sequence numbers first..last, UID = seq + 100, dates in
// the order of arrival.
std::string fetchRange(std::uint32_t first, std::uint32_t last) {
  std::string out;
  for (std::uint32_t s = first; s <= last; ++s) {
    out += fetchLine(s, s + 100, "Mon, " + std::to_string(s % 28 + 1) + " Jan 2024 10:00:00 +0000");
  }
  return out;
}

// Returns an empty vector both when Messages is absent and when it is empty.
std::vector<std::uint32_t> seqs(const MessageList& l) {
  std::vector<std::uint32_t> out;
  if (l.Messages) {
    for (const auto& m : *l.Messages) out.push_back(m.SeqNum);
  }
  return out;
}

// Day without a leading zero, three-letter month, then the year, all taken in the time's own
// offset rather than UTC.
TEST(SearchDate, DayUnpaddedInTheTimesOwnZone) {
  EXPECT_EQ(searchDate(Time::fromLocal(2024, 3, 5, 0, 0, 0, 0)), "5-Mar-2024");
  EXPECT_EQ(searchDate(Time::fromLocal(2023, 12, 31, 23, 59, 0, 0)), "31-Dec-2023");
  // 23:30 on 5 March at UTC-5 is 6 March in UTC; the zone of the time wins.
  EXPECT_EQ(searchDate(Time::fromLocal(2024, 3, 5, 23, 30, 0, -5 * 3600)), "5-Mar-2024");
}

// Only a HIGHESTMODSEQ response code is read. The largest 64-bit value parses in full, while a
// missing code, a non-numeric argument or no statuses at all give 0.
TEST(ExtractHighestModSeq, FromTheResponseCodeOnly) {
  using protocol::ResponseCode;
  using protocol::StatusResponse;
  auto ok = [](std::string name, std::string args) {
    return StatusResponse{protocol::Status::Ok, ResponseCode{std::move(name), std::move(args)}, ""};
  };
  EXPECT_EQ(
      extractHighestModSeq({ok("UIDVALIDITY", "7"), ok("HIGHESTMODSEQ", "18446744073709551615")}),
      18446744073709551615ull);
  EXPECT_EQ(extractHighestModSeq({ok("UIDVALIDITY", "7")}), 0u);
  EXPECT_EQ(extractHighestModSeq({ok("HIGHESTMODSEQ", "x1")}), 0u);
  EXPECT_EQ(extractHighestModSeq({}), 0u);
}

// With 30 messages, limit 20 fetches 11:30 and leaves 10 older messages, so HasMore is set. Limits
// 30 and above fetch 1:30 with nothing left. Results are reversed, so sequence 30 (UID 130) comes
// first.
TEST_F(OpsTest, FirstPageFetchesTheNewestRangeAndReversesIt) {
  struct Case {
    std::uint32_t limit;
    std::string range;
    std::uint32_t first;
    bool hasMore;
  };
  const Case cases[] = {{50, "1:30", 1, false},
                        {20, "11:30", 11, true},
                        {30, "1:30", 1, false},
                        {29, "2:30", 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit));
    start({readCommand(), examine(30), readCommand(),
           send(fetchRange(c.first, 30) + "$TAG OK Fetch completed\r\n")});
    auto r = run(client->ListMessages("INBOX", c.limit, 0, 0));
    ASSERT_TRUE(r.ok()) << r.error().text();
    auto cmds = commands();
    EXPECT_EQ(cmds[cmds.size() - 2], "A2 EXAMINE INBOX");
    EXPECT_EQ(cmds.back(), "A3 FETCH " + c.range + " (ENVELOPE FLAGS RFC822.SIZE UID)");
    std::vector<std::uint32_t> want;
    for (std::uint32_t s = 30; s >= c.first; --s) want.push_back(s);
    EXPECT_EQ(seqs(*r), want);
    EXPECT_EQ(r->HasMore, c.hasMore);
    EXPECT_FALSE(r->Unchanged);
    EXPECT_EQ(r->Messages->front().UID, 130u);
  }
}

// EXISTS 0 ends the call after EXAMINE: no FETCH is sent, Messages is absent, yet the server's
// mod-sequence is still returned.
TEST_F(OpsTest, EmptyFolderFetchesNothingAndKeepsTheModSeq) {
  start({readCommand(), examine(0, "* OK [HIGHESTMODSEQ 41] Highest\r\n")});
  auto r = run(client->ListMessages("Empty", 50, 0, 0));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(r->Messages.has_value());
  EXPECT_FALSE(r->HasMore);
  EXPECT_EQ(r->HighestModSeq, 41u);
  EXPECT_EQ(commands(), std::vector<std::string>{"A2 EXAMINE \"Empty\""});
}

// Unchanged is set only on a first page (beforeUID 0) with a nonzero since that equals the
// server's HIGHESTMODSEQ. In that case EXAMINE is the only command.
TEST_F(OpsTest, UnchangedShortcutOnlyWhenTheServerReportsTheSameModSeq) {
  struct Case {
    const char* name;
    std::string modseqLine;
    std::uint64_t since;
    std::uint32_t beforeUID;
    bool unchanged;
    std::string secondCommand;  // "" when EXAMINE is all
  };
  const Case cases[] = {
      {"equal", "* OK [HIGHESTMODSEQ 777] Highest\r\n", 777, 0, true, ""},
      {"server reports none", "", 777, 0, false, "A3 FETCH 1:3 (ENVELOPE FLAGS RFC822.SIZE UID)"},
      {"different", "* OK [HIGHESTMODSEQ 778] Highest\r\n", 777, 0, false,
       "A3 FETCH 1:3 (ENVELOPE FLAGS RFC822.SIZE UID)"},
      {"no previous state", "* OK [HIGHESTMODSEQ 777] Highest\r\n", 0, 0, false,
       "A3 FETCH 1:3 (ENVELOPE FLAGS RFC822.SIZE UID)"},
      {"older page ignores it", "* OK [HIGHESTMODSEQ 777] Highest\r\n", 777, 50, false,
       "A3 UID SEARCH CHARSET UTF-8 UID 1:49"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start({readCommand(), examine(3, c.modseqLine), readCommand(),
           send(c.beforeUID ? "* SEARCH\r\n$TAG OK done\r\n"
                            : fetchRange(1, 3) + "$TAG OK done\r\n")});
    auto r = run(client->ListMessages("INBOX", 50, c.beforeUID, c.since));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->Unchanged, c.unchanged);
    auto cmds = commands();
    if (c.secondCommand.empty()) {
      EXPECT_EQ(cmds.back(), "A2 EXAMINE INBOX");
      EXPECT_FALSE(r->Messages.has_value());
      EXPECT_FALSE(r->HasMore);
    } else {
      EXPECT_EQ(cmds.back(), c.secondCommand);
    }
    // The expected value is whatever the EXAMINE reply reported, or 0 when it reported none.
    EXPECT_EQ(
        r->HighestModSeq,
        c.modseqLine.empty() ? 0u : (c.modseqLine.find("778") != std::string::npos ? 778u : 777u));
  }
}

// An older page runs UID SEARCH over 1 to cursor-1, keeps the 50 highest UIDs, fetches them by
// UID, and returns them sorted by Date, newest first. HasMore is set because 120 UIDs matched.
TEST_F(OpsTest, OlderPageFetchesTheHighestUidsBelowTheCursorNewestDateFirst) {
  // 120 UIDs below 500, listed by the server out of order, with gaps.
  std::vector<std::uint32_t> uids;
  for (std::uint32_t u = 2; u <= 240; u += 2) uids.push_back(u);
  std::string searchLine = "* SEARCH";
  for (std::size_t i = 0; i < uids.size(); ++i) {
    // Because 7 and 120 share no factor, (i * 7) % 120 visits every index once, so each UID
    // appears exactly once, shuffled.
    searchLine += " " + std::to_string(uids[(i * 7) % uids.size()]);
  }
  // The 50 highest are 142..240 (even). Dates do not follow UIDs.
  std::string fetches;
  std::uint32_t seq = 1;
  // The UIDs 142..240 in steps of 2 give (240 - 142) / 2 + 1 = 50 lines; (u * 13) % 28 + 1
  // scrambles the days.
  for (std::uint32_t u = 142; u <= 240; u += 2, ++seq) {
    fetches +=
        fetchLine(seq, u, "Tue, " + std::to_string((u * 13) % 28 + 1) + " Feb 2024 08:00:00 +0100");
  }
  start({readCommand(), examine(500), readCommand(), send(searchLine + "\r\n$TAG OK done\r\n"),
         readCommand(), send(fetches + "$TAG OK done\r\n")});
  auto r = run(client->ListMessages("INBOX", 50, 500, 0));
  ASSERT_TRUE(r.ok()) << r.error().text();
  auto cmds = commands();
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(cmds[1], "A3 UID SEARCH CHARSET UTF-8 UID 1:499");
  std::string set;
  for (std::uint32_t u = 142; u <= 240; u += 2) set += (set.empty() ? "" : ",") + std::to_string(u);
  EXPECT_EQ(cmds[2], "A4 UID FETCH " + set + " (ENVELOPE FLAGS RFC822.SIZE UID)");
  ASSERT_TRUE(r->Messages.has_value());
  EXPECT_EQ(r->Messages->size(), 50u);
  EXPECT_TRUE(r->HasMore);
  for (std::size_t i = 1; i < r->Messages->size(); ++i) {
    EXPECT_GE((*r->Messages)[i - 1].Date, (*r->Messages)[i].Date);
  }
}

// The matches 9 3 1 2 7 8 are sorted to 1,2,3,7,8,9 and written as runs 1:3,7:9. Six matches fit
// within the limit of 10, so HasMore stays false even though only one FETCH row came back.
TEST_F(OpsTest, OlderPageRunsAreWrittenAsRangesAndAllFitWithoutMore) {
  start({readCommand(), examine(9), readCommand(), send("* SEARCH 9 3 1 2 7 8\r\n$TAG OK done\r\n"),
         readCommand(),
         send(fetchLine(1, 1, "Mon, 1 Jan 2024 10:00:00 +0000") + "$TAG OK done\r\n")});
  auto r = run(client->ListMessages("INBOX", 10, 10, 0));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(commands().back(), "A4 UID FETCH 1:3,7:9 (ENVELOPE FLAGS RFC822.SIZE UID)");
  EXPECT_FALSE(r->HasMore);
}

// The counts are taken from the server's received log after start(), so only this call's commands
// are counted. With beforeUID 1 the range would be empty, so only EXAMINE is sent. An empty SEARCH
// sends no FETCH.
TEST_F(OpsTest, OlderPageEdgesSendNoFetch) {
  struct Case {
    const char* name;
    std::uint32_t beforeUID;
    std::vector<ScriptStep> after;
    std::size_t commands;
  };
  const Case cases[] = {
      {"uid 1: nothing below", 1, {}, 1},
      {"no uid below", 40, {readCommand(), send("* SEARCH\r\n$TAG OK done\r\n")}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ScriptStep> script = {readCommand(), examine(5)};
    script.insert(script.end(), c.after.begin(), c.after.end());
    start(script);
    std::size_t before = server.received().size();
    auto r = run(client->ListMessages("INBOX", 50, c.beforeUID, 0));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_FALSE(r->Messages.has_value());
    EXPECT_FALSE(r->HasMore);
    EXPECT_EQ(server.received().size() - before, c.commands);
  }
}

TEST_F(OpsTest, ListingErrors) {
  struct Case {
    const char* name;
    std::vector<ScriptStep> script;
    std::uint32_t beforeUID;
    std::string error;
  };
  // An EXAMINE refusal gets a "select <name>: " prefix with the response code stripped, unlike the
  // bare SELECT error in GetMessage. A NO after FETCH rows fails the whole call, and a UID SEARCH
  // refusal is passed on unprefixed.
  const Case cases[] = {
      {"examine refused",
       {readCommand(), send("$TAG NO [NONEXISTENT] Mailbox doesn't exist: Nope\r\n")},
       0,
       "select Nope: Mailbox doesn't exist: Nope"},
      {"fetch fails after rows arrived",
       {readCommand(), examine(3), readCommand(),
        send(fetchRange(1, 2) + "$TAG NO Some messages could not be fetched\r\n")},
       0,
       "Some messages could not be fetched"},
      {"uid search refused unwrapped",
       {readCommand(), examine(3), readCommand(), send("$TAG BAD Error in IMAP command\r\n")},
       9,
       "Error in IMAP command"},
      {"connection drops during fetch",
       {readCommand(), examine(3), readCommand(), send(fetchRange(1, 1)), closeConnection()},
       0,
       "imap: connection closed during command execution"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.script);
    auto r = run(client->ListMessages("Nope", 50, c.beforeUID, 0));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST_F(OpsTest, SearchCriteriaAsSentOnTheWire) {
  const Time mar5 = Time::fromLocal(2024, 3, 5, 0, 0, 0, 0);
  const Time mar6 = Time::fromLocal(2024, 3, 6, 0, 0, 0, 0);
  const Time mar9 = Time::fromLocal(2024, 3, 9, 0, 0, 0, 0);
  struct Case {
    const char* name;
    std::string text, from;
    Time since, before;
    bool unseen;
    std::string criteria;
  };
  // A range of exactly one day becomes ON. Criteria go in the order SINCE, BEFORE, FROM, TEXT,
  // UNSEEN, and with none at all the criterion is ALL. Quotes and backslashes are escaped in
  // quoted strings. Non-ASCII text is sent as a literal whose count is in bytes: G, r, two 2-byte
  // characters and e make 7.
  const Case cases[] = {
      {"one-day range is ON", "", "", mar5, mar6, false, "ON 5-Mar-2024"},
      {"longer range", "", "", mar5, mar9, false, "SINCE 5-Mar-2024 BEFORE 9-Mar-2024"},
      {"since only", "", "", mar5, {}, false, "SINCE 5-Mar-2024"},
      {"before only", "", "", {}, mar9, false, "BEFORE 9-Mar-2024"},
      {"from and text as strings",
       "hello world",
       "bob",
       {},
       {},
       false,
       "FROM \"bob\" TEXT \"hello world\""},
      {"quotes escaped", "say \"hi\"\\", "", {}, {}, false, "TEXT \"say \\\"hi\\\"\\\\\""},
      {"8-bit text as a literal",
       "Gr\xC3\xBC\xC3\x9F"
       "e",
       "",
       {},
       {},
       false,
       "TEXT {7}\r\nGr\xC3\xBC\xC3\x9F"
       "e"},
      {"unseen", "", "", {}, {}, true, "UNSEEN"},
      {"all together in order", "t", "f", mar5, mar9, true,
       "SINCE 5-Mar-2024 BEFORE 9-Mar-2024 FROM \"f\" TEXT \"t\" UNSEEN"},
      {"nothing", "", "", {}, {}, false, "ALL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start({readCommand(), examine(10), readCommand(), send("* SEARCH\r\n$TAG OK done\r\n")});
    auto r = run(client->SearchMessages("INBOX", c.text, c.from, c.since, c.before, c.unseen));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(commands().back(), "A3 SEARCH CHARSET UTF-8 " + c.criteria);
  }
}

// Only a NO carrying BADCHARSET triggers the single US-ASCII retry. The matches are then fetched
// by sequence set, and the results come back newest date first whatever their sequence order.
TEST_F(OpsTest, SearchRetriesWithUsAsciiOnlyAfterBadCharset) {
  start({readCommand(), examine(10), readCommand(),
         send("$TAG NO [BADCHARSET (US-ASCII)] Unsupported charset\r\n"), readCommand(),
         send("* SEARCH 2 4\r\n$TAG OK done\r\n"), readCommand(),
         send(fetchLine(2, 12, "Mon, 1 Jan 2024 10:00:00 +0000", "older") +
              fetchLine(4, 14, "Wed, 3 Jan 2024 10:00:00 +0000", "newer") + "$TAG OK done\r\n")});
  auto r = run(client->SearchMessages("INBOX", "x", "", {}, {}, false));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(commands(), (std::vector<std::string>{
                            "A2 EXAMINE INBOX",
                            "A3 SEARCH CHARSET UTF-8 TEXT \"x\"",
                            "A4 SEARCH CHARSET US-ASCII TEXT \"x\"",
                            "A5 FETCH 2,4 (ENVELOPE FLAGS RFC822.SIZE UID)",
                        }));
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].Subject, "newer");
  EXPECT_EQ((*r)[1].Subject, "older");
}

TEST_F(OpsTest, SearchErrorsOtherThanBadCharsetAreNotRetried) {
  struct Case {
    const char* name;
    std::vector<ScriptStep> script;
    std::string error;
    std::size_t commands;
  };
  // The counts include EXAMINE: 2 is EXAMINE plus one SEARCH, and 3 shows the retry is made only
  // once.
  const Case cases[] = {
      {"NO without code",
       {readCommand(), examine(1), readCommand(), send("$TAG NO Search failed\r\n")},
       "Search failed",
       2},
      {"BADCHARSET twice",
       {readCommand(), examine(1), readCommand(), send("$TAG NO [BADCHARSET] no\r\n"),
        readCommand(), send("$TAG NO [BADCHARSET] still no\r\n")},
       "still no",
       3},
      {"examine refused",
       {readCommand(), send("$TAG NO Mailbox doesn't exist: INBOX\r\n")},
       "select INBOX: Mailbox doesn't exist: INBOX",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.script);
    std::size_t before = server.received().size();
    auto r = run(client->SearchMessages("INBOX", "", "", {}, {}, true));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(server.received().size() - before, c.commands);
  }
}

// With 350 matches, only the last 200 sequence numbers are fetched: 350 - 200 + 1 = 151, giving
// 151:350.
TEST_F(OpsTest, SearchFetchesOnlyThe200NewestMatches) {
  std::string searchLine = "* SEARCH";
  for (int s = 1; s <= 350; ++s) searchLine += " " + std::to_string(s);
  start({readCommand(), examine(350), readCommand(), send(searchLine + "\r\n$TAG OK done\r\n"),
         readCommand(), send(fetchRange(151, 350) + "$TAG OK done\r\n")});
  auto r = run(client->SearchMessages("INBOX", "", "", {}, {}, true));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(commands().back(), "A4 FETCH 151:350 (ENVELOPE FLAGS RFC822.SIZE UID)");
  EXPECT_EQ(r->size(), 200u);
}

}  // namespace
}  // namespace postvale::imapclient
