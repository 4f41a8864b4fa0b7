/*
 * Tests how IMAP envelope data becomes display records. formatAddress and formatAddresses render
 * protocol::Address lists, buildSummary maps a protocol::FetchData to a MessageSummary, and
 * buildMessage adds recipient lists, message ids and the text parsed from the fetched body
 * section. addr and sampleFetch build the inputs. Each test then changes one copy of the sample to
 * reach the fallback paths, such as a missing envelope, empty ids or no body.
 */
#include <gtest/gtest.h>

#include "imap/mime/envelope.hpp"

namespace postvale::imapclient::mime {
namespace {

using protocol::Address;

// Builds an address from display name, mailbox and host and always leaves the second member empty;
// a row may pass std::nullopt for a NIL name.
Address addr(protocol::NString name, std::string mailbox, std::string host) {
  return Address{std::move(name), std::nullopt, std::move(mailbox), std::move(host)};
}

// Only the first address is rendered. A missing or empty display name gives bare mailbox@host,
// while a name gives "Name <mailbox@host>" with no quoting even around a comma. Encoded words in
// the name are decoded, and an all-NIL address renders as a lone "@".
TEST(FormatAddressTest, FirstAddressOnly) {
  struct Case {
    const char* name;
    std::vector<Address> list;
    const char* want;
  };
  const Case cases[] = {
      {"empty list", {}, ""},
      {"no display name", {addr(std::nullopt, "anna", "example.org")}, "anna@example.org"},
      {"empty display name", {addr("", "anna", "example.org")}, "anna@example.org"},
      {"display name", {addr("Anna Berg", "anna", "example.org")}, "Anna Berg <anna@example.org>"},
      {"comma left unquoted",
       {addr("Doe, Jane", "jane", "example.org"), addr("Ben", "ben", "example.net")},
       "Doe, Jane <jane@example.org>"},
      {"encoded display name",
       {addr("=?ISO-8859-1?Q?J=FCrgen_M=FCller?=", "juergen", "example.de")},
       "Jürgen Müller <juergen@example.de>"},
      {"NIL parts", {Address{}}, "@"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatAddress(c.list), c.want);
  }
}

// Each address is rendered as formatAddress would render it, and the results are joined with a
// comma and a space; an empty list gives an empty string.
TEST(FormatAddressTest, AllAddressesJoined) {
  EXPECT_EQ(formatAddresses({}), "");
  EXPECT_EQ(formatAddresses({addr(std::nullopt, "ben", "example.net")}), "ben@example.net");
  // Two names with commas: the result cannot be split back at its commas.
  EXPECT_EQ(formatAddresses({addr("Smith, John", "john", "example.net"),
                             addr("Roe, Richard", "richard", "example.net"),
                             addr(std::nullopt, "eva", "example.de")}),
            "Smith, John <john@example.net>, Roe, Richard <richard@example.net>, eva@example.de");
}

// Shared sample: the flags mix letter case and include a keyword, and the date ends in a
// parenthesised comment. from and replyTo hold two addresses each, of which only the first is ever
// shown.
protocol::FetchData sampleFetch() {
  protocol::FetchData f;
  f.seq = 12;
  f.uid = 3400;
  f.size = 5120;
  f.flags = std::vector<std::string>{"\\SEEN", "\\flagged", "$Forwarded"};
  protocol::Envelope e;
  e.date = "Tue, 14 Jan 2025 09:30:00 +0100 (CET)";
  e.subject = "=?KOI8-R?B?8NLJ18XU?= =?KOI8-R?B?IMPJ?=";
  e.from = {addr("Doe, Jane", "jane", "example.org"), addr("X", "x", "example.org")};
  e.to = {addr("Ben", "ben", "example.net"), addr(std::nullopt, "eva", "example.de")};
  e.cc = {addr("=?utf-8?Q?Zo=C3=AB?=", "zoe", "example.com")};
  e.replyTo = {addr(std::nullopt, "list", "example.org"), addr(std::nullopt, "b", "example.org")};
  e.messageId = "<m1@example.org>";
  e.inReplyTo = "<m0@example.org>";
  f.envelope = e;
  return f;
}

// Flag names match regardless of case, so \SEEN and \flagged both count and $Forwarded sets
// nothing. The date comment is ignored and the +0100 offset survives into the RFC 3339 text.
TEST(BuildSummaryTest, FromEnvelopeAndFlags) {
  MessageSummary m = buildSummary(sampleFetch());
  EXPECT_EQ(m.SeqNum, 12u);
  EXPECT_EQ(m.UID, 3400u);
  EXPECT_EQ(m.Subject, "Привет ци");
  EXPECT_EQ(m.From, "Doe, Jane <jane@example.org>");
  EXPECT_EQ(m.Date.rfc3339(), "2025-01-14T09:30:00+01:00");
  EXPECT_TRUE(m.Seen);
  EXPECT_TRUE(m.Flagged);
  EXPECT_FALSE(m.Answered);
  EXPECT_FALSE(m.Draft);
  EXPECT_EQ(m.Size, 5120u);

  protocol::FetchData f = sampleFetch();
  // \Seenx only shares a prefix with \Seen and must not set Seen, while \DRAFT shows case folding
  // for the Draft flag too.
  f.flags = std::vector<std::string>{"\\Answered", "\\DRAFT", "\\Seenx"};
  m = buildSummary(f);
  EXPECT_FALSE(m.Seen);
  EXPECT_FALSE(m.Flagged);
  EXPECT_TRUE(m.Answered);
  EXPECT_TRUE(m.Draft);
}

TEST(BuildSummaryTest, WithoutEnvelope) {
  protocol::FetchData f = sampleFetch();
  // Without an envelope, Subject and From stay empty and Date is the zero time, but seq, uid, size
  // and flags still come from the fetch itself.
  f.envelope.reset();
  MessageSummary m = buildSummary(f);
  EXPECT_EQ(m.Subject, "");
  EXPECT_EQ(m.From, "");
  EXPECT_TRUE(m.Date.isZero());
  EXPECT_EQ(m.SeqNum, 12u);
  EXPECT_EQ(m.UID, 3400u);
  EXPECT_EQ(m.Size, 5120u);
  EXPECT_TRUE(m.Seen);

  // An envelope that is present but all NIL, with an unreadable date, gives the same empty fields
  // and zero Date as no envelope.
  f.envelope = protocol::Envelope{};  // all NIL
  f.envelope->date = "not a date";
  m = buildSummary(f);
  EXPECT_EQ(m.Subject, "");
  EXPECT_EQ(m.From, "");
  EXPECT_TRUE(m.Date.isZero());
}

TEST(BuildMessageTest, EnvelopeFieldsThenBody) {
  protocol::FetchData f = sampleFetch();
  f.bodies.push_back({"", std::nullopt,
                      "Message-ID: <header@example.org>\r\nIn-Reply-To: <h0@example.org>\r\n"
                      "References:  <r1@example.org>\r\n <m0@example.org> \r\n\r\nHello"});
  // To and CC join every address but ReplyTo takes only the first. The envelope's ids win over the
  // fetched header. References is taken from the header, with its folded line and extra blanks
  // collapsed to single spaces.
  MessageFull m = buildMessage(f);
  EXPECT_EQ(m.Summary.Subject, "Привет ци");
  EXPECT_EQ(m.To, "Ben <ben@example.net>, eva@example.de");
  EXPECT_EQ(m.CC, "Zoë <zoe@example.com>");
  EXPECT_EQ(m.ReplyTo, "list@example.org");
  EXPECT_EQ(m.MessageID, "<m1@example.org>");  // the envelope wins over the header
  EXPECT_EQ(m.InReplyTo, "<m0@example.org>");
  EXPECT_EQ(m.References, "<r1@example.org> <m0@example.org>");
  EXPECT_EQ(m.TextBody, "Hello");

  // Without envelope ids the header fills them; without a body nothing does.
  f.envelope->messageId.reset();
  // An empty string counts as missing just like a reset optional, so the header's In-Reply-To
  // replaces it.
  f.envelope->inReplyTo = "";
  m = buildMessage(f);
  EXPECT_EQ(m.MessageID, "<header@example.org>");
  EXPECT_EQ(m.InReplyTo, "<h0@example.org>");

  // With no body section there is no header to fall back on, so MessageID stays empty and
  // Attachments stays unset rather than becoming an empty list.
  f.bodies.clear();
  m = buildMessage(f);
  EXPECT_EQ(m.MessageID, "");
  EXPECT_EQ(m.TextBody, "");
  EXPECT_FALSE(m.Attachments);
}

}  // namespace
}  // namespace postvale::imapclient::mime
