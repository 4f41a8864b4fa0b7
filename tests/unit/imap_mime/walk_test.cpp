/*
 * Exercises the MIME walker. parseMIME fills the body and attachment fields of a MessageFull from
 * a raw message, extractAttachment returns one listed attachment by its Index, and
 * contentTypeFilename supplies fallback names. Fixtures are read from the
 * POSTVALE_MESSAGE_FIXTURES directory, and fixtureCases records what each should yield, so the
 * listing and download tests share one table. Small messages built with mixed reach the remaining
 * rules. Damaged fixture copies check that listing and extraction stay in step, and a threaded
 * test repeats the walks concurrently.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "imap/mime/charset.hpp"
#include "imap/mime/walk.hpp"

namespace postvale::imapclient::mime {
namespace {

using namespace std::string_literals;

// Reads a fixture as raw bytes. EXPECT is used rather than ASSERT because gtest's fatal assertions
// need a void function, so a missing file shows as one failure plus an empty string.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(POSTVALE_MESSAGE_FIXTURES) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Inserts a CR before every LF; a CR already present is left alone, so an existing CRLF pair would
// become CR CR LF.
std::string toCRLF(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Parses into a default MessageFull, so MessageID and InReplyTo start empty and the message header
// may fill them.
MessageFull parse(std::string_view raw) {
  MessageFull m;
  parseMIME(raw, m);
  return m;
}

// Minimal PDF body expected from the PDF attachments; its byte length is the listed Size.
const std::string kPdf =
    "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
    "2 0 obj << /Type /Pages /Kids [] /Count 0 >> endobj\n"
    "trailer << /Root 1 0 R >>\n%%EOF\n";

// An empty expectation requires Attachments to be unset, not an engaged empty vector. Otherwise
// entries are compared in order on every field.
void expectAttachments(const MessageFull& m, const std::vector<Attachment>& want) {
  if (want.empty()) {
    EXPECT_FALSE(m.Attachments.has_value());
    return;
  }
  ASSERT_TRUE(m.Attachments.has_value());
  ASSERT_EQ(m.Attachments->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const Attachment& got = (*m.Attachments)[i];
    SCOPED_TRACE(want[i].Filename);
    EXPECT_EQ(got.Index, want[i].Index);
    EXPECT_EQ(got.Filename, want[i].Filename);
    EXPECT_EQ(got.ContentType, want[i].ContentType);
    EXPECT_EQ(got.Size, want[i].Size);
    EXPECT_EQ(got.Inline, want[i].Inline);
  }
}

// One fixture file with its expected text body, HTML body and attachments; an empty list means
// Attachments must stay unset.
struct FixtureCase {
  const char* file;
  std::string text;
  std::string html;
  std::vector<Attachment> attachments;
};

const std::vector<FixtureCase>& fixtureCases() {
  // Built once as a function-local static and shared by the listing, download, damage and thread
  // tests; sizes are decoded byte counts. only_image.eml expects its own raw bytes as text because
  // it has no text or HTML body. broken_qp.eml lists only index 1, while its unlisted part 0 can
  // still be downloaded.
  static const std::vector<FixtureCase> cases = {
      {"alternative.eml",
       "Hi Ben,\n\nshall we have lunch on Friday at noon?\n\nAnna",
       "<html><body><p>Hi Ben,</p><p>shall we have lunch on <b>Friday</b> at noon?</p>"
       "<p>Anna</p></body></html>",
       {}},
      {"latin1_qp.eml",
       "Liebe Grüße aus Köln,\ndie Straßenbahn fährt wieder. Ein sehr langer Satz, der weich "
       "umbrochen wird.\nJürgen\n",
       "",
       {}},
      {"unknown_charset.eml", "Tonight: caf au lait and crme brle.\n", "", {}},
      {"inline_image_pdf.eml",
       "Here is the scan, and the logo inline.",
       "",
       {{0, "attachment0.png", "image/png", 69, true},
        {1, "attachment1.pdf", "application/pdf", std::int64_t(kPdf.size()), false}}},
      {"calendar.eml",
       "You are invited to the project review on Monday.",
       "",
       {{0, "attachment0.ics", "text/calendar", 215, true}}},
      {"text_attachment.eml",
       "The notes are attached.",
       "",
       {{0, "notes.txt", "text/plain", 49, false}}},
      {"no_mime.eml", "This message has no MIME header at all.\nJust text.\n", "", {}},
      {"only_image.eml",
       fixture("only_image.eml"),
       "",
       {{0, "holiday.jpg", "image/jpeg", 91, false}}},
      {"broken_qp.eml",
       "See the two files.",
       "",
       {{1, "report.pdf", "application/pdf", std::int64_t(kPdf.size()), false}}},
      {"comma_names.eml", "The photo will follow.\n", "", {}},
      {"koi8r_subject.eml", "Добрый день!\n", "", {}},
      {"iso2022jp_subject.eml", "来週の会議は月曜日です。\n", "", {}},
      {"shift_jis_body.eml", "日本語のテキストです。\n", "", {}},
      {"big5_body.eml", "繁體中文的內容。\n", "", {}},
      {"hz_body.eml", "简体中文的内容。\n", "", {}},
      {"utf16_body.eml", "Grüße – UTF-16 text\n", "", {}},
      {"forwarded.eml",
       "See the forwarded message below.",
       "<p>See the forwarded message below.</p>",
       {{0, "attachment0.bin", "message/rfc822", 245, false}}},
  };
  return cases;
}

// Each fixture is parsed into a fresh MessageFull and checked on text, HTML and the full
// attachment list.
TEST(ParseMIMETest, Fixtures) {
  for (const FixtureCase& c : fixtureCases()) {
    SCOPED_TRACE(c.file);
    MessageFull m = parse(fixture(c.file));
    EXPECT_EQ(m.TextBody, c.text);
    EXPECT_EQ(m.HTMLBody, c.html);
    expectAttachments(m, c.attachments);
  }
}

// In CRLF copies the text body must equal the LF result converted to CRLF, and attachments must
// keep their Index and Filename; sizes are not compared here.
TEST(ParseMIMETest, CRLFMessagesGiveTheSameParts) {
  for (const char* file : {"inline_image_pdf.eml", "broken_qp.eml", "forwarded.eml"}) {
    SCOPED_TRACE(file);
    MessageFull lf = parse(fixture(file));
    MessageFull crlf = parse(toCRLF(fixture(file)));
    EXPECT_EQ(crlf.TextBody, toCRLF(lf.TextBody));
    ASSERT_TRUE(crlf.Attachments);
    ASSERT_EQ(crlf.Attachments->size(), lf.Attachments->size());
    for (std::size_t i = 0; i < lf.Attachments->size(); ++i) {
      EXPECT_EQ((*crlf.Attachments)[i].Index, (*lf.Attachments)[i].Index);
      EXPECT_EQ((*crlf.Attachments)[i].Filename, (*lf.Attachments)[i].Filename);
    }
  }
}

// The header's Message-ID, In-Reply-To and References fill the empty fields of a fresh
// MessageFull.
TEST(ParseMIMETest, HeaderIdsFillOnlyWhatTheEnvelopeLeftEmpty) {
  std::string raw = fixture("inline_image_pdf.eml");
  MessageFull m = parse(raw);
  EXPECT_EQ(m.MessageID, "<scan-1@example.org>");
  EXPECT_EQ(m.InReplyTo, "<invoice-req@example.net>");
  EXPECT_EQ(m.References, "<thread-0@example.net> <invoice-req@example.net>");

  // A blank before the colon and a value that starts on a folded continuation line are both
  // accepted, and the folding whitespace is trimmed from the result.
  MessageFull spaced =
      parse("Message-Id : <spaced@example.org>\r\nReferences:\r\n\t<a@x>\r\n\r\nhi");
  EXPECT_EQ(spaced.MessageID, "<spaced@example.org>");
  EXPECT_EQ(spaced.References, "<a@x>");
  EXPECT_EQ(spaced.TextBody, "hi");

  // Fields already set, as buildMessage sets them from the envelope, are left alone, but
  // References, still empty, is filled from the header.
  MessageFull fromEnvelope;
  fromEnvelope.MessageID = "<envelope@example.org>";
  fromEnvelope.InReplyTo = "<envelope-parent@example.org>";
  parseMIME(raw, fromEnvelope);
  EXPECT_EQ(fromEnvelope.MessageID, "<envelope@example.org>");
  EXPECT_EQ(fromEnvelope.InReplyTo, "<envelope-parent@example.org>");
  EXPECT_EQ(fromEnvelope.References, "<thread-0@example.net> <invoice-req@example.net>");
}

// Small messages for the rules the fixtures do not reach.
std::string mixed(const std::string& parts) {
  // Wraps the parts in a multipart/mixed message with boundary b and appends the closing
  // delimiter. Each part string must start with its own --b line and end with CRLF.
  return "From: a@example.org\r\nSubject: t\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n" +
         parts + "--b--\r\n";
}

TEST(ParseMIMETest, WalkRules) {
  // Sentinel: a row that expects kRaw expects the whole raw message of that row as its text body.
  const std::string kRaw = "(the raw message)";
  struct Case {
    const char* name;
    std::string raw;
    std::string text;
    std::string html;
    std::vector<Attachment> attachments;
  };
  // Small base64 PNG part reused by several rows. Its eight base64 characters decode to 6 bytes,
  // the Size those rows expect.
  const std::string png =
      "--b\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: BASE64\r\n"
      "\r\niVBORw0K\r\n";
  // An unknown transfer encoding ends the walk, so the PNG after it is never listed. An unparsable
  // type is lowercased and kept as the media type. Inline parts take a name only from the
  // Content-Type name parameter. Attachments use filename, then name (decoded per RFC 2231 or
  // 2047), then contentTypeFilename. Only the first non-empty text and HTML parts become bodies,
  // never an undecodable part or an attachment, and a part that fails base64 is dropped but keeps
  // its Index.
  const Case cases[] = {
      {"part with an unknown transfer encoding ends the walk",
       mixed("--b\r\n\r\nbody\r\n" + png +
             "--b\r\nContent-Type: application/zip\r\nContent-Transfer-Encoding: x-uuencode\r\n"
             "\r\nbegin 644 a.zip\r\n" +
             png),
       "body",
       "",
       {{0, "attachment0.png", "image/png", 6, false}}},
      {"unparsable content type is the media type",
       mixed("--b\r\nContent-Type: Text\r\n\r\nplain?\r\n--b\r\n\r\nbody\r\n"),
       "body",
       "",
       {{0, "attachment0.bin", "text", 6, false}}},
      {"inline part is named by its type only",
       mixed("--b\r\nContent-Type: image/png\r\nContent-Disposition: inline; filename=a.png\r\n"
             "\r\nx\r\n--b\r\nContent-Type: image/gif; name=\"b.gif\"\r\n"
             "Content-Disposition: INLINE; filename=c.gif\r\n\r\ny\r\n"),
       kRaw,
       "",
       {{0, "attachment0.png", "image/png", 1, true}, {1, "b.gif", "image/gif", 1, true}}},
      {"attachment names: disposition, then type, RFC 2231 and 2047",
       mixed("--b\r\nContent-Type: application/pdf; name=\"type.pdf\"\r\n"
             "Content-Disposition: attachment; filename=\"disp.pdf\"\r\n\r\nx\r\n"
             "--b\r\nContent-Type: application/pdf; name=\"type.pdf\"\r\n"
             "Content-Disposition: attachment\r\n\r\nx\r\n"
             "--b\r\nContent-Type: application/pdf\r\n"
             "Content-Disposition: attachment; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf\r\n\r\nx\r\n"
             "--b\r\nContent-Type: Application/PDF; name=\"=?UTF-8?Q?caf=C3=A9.pdf?=\"\r\n\r\nx\r\n"
             "--b\r\nContent-Type: application/msword\r\n\r\nx\r\n"),
       kRaw,
       "",
       {{0, "disp.pdf", "application/pdf", 1, false},
        {1, "type.pdf", "application/pdf", 1, false},
        {2, "résumé.pdf", "application/pdf", 1, false},
        {3, "café.pdf", "application/pdf", 1, false},
        {4, "attachment4.doc", "application/msword", 1, false}}},
      {"first non-empty text and html win, the rest vanish",
       mixed("--b\r\nContent-Type: text/plain\r\n\r\n\r\n"
             "--b\r\nContent-Type: text/plain; charset=ISO-8859-1\r\n\r\nfirst \xe9\r\n"
             "--b\r\nContent-Type: text/html\r\n\r\n<b>one \xe9</b>\r\n"
             "--b\r\nContent-Type: text/plain\r\n\r\nsecond\r\n"
             "--b\r\nContent-Type: text/html\r\n\r\n<b>two</b>\r\n"),
       "first é",
       "<b>one \xe9</b>",
       {}},
      {"unreadable text part leaves the body to the next",
       mixed("--b\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n"
             "\r\nbroken =G1\r\n--b\r\nContent-Type: text/plain\r\n\r\nreadable\r\n"),
       "readable",
       "",
       {}},
      {"only html: no text fallback",
       "Content-Type: text/html; charset=utf-8\r\n\r\n<p>hi</p>",
       "",
       "<p>hi</p>",
       {}},
      {"html attachment is not the body",
       mixed("--b\r\nContent-Type: text/html\r\nContent-Disposition: attachment\r\n\r\n<p>x</p>\r\n"
             "--b\r\nContent-Type: text/plain\r\nContent-Disposition: inline\r\n\r\nbody\r\n"),
       "body",
       "",
       {{0, "attachment0.bin", "text/html", 8, false}}},
      {"broken base64 keeps its number",
       mixed("--b\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n\r\n"
             "iVBO*w0K\r\n" +
             png),
       kRaw,
       "",
       {{1, "attachment1.png", "image/png", 6, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageFull m = parse(c.raw);
    // Without a text or html body the whole message becomes the text.
    EXPECT_EQ(m.TextBody, c.text == kRaw ? c.raw : c.text);
    EXPECT_EQ(m.HTMLBody, c.html);
    expectAttachments(m, c.attachments);
  }
}

// A non-header line, a leading continuation line, an unknown top-level transfer encoding, a
// missing blank line or empty input leaves the message unwalked. TextBody then gets the raw bytes
// minus invalid UTF-8, and no HTML or attachments are set.
TEST(ParseMIMETest, UnopenableMessagesBecomeTheirOwnText) {
  struct Case {
    const char* name;
    std::string raw;
    std::string text;
  };
  const Case cases[] = {
      {"line that is not a header field", "Subject: x\r\nthis is not a header\r\n\r\nbody",
       "Subject: x\r\nthis is not a header\r\n\r\nbody"},
      {"continuation first", " folded\r\nSubject: x\r\n\r\nbody",
       " folded\r\nSubject: x\r\n\r\nbody"},
      {"unknown top-level transfer encoding",
       "Subject: x\r\nContent-Transfer-Encoding: x-gzip\r\n\r\nbody\xff",
       "Subject: x\r\nContent-Transfer-Encoding: x-gzip\r\n\r\nbody"},
      {"header only", "Subject: x\r\nFrom: a@example.org\r\n",
       "Subject: x\r\nFrom: a@example.org\r\n"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageFull m = parse(c.raw);
    EXPECT_EQ(m.TextBody, c.text);
    EXPECT_EQ(m.HTMLBody, "");
    EXPECT_FALSE(m.Attachments);
  }
}

TEST(ExtractAttachmentTest, ReturnsThePartListedUnderTheIndex) {
  // The expected content of the forwarded attachment runs from the first "Date: Mon" up to, but
  // not including, the line break before the outer closing boundary.
  std::string inner = fixture("forwarded.eml");
  inner = inner.substr(inner.find("Date: Mon"));
  inner = inner.substr(0, inner.find("\n--fwd-outer--"));
  struct Case {
    const char* file;
    std::int64_t index;
    std::string content;
    const char* filename;
    const char* type;
  };
  const Case cases[] = {
      {"inline_image_pdf.eml", 1, kPdf, "attachment1.pdf", "application/pdf"},
      {"text_attachment.eml", 0, "1. Budget approved.\n2. Next meeting in two weeks.", "notes.txt",
       "text/plain"},
      // The broken part keeps number 0; a download gives what could be read.
      {"broken_qp.eml", 0, "This line is fine.\nThis one has a broken escape ", "damaged.txt",
       "text/plain"},
      {"broken_qp.eml", 1, kPdf, "report.pdf", "application/pdf"},
      {"forwarded.eml", 0, inner, "attachment0.bin", "message/rfc822"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " #" + std::to_string(c.index));
    Result<ExtractedAttachment> got = extractAttachment(fixture(c.file), c.index);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->Content, c.content);
    EXPECT_EQ(got->Filename, c.filename);
    EXPECT_EQ(got->ContentType, c.type);
  }

  // The PNG attachment starts with the eight-byte PNG signature and has the 69 bytes listed for
  // it.
  Result<ExtractedAttachment> png = extractAttachment(fixture("inline_image_pdf.eml"), 0);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->Content.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(png->Content.size(), 69u);

  // From the CRLF copy the enclosed message comes back with CRLF line breaks, the same bytes as
  // toCRLF of the LF excerpt.
  Result<ExtractedAttachment> crlf = extractAttachment(toCRLF(fixture("forwarded.eml")), 0);
  ASSERT_TRUE(crlf);
  EXPECT_EQ(crlf->Content, toCRLF(inner));

  // An enclosed message with parts of its own comes back byte for byte.
  std::string nested = toCRLF(fixture("inline_image_pdf.eml"));
  // The last two bytes of the CRLF copy are cut, and the wrapper appends CRLF before --b--.
  // Because RFC 2046 assigns the CRLF before a boundary line to the delimiter, the download must
  // equal nested exactly.
  nested.resize(nested.size() - 2);
  Result<ExtractedAttachment> whole =
      extractAttachment(mixed("--b\r\nContent-Type: message/rfc822\r\n\r\n" + nested + "\r\n"), 0);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->Content, nested);
}

// Every listed attachment must download under its Index with the same Filename and ContentType and
// a Content length equal to the listed Size.
TEST(ExtractAttachmentTest, EveryListedAttachmentCanBeDownloaded) {
  for (const FixtureCase& c : fixtureCases()) {
    SCOPED_TRACE(c.file);
    std::string raw = fixture(c.file);
    for (const Attachment& a : c.attachments) {
      Result<ExtractedAttachment> got = extractAttachment(raw, a.Index);
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(std::int64_t(got->Content.size()), a.Size);
      EXPECT_EQ(got->Filename, a.Filename);
      EXPECT_EQ(got->ContentType, a.ContentType);
    }
  }
}

// Damaged messages (cut short, bytes overwritten) must still agree: every
// part the reader lists downloads under its number with the same name, type
// and size, and the text body stays valid UTF-8.
TEST(ExtractAttachmentTest, ListingAndDownloadAgreeOnDamagedMessages) {
  // Totals the attachments listed across all damaged copies, so the final check can see that the
  // damage did not remove them all.
  int listed = 0;
  for (const FixtureCase& c : fixtureCases()) {
    const std::string whole = fixture(c.file);
    // Forty variants per fixture: even steps truncate and odd steps overwrite one byte, both at
    // size * step / 40.
    for (std::size_t step = 0; step < 40; ++step) {
      std::string raw = whole;
      if (step % 2 == 0) {
        // Keeps step/40 of the length; for example, a 1000-byte fixture at step 10 keeps 250
        // bytes, and step 0 leaves an empty message.
        raw.resize(whole.size() * step / 40);
      } else {
        // For a non-empty fixture the position stays below the size because step is under 40. The
        // new byte is chosen by step / 2 % 4: step 1 writes '=', step 3 '-', step 5 a line break,
        // step 7 0xFF, and step 9 starts the cycle again.
        raw[whole.size() * step / 40] = "=-\n\xff"[step / 2 % 4];
      }
      SCOPED_TRACE(std::string(c.file) + " damage " + std::to_string(step));
      MessageFull m = parse(raw);
      // safeString leaves valid UTF-8 unchanged, so equality shows the damaged text body holds no
      // invalid sequences.
      EXPECT_EQ(safeString(m.TextBody), m.TextBody);
      if (!m.Attachments) continue;
      for (const Attachment& a : *m.Attachments) {
        ++listed;
        Result<ExtractedAttachment> got = extractAttachment(raw, a.Index);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got->Filename, a.Filename);
        EXPECT_EQ(got->ContentType, a.ContentType);
        EXPECT_EQ(std::int64_t(got->Content.size()), a.Size);
      }
    }
  }
  EXPECT_GT(listed, 100);  // the damage left most attachments in place
}

// Indexes past the list, negative indexes, a message without attachments, and a part after an
// unknown transfer encoding all report not found. A bad header line or top-level encoding, which
// parseMIME turns into plain text, makes extractAttachment fail with a parse error naming the line
// or encoding.
TEST(ExtractAttachmentTest, Errors) {
  struct Case {
    std::string raw;
    std::int64_t index;
    const char* want;
  };
  const Case cases[] = {
      {fixture("inline_image_pdf.eml"), 2, "attachment index 2 not found"},
      {fixture("inline_image_pdf.eml"), -1, "attachment index -1 not found"},
      {fixture("alternative.eml"), 0, "attachment index 0 not found"},
      {mixed("--b\r\n\r\nbody\r\n--b\r\nContent-Transfer-Encoding: x-foo\r\n"
             "Content-Type: image/png\r\n\r\nx\r\n"),
       0, "attachment index 0 not found"},
      {"Subject: x\r\nnot a header\r\n\r\n", 0, "parse: malformed header line: not a header"},
      {"Subject: x\r\nContent-Transfer-Encoding: X-UUEncode\r\n\r\n", 0,
       "parse: unhandled transfer encoding \"X-UUEncode\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Result<ExtractedAttachment> got = extractAttachment(c.raw, c.index);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
  }
}

// Only the exact lower-case types listed get their own extension. Anything else, including
// IMAGE/PNG and the empty type, falls back to .bin, and the index is written in decimal after
// "attachment".
TEST(ContentTypeFilenameTest, KnownTypesAndFallback) {
  struct Case {
    const char* type;
    std::int64_t index;
    const char* want;
  };
  const Case cases[] = {
      {"application/pdf", 0, "attachment0.pdf"},
      {"image/jpeg", 1, "attachment1.jpg"},
      {"image/png", 2, "attachment2.png"},
      {"image/gif", 3, "attachment3.gif"},
      {"image/webp", 4, "attachment4.webp"},
      {"application/zip", 5, "attachment5.zip"},
      {"application/msword", 6, "attachment6.doc"},
      {"text/calendar", 7, "attachment7.ics"},
      {"application/ics", 8, "attachment8.ics"},
      {"application/octet-stream", 9, "attachment9.bin"},
      {"IMAGE/PNG", 10, "attachment10.bin"},
      {"", 11, "attachment11.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(contentTypeFilename(c.type, c.index), c.want);
  }
}

// Expected results come from one single-threaded parse per fixture. Four threads then parse every
// fixture twenty times and compare text, HTML and attachment count, so any state parseMIME shares
// across calls must not change its output.
TEST(ParseMIMETest, ConcurrentWalksAgree) {
  std::vector<std::string> raws;
  std::vector<std::string> want;
  for (const FixtureCase& c : fixtureCases()) {
    raws.push_back(fixture(c.file));
    MessageFull m = parse(raws.back());
    want.push_back(m.TextBody + m.HTMLBody +
                   std::to_string(m.Attachments ? m.Attachments->size() : 0));
  }
  // One counter per thread; each is written only by its own thread and read after join, so no
  // locking is needed.
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Shared inputs are captured by reference and t by value, so each thread updates only its own
    // counter slot.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (std::size_t i = 0; i < raws.size(); ++i) {
          MessageFull m = parse(raws[i]);
          std::string got =
              m.TextBody + m.HTMLBody + std::to_string(m.Attachments ? m.Attachments->size() : 0);
          if (got != want[i]) ++mismatches[t];
        }
      }
    });
  }
  // Joining before the checks makes every thread's counter final and visible to this thread.
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace postvale::imapclient::mime
