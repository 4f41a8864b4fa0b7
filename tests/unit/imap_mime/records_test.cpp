/*
 * Tests the record types the IMAP client hands out and their JSON form. It covers Time's RFC 3339
 * text, ordering and zero value, and writeJson for summaries, full messages, attachments,
 * mailboxes, quotas, updates and optional summary lists. toJson routes any record through a
 * json::Writer into a string, so every expectation is exact JSON text. That fixes the field order,
 * the escaping, and how unset optionals and zero counters are written. roleOrder is checked as a
 * lookup from mailbox role to rank.
 */
#include <gtest/gtest.h>

#include "imap/records.hpp"

namespace postvale::imapclient {
namespace {

// Writes one value through a fresh json::Writer that appends to a local string; it works for any
// type with a writeJson overload.
template <class T>
std::string toJson(const T& value) {
  std::string out;
  json::Writer w(out);
  writeJson(w, value);
  return out;
}

TEST(TimeTest, Rfc3339KeepsOffsetAndTrimsFraction) {
  struct Case {
    const char* name;
    Time time;
    const char* want;
  };
  // West-offset row: 1736820000 is 23400 seconds (six and a half hours) before 1736843400, which
  // is 08:30Z, so the instant is 02:00Z on the 14th; at -05:30 that reads 20:30 on the 13th. A
  // fraction prints with trailing zeros trimmed (120000000 ns gives .12). fromLocal rolls second
  // 60 into the next minute, here across leap-day midnight.
  const Case cases[] = {
      {"zero time", Time{}, "0001-01-01T00:00:00Z"},
      {"utc", Time::fromUnix(1736843400), "2025-01-14T08:30:00Z"},
      {"east offset", Time::fromUnix(1736843400, 0, 3600), "2025-01-14T09:30:00+01:00"},
      {"west offset across midnight", Time::fromUnix(1736820000, 0, -5 * 3600 - 1800),
       "2025-01-13T20:30:00-05:30"},
      {"fraction trimmed", Time::fromUnix(1736843400, 120000000), "2025-01-14T08:30:00.12Z"},
      {"nanoseconds", Time::fromUnix(1736843400, 7), "2025-01-14T08:30:00.000000007Z"},
      {"local wall time", Time::fromLocal(2024, 2, 29, 23, 59, 60, 9 * 3600),
       "2024-03-01T00:00:00+09:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.time.rfc3339(), c.want);
  }
  // The default Time is year 1, not the Unix epoch, so fromUnix(0) is a non-zero instant.
  EXPECT_TRUE(Time{}.isZero());
  EXPECT_FALSE(Time::fromUnix(0).isZero());
}

TEST(TimeTest, ComparesInstantsNotOffsets) {
  Time utc = Time::fromLocal(2025, 1, 14, 8, 30, 0, 0);
  Time berlin = Time::fromLocal(2025, 1, 14, 9, 30, 0, 3600);
  // Comparison uses only the instant: both values are 08:30 UTC although their rfc3339 texts
  // differ by offset, and one extra nanosecond orders later.
  EXPECT_EQ(utc, berlin);
  EXPECT_NE(utc.rfc3339(), berlin.rfc3339());
  EXPECT_LT(Time{}, utc);
  EXPECT_LT(utc, Time::fromUnix(utc.unixSeconds(), 1));
}

MessageSummary sampleSummary() {
  MessageSummary m;
  m.SeqNum = 7;
  m.UID = 4242;
  m.Subject = "Q3 <report> & \"numbers\"";
  m.From = "Anna Berg <anna@example.org>";
  m.Date = Time::fromLocal(2025, 1, 14, 9, 30, 0, 3600);
  m.Seen = true;
  m.Answered = true;
  m.Size = 2048;
  return m;
}

constexpr const char* kSummaryFields =
    R"("SeqNum":7,"UID":4242,"Subject":"Q3 \u003creport\u003e \u0026 \"numbers\"",)"
    R"("From":"Anna Berg \u003canna@example.org\u003e","Date":"2025-01-14T09:30:00+01:00",)"
    R"("Seen":true,"Flagged":false,"Answered":true,"Draft":false,"Size":2048)";

TEST(RecordsJsonTest, Summary) {
  EXPECT_EQ(toJson(sampleSummary()), std::string("{") + kSummaryFields + "}");

  // A summary with no envelope data still writes every key: empty strings and the zero Time, never
  // null or an omitted field.
  MessageSummary noEnvelope;
  noEnvelope.SeqNum = 1;
  noEnvelope.UID = 9;
  noEnvelope.Flagged = true;
  noEnvelope.Draft = true;
  noEnvelope.Size = 10;
  EXPECT_EQ(toJson(noEnvelope),
            R"({"SeqNum":1,"UID":9,"Subject":"","From":"","Date":"0001-01-01T00:00:00Z",)"
            R"("Seen":false,"Flagged":true,"Answered":false,"Draft":true,"Size":10})");
}

TEST(RecordsJsonTest, MessageFullIsFlatAndAttachmentsNullWhenNeverFilled) {
  MessageFull m;
  m.Summary = sampleSummary();
  m.To = "Ben <ben@example.net>";
  m.CC = "";
  m.ReplyTo = "anna@example.org";
  m.MessageID = "<a@example.org>";
  m.InReplyTo = "<b@example.org>";
  m.References = "<0@example.org> <b@example.org>";
  m.TextBody = "line 1\nline 2\u2028";
  m.HTMLBody = "<p>caf\xe9</p>";  // Latin-1 bytes, kept as they stand
  std::string tail =
      R"("To":"Ben \u003cben@example.net\u003e","CC":"","ReplyTo":"anna@example.org",)"
      R"("MessageID":"\u003ca@example.org\u003e","InReplyTo":"\u003cb@example.org\u003e",)"
      R"("References":"\u003c0@example.org\u003e \u003cb@example.org\u003e",)"
      R"("TextBody":"line 1\nline 2\u2028","HTMLBody":"\u003cp\u003ecaf\ufffd\u003c/p\u003e",)";
  // An unset Attachments writes null, and once engaged but empty it writes [].
  EXPECT_EQ(toJson(m), std::string("{") + kSummaryFields + "," + tail + R"("Attachments":null})");

  m.Attachments.emplace();
  EXPECT_EQ(toJson(m), std::string("{") + kSummaryFields + "," + tail + R"("Attachments":[]})");

  m.Attachments->push_back({0, "attachment0.png", "image/png", 68, true});
  // 1 << 20 is 1048576, the Size in the expected text; the UTF-8 filename is written without
  // escapes.
  m.Attachments->push_back({2, "r\xc3\xa9sum\xc3\xa9.pdf", "application/pdf", 1 << 20, false});
  EXPECT_EQ(toJson(m), std::string("{") + kSummaryFields + "," + tail +
                           R"("Attachments":[)"
                           R"({"Index":0,"Filename":"attachment0.png","ContentType":"image/png",)"
                           R"("Size":68,"Inline":true},)"
                           R"({"Index":2,"Filename":"résumé.pdf","ContentType":"application/pdf",)"
                           R"("Size":1048576,"Inline":false}]})");
}

TEST(RecordsJsonTest, MailboxAndQuota) {
  EXPECT_EQ(toJson(MailboxInfo{"Archive/2024", "/", "archive", 3}),
            R"({"Name":"Archive/2024","Delimiter":"/","Role":"archive","Unseen":3})");
  EXPECT_EQ(toJson(MailboxInfo{"Notes", "", "", 0}),
            R"({"Name":"Notes","Delimiter":"","Role":"","Unseen":0})");
  // 4294967295, the largest 32-bit unsigned value, is written in full.
  EXPECT_EQ(toJson(QuotaInfo{"", 1024, 4294967295u}),
            R"({"Root":"","Used":1024,"Max":4294967295})");
}

// Only nonzero counters are written, in the order messages, recent, seq after kind; with every
// counter zero, kind stands alone.
TEST(RecordsJsonTest, UpdateOmitsZeroCounts) {
  struct Case {
    Update update;
    const char* want;
  };
  const Case cases[] = {
      {{"mailbox", 12, 0, 0}, R"({"kind":"mailbox","messages":12})"},
      {{"mailbox", 12, 2, 0}, R"({"kind":"mailbox","messages":12,"recent":2})"},
      {{"mailbox", 0, 0, 0}, R"({"kind":"mailbox"})"},
      {{"expunge", 0, 0, 5}, R"({"kind":"expunge","seq":5})"},
      {{"message", 0, 0, 4294967295u}, R"({"kind":"message","seq":4294967295})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(toJson(c.update), c.want);
  }
}

TEST(RecordsJsonTest, SummaryListIsNullWithoutList) {
  // A disengaged list writes null and an engaged empty one writes [], the same rule as for
  // Attachments.
  std::optional<std::vector<MessageSummary>> rows;
  EXPECT_EQ(toJson(rows), "null");
  rows.emplace();
  EXPECT_EQ(toJson(rows), "[]");
  rows->push_back(sampleSummary());
  rows->push_back(sampleSummary());
  std::string one = std::string("{") + kSummaryFields + "}";
  EXPECT_EQ(toJson(rows), "[" + one + "," + one + "]");
}

// Ranks run from inbox at 0 to the empty role at 6, the highest. A role outside the table, such as
// spam, has no entry at all, so lookups must check contains first.
TEST(RecordsTest, RoleOrder) {
  const std::pair<std::string_view, int> want[] = {
      {"inbox", 0}, {"sent", 1}, {"drafts", 2}, {"archive", 3}, {"junk", 4}, {"trash", 5}, {"", 6},
  };
  ASSERT_EQ(roleOrder().size(), std::size(want));
  for (const auto& [role, rank] : want) {
    SCOPED_TRACE(std::string(role));
    ASSERT_TRUE(roleOrder().contains(role));
    EXPECT_EQ(roleOrder().at(role), rank);
  }
  EXPECT_FALSE(roleOrder().contains("spam"));
}

}  // namespace
}  // namespace postvale::imapclient
