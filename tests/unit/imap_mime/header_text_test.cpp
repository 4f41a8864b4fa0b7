/*
 * Checks header-text decoding and date parsing. decodeHeaderText expands RFC 2047 encoded words
 * into UTF-8, and parseDate reads mail-style dates into a Time whose rfc3339 text keeps the
 * written offset. Each test walks a case array under SCOPED_TRACE. Neither function reports an
 * error: bad words stay as written, and bad dates give the zero Time.
 */
#include <gtest/gtest.h>

#include "imap/mime/date.hpp"
#include "imap/mime/encoded_words.hpp"

namespace postvale::imapclient::mime {
namespace {

using namespace std::string_literals;

// Whitespace between two decoded words is dropped. Whitespace next to plain text, or next to a
// word that was kept literally, survives. Rows that split one character over two words expect the
// raw bytes to be joined before charset conversion. A word with an unknown charset or encoding,
// bad base64, a bad Q escape or unconvertible bytes stays exactly as written, and a '*' language
// suffix on the charset is ignored.
TEST(DecodeHeaderTextTest, EncodedWords) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"no words", "Lunch on Friday?", "Lunch on Friday?"},
      {"utf-8 B", "=?UTF-8?B?R3LDvMOfZQ==?=", "Grüße"},
      {"latin-1 Q with underscore", "=?iso-8859-1?q?Gr=FC=DFe_aus_K=F6ln?=", "Grüße aus Köln"},
      {"text around a word", "Re: =?utf-8?Q?caf=C3=A9?= tomorrow", "Re: café tomorrow"},
      {"adjacent words lose the blank", "=?utf-8?Q?a?= \t =?utf-8?Q?b?=", "ab"},
      {"blank kept before plain text", "=?utf-8?Q?a?= b", "a b"},
      {"KOI8-R", "=?KOI8-R?B?8NLJ18XU?=", "Привет"},
      {"ISO-2022-JP", "=?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?=", "日本語"},
      {"Shift_JIS split across words", "=?Shift_JIS?B?k/o=?= =?Shift_JIS?B?lnuM6g==?=", "日本語"},
      {"utf-8 split across words", "=?UTF-8?Q?=E6=97?= =?UTF-8?Q?=A5?=", "日"},
      {"language suffix", "=?utf-8*en?Q?hello?=", "hello"},
      {"unknown charset kept", "=?x-nope?Q?abc?= def", "=?x-nope?Q?abc?= def"},
      {"bad base64 kept", "=?utf-8?B?R3*=?= x", "=?utf-8?B?R3*=?= x"},
      {"bad Q escape kept", "=?utf-8?Q?a=ZZ?=", "=?utf-8?Q?a=ZZ?="},
      {"unknown encoding kept", "=?utf-8?X?abc?=", "=?utf-8?X?abc?="},
      {"blank kept beside a kept word", "=?utf-8?Q?a?= =?x-nope?Q?b?=", "a =?x-nope?Q?b?="},
      {"not a word", "1 =? 2 ?= 3", "1 =? 2 ?= 3"},
      {"invalid utf-8 removed", "caf\xe9 =?utf-8?B?/w==?=!"s, "caf !"},
      {"unconvertible word kept", "=?Shift_JIS?B?kw==?=", "=?Shift_JIS?B?kw==?="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeHeaderText(c.in), c.want);
  }
}

