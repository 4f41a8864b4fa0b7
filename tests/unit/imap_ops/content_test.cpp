/*
 * Tests GetMessage and GetAttachment against a scripted server: each script alternates reading one
 * client command with sending canned reply text, then the test checks the exact commands sent and
 * the parsed result. Both calls parse the same two-part MIME message, so one sample covers text
 * decoding and attachment handling. The error table runs both calls against refusals, missing
 * messages, a bad attachment index and a dropped connection, and compares only the final error
 * text.
 */
#include "ops_fixture.hpp"

namespace postvale::imapclient {
namespace {

using namespace postvale::testing;

// Reply to SELECT with three messages and a READ-WRITE code; the $TAG placeholder marks the tagged
// completion line.
const std::string kSelect =
    "* FLAGS (\\Seen)\r\n* 3 EXISTS\r\n* 0 RECENT\r\n$TAG OK [READ-WRITE] Select completed\r\n";

// Builds an IMAP literal: the byte count in braces, CRLF, then the bytes, so "abc" becomes
// "{3}\r\nabc"; size() counts bytes, which is what the literal length must be.
std::string literal(const std::string& bytes) {
  return "{" + std::to_string(bytes.size()) + "}\r\n" + bytes;
}

// multipart/mixed with boundary "b": a quoted-printable ISO-8859-1 text part and a base64
// application/pdf part that carries no file name.
const std::string kMessage =
    "From: Al <al@example.org>\r\n"
    "Subject: parts\r\n"
    "Message-ID: <m1@example.org>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
    "--b\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n\r\ncaf=E9\r\n"
    "--b\r\nContent-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n"
    "JVBERi0=\r\n--b--\r\n";

TEST_F(OpsTest, GetMessageSelectsReadWriteAndWalksTheBody) {
  // The FETCH reply puts the flag in upper case, has a NIL Message-ID in the envelope, and is
  // followed by a second FETCH for the same message carrying only \Seen, which must not clear
  // Flagged.
  start({readCommand(), send(kSelect), readCommand(),
         send("* 2 FETCH (UID 12 FLAGS (\\Seen \\FLAGGED) RFC822.SIZE " +
              std::to_string(kMessage.size()) +
              " ENVELOPE (\"Tue, 5 Mar 2024 09:00:00 +0900\" "
              "\"=?koi8-r?B?8NLJ18XU?=\" ((\"Al\" NIL \"al\" \"example.org\")) NIL NIL "
              "((NIL NIL \"a\" \"x.org\")(\"B, C\" NIL \"b\" \"y.org\")) NIL NIL NIL NIL) "
              "BODY[] " +
              literal(kMessage) +
              ")\r\n"
              "* 2 FETCH (FLAGS (\\Seen))\r\n$TAG OK Fetch completed\r\n")});
  auto r = run(client->GetMessage("Work", 2));
  ASSERT_TRUE(r.ok()) << r.error().text();
  // GetMessage opens the folder with SELECT rather than EXAMINE, and fetches envelope, flags,
  // size, UID and the full body in one command.
  EXPECT_EQ(commands(), (std::vector<std::string>{
                            "A2 SELECT \"Work\"",
                            "A3 FETCH 2 (ENVELOPE FLAGS RFC822.SIZE UID BODY[])",
                        }));
  EXPECT_EQ(r->Summary.SeqNum, 2u);
  EXPECT_EQ(r->Summary.UID, 12u);
  EXPECT_TRUE(r->Summary.Seen);
  EXPECT_TRUE(r->Summary.Flagged);
  // Encoded words in a charset other than UTF-8 and Latin-1 are decoded too.
  EXPECT_EQ(r->Summary.Subject, "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82");
  EXPECT_EQ(r->Summary.Date.rfc3339(), "2024-03-05T09:00:00+09:00");
  // An address without a display name is written bare, and a name containing a comma is written
  // without quotes.
  EXPECT_EQ(r->To, "a@x.org, B, C <b@y.org>");
  EXPECT_EQ(r->MessageID, "<m1@example.org>");  // from the header: the envelope had none
  // The quoted-printable byte =E9 is read as ISO-8859-1 and re-encoded as two UTF-8 bytes.
  EXPECT_EQ(r->TextBody, "caf\xC3\xA9");
  ASSERT_TRUE(r->Attachments.has_value());
  ASSERT_EQ(r->Attachments->size(), 1u);
  // With no file name in the part, the name is built from the attachment's index and its content
  // type.
  EXPECT_EQ((*r->Attachments)[0].Filename, "attachment0.pdf");
  // "JVBERi0=" has 8 base64 characters, which would give 6 bytes, less one for the single '=' pad,
  // so 5 decoded bytes.
  EXPECT_EQ((*r->Attachments)[0].Size, 5);
}

TEST_F(OpsTest, GetAttachmentFetchesOnlyTheBodyAndExtractsByIndex) {
  start({readCommand(), send(kSelect), readCommand(),
         send("* 3 FETCH (BODY[] " + literal(kMessage) + ")\r\n$TAG OK done\r\n")});
  auto r = run(client->GetAttachment("INBOX", 3, 0));
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Only BODY[] is fetched here; INBOX goes out unquoted while "Work" above was quoted.
  EXPECT_EQ(commands(), (std::vector<std::string>{"A2 SELECT INBOX", "A3 FETCH 3 (BODY[])"}));
  EXPECT_EQ(r->Content, "%PDF-");
  EXPECT_EQ(r->Filename, "attachment0.pdf");
  EXPECT_EQ(r->ContentType, "application/pdf");
}

TEST_F(OpsTest, ContentErrors) {
  struct Case {
    const char* name;
    std::vector<ScriptStep> script;
    bool attachment;
    std::string error;
  };
  // The two calls word "not found" differently, and a SELECT refusal reaches GetMessage's caller
  // as the bare server text with no prefix.
  const Case cases[] = {
      {"no such message",
       {readCommand(), send(kSelect), readCommand(), ok()},
       false,
       "message 7 not found"},
      {"no such message (attachment)",
       {readCommand(), send(kSelect), readCommand(), ok()},
       true,
       "message not found"},
      {"select refused, unwrapped",
       {readCommand(), send("$TAG NO Mailbox doesn't exist: INBOX\r\n")},
       false,
       "Mailbox doesn't exist: INBOX"},
      {"fetch refused",
       {readCommand(), send(kSelect), readCommand(), send("$TAG BAD Invalid messageset\r\n")},
       true,
       "Invalid messageset"},
      {"index past the last part",
       {readCommand(), send(kSelect), readCommand(),
        send("* 7 FETCH (BODY[] " + literal(kMessage) + ")\r\n$TAG OK done\r\n")},
       true,
       "attachment index 1 not found"},
      {"connection drops",
       {readCommand(), send(kSelect), readCommand(), closeConnection()},
       false,
       "imap: connection closed during command execution"},
  };
  // start() is called again for each case, so every case gets its own fresh script and command
  // log.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.script);
    std::string error;
    if (c.attachment) {
      // Index 1 asks for a second attachment, but kMessage has only one, which is what the index
      // case relies on.
      auto r = run(client->GetAttachment("INBOX", 7, 1));
      ASSERT_FALSE(r.ok());
      error = r.error().text();
    } else {
      auto r = run(client->GetMessage("INBOX", 7));
      ASSERT_FALSE(r.ok());
      error = r.error().text();
    }
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace postvale::imapclient