// Accepted: a missing weekday, no blank after the comma, full day and month names, a one-digit
// hour without seconds, extra blanks, trailing or nested comments, and dashes between date parts.
// Years 25 and 99 become 2025 and 1999, and 105 becomes 2005. US zone names map to fixed offsets.
// GMT, UT, Z, A, -0000 and a missing zone all give UTC.
TEST(ParseDateTest, ReadsTheUsualForms) {
  struct Case {
    const char* in;
    const char* want;  // RFC 3339, offset kept
  };
  const Case cases[] = {
      {"Tue, 14 Jan 2025 09:30:00 +0100", "2025-01-14T09:30:00+01:00"},
      {"14 Jan 2025 09:30:00 +0100", "2025-01-14T09:30:00+01:00"},
      {"Tue,14 Jan 2025 09:30:00 +0100", "2025-01-14T09:30:00+01:00"},
      {"Tuesday, 4 January 2025 9:05 -0330", "2025-01-04T09:05:00-03:30"},
      {"  Tue,  14   Jan  2025  09:30:00   +0000  ", "2025-01-14T09:30:00Z"},
      {"Tue, 14 Jan 2025 09:30:00 -0000", "2025-01-14T09:30:00Z"},
      {"Tue, 14 Jan 2025 09:30:00 +0000 (UTC)", "2025-01-14T09:30:00Z"},
      {"Tue, 14 Jan 2025 09:30:00 +0100 (CET (Berlin))", "2025-01-14T09:30:00+01:00"},
      {"14 Jan 25 09:30 GMT", "2025-01-14T09:30:00Z"},
      {"14 Jan 99 09:30 UT", "1999-01-14T09:30:00Z"},
      {"14 Jan 105 09:30 UT", "2005-01-14T09:30:00Z"},
      {"14 jan 2025 09:30:00 EST", "2025-01-14T09:30:00-05:00"},
      {"14 Jul 2025 09:30:00 EDT", "2025-07-14T09:30:00-04:00"},
      {"14 Jan 2025 09:30:00 CST", "2025-01-14T09:30:00-06:00"},
      {"14 Jan 2025 09:30:00 CDT", "2025-01-14T09:30:00-05:00"},
      {"14 Jan 2025 09:30:00 MST", "2025-01-14T09:30:00-07:00"},
      {"14 Jan 2025 09:30:00 MDT", "2025-01-14T09:30:00-06:00"},
      {"14 Jan 2025 09:30:00 PST", "2025-01-14T09:30:00-08:00"},
      {"14 Jan 2025 09:30:00 PDT", "2025-01-14T09:30:00-07:00"},
      {"14 Jan 2025 09:30:00 Z", "2025-01-14T09:30:00Z"},
      {"14 Jan 2025 09:30:00 A", "2025-01-14T09:30:00Z"},
      {"14 Jan 2025 09:30:00", "2025-01-14T09:30:00Z"},
      {"14-Jan-2025 09:30:00 +0900", "2025-01-14T09:30:00+09:00"},
      {"29 Feb 2024 23:59:59 +1400", "2024-02-29T23:59:59+14:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parseDate(c.in).rfc3339(), c.want);
  }
  // Equality compares instants, so 09:30 at +0100 equals 08:30 built with a zero offset.
  EXPECT_EQ(parseDate("Tue, 14 Jan 2025 09:30:00 +0100"),
            Time::fromLocal(2025, 1, 14, 8, 30, 0, 0));
}

// Each row breaks one rule: unknown month, day 32, Feb 29 in 2025, hour 24, minute 60, a two-digit
// offset, offset minutes of 75, zone letter J, an unlisted zone name, trailing words, no time, or
// the ISO 8601 form.
TEST(ParseDateTest, UnreadableGivesZeroTime) {
  const char* cases[] = {
      "",
      "yesterday",
      "Tue, 14 Foo 2025 09:30:00 +0100",
      "Tue, 32 Jan 2025 09:30:00 +0100",
      "29 Feb 2025 09:30:00 +0100",
      "14 Jan 2025 24:00:00 +0100",
      "14 Jan 2025 09:60:00 +0100",
      "14 Jan 2025 09:30:00 +01",
      "14 Jan 2025 09:30:00 +0175",
      "14 Jan 2025 09:30:00 J",
      "14 Jan 2025 09:30:00 CEST",
      "14 Jan 2025 09:30:00 +0100 trailing",
      "14 Jan 2025",
      "2025-01-14T09:30:00Z",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_TRUE(parseDate(c).isZero());
  }
}

}  // namespace
}  // namespace postvale::imapclient::mime
