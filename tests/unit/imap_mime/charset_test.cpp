/*
 * Checks the MIME text-decoding helpers with table-driven cases. decodeCharset and convertCharset
 * turn legacy charset bytes into UTF-8, safeString drops malformed UTF-8, and the quoted-printable
 * and base64 decoders return partial output together with an ok flag. Each loop runs under
 * SCOPED_TRACE, so a failing row names its charset or case label. The tables fix the fallback
 * rules: decodeCharset hands back the original bytes on failure, while convertCharset signals
 * failure through a value that tests false.
 */
#include <gtest/gtest.h>

#include "imap/mime/charset.hpp"
#include "imap/mime/transfer_encoding.hpp"

namespace postvale::imapclient::mime {
namespace {

using namespace std::string_literals;

// Names match after surrounding blanks are trimmed and regardless of case, and aliases such as
// latin1 and the cs-prefixed registered names resolve as well. A leading FF FE byte order mark
// selects little-endian UTF-16.
TEST(DecodeCharsetTest, ConvertsEveryRequiredFamily) {
  struct Case {
    const char* charset;
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {"ISO-8859-1", "\x47\x72\xfc\xdf\x65"s, "Grüße"},
      {"  iso-8859-1 ", "\x47\x72\xfc\xdf\x65"s, "Grüße"},
      {"latin1", "\x47\x72\xfc\xdf\x65"s, "Grüße"},
      {"ISO-8859-15", "\xa4\x75\x72\x6f"s, "€uro"},
      {"windows-1252", "\x80\x20\x63\x61\x66\xe9"s, "€ café"},
      {"KOI8-R", "\xf0\xd2\xc9\xd7\xc5\xd4"s, "Привет"},
      {"IBM437", "\x47\x72\x81\xe1\x65"s, "Grüße"},
      {"macintosh", "\x47\x72\x9f\xa7\x65"s, "Grüße"},
      {"windows-874", "\xc0\xd2\xc9\xd2\xe4\xb7\xc2"s, "ภาษาไทย"},
      {"Shift_JIS", "\x93\xfa\x96\x7b\x8c\xea"s, "日本語"},
      {"EUC-JP", "\xc6\xfc\xcb\xdc\xb8\xec"s, "日本語"},
      {"ISO-2022-JP", "\x1b\x24\x42\x46\x7c\x4b\x5c\x38\x6c\x1b\x28\x42"s, "日本語"},
      {"EUC-KR", "\xc7\xd1\xb1\xb9\xbe\xee"s, "한국어"},
      {"GBK", "\xbc\xf2\xcc\xe5\xd6\xd0\xce\xc4"s, "简体中文"},
      {"GB18030", "\xbc\xf2\xcc\xe5\xd6\xd0\xce\xc4"s, "简体中文"},
      {"HZ-GB-2312", "\x7e\x7b\x3c\x72\x4c\x65\x7e\x7d"s, "简体"},
      {"Big5", "\xc1\x63\xc5\xe9"s, "繁體"},
      {"UTF-16", "\xff\xfe\x47\x00\x72\x00\xfc\x00\xdf\x00\x65\x00"s, "Grüße"},
      {"utf-16", "\x00\x47\x00\x72\x00\xfc"s, "Grü"},  // no BOM: big-endian
      {"UTF-16LE", "\x47\x00\x72\x00\xfc\x00\xdf\x00\x65\x00"s, "Grüße"},
      // Registered aliases that ICU does not tag as IANA names.
      {"csHZGB2312", "\x7e\x7b\x3c\x72\x4c\x65\x7e\x7d"s, "简体"},
      {"cswindows1252", "\x80\x20\x63\x61\x66\xe9"s, "€ café"},
      {"csUTF16LE", "\x47\x00\x72\x00"s, "Gr"},
      {"csGBK", "\xbc\xf2\xcc\xe5"s, "简体"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.charset);
    // Both entry points are checked on every row, so a successful convertCharset must produce
    // exactly the UTF-8 that decodeCharset returns.
    EXPECT_EQ(decodeCharset(c.bytes, c.charset), c.want);
    EXPECT_EQ(convertCharset(c.bytes, c.charset), c.want);
  }
}

// An empty, unknown or non-IANA name gives the input bytes back unchanged. So do bytes that will
// not convert cleanly: a lone Shift_JIS lead byte, an odd UTF-16 length, an unpaired surrogate, or
// a high byte under an ASCII name. UTF-8 and US-ASCII names also return the bytes untouched, with
// no validation.
TEST(DecodeCharsetTest, GivesBytesBackWhenItCannotConvert) {
  struct Case {
    const char* name;
    const char* charset;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty name", "", "caf\xe9"s},
      {"utf-8 is not checked", "UTF-8", "caf\xe9"s},
      {"utf8 spelling", "utf8", "caf\xe9"s},
      {"ascii is not checked", "US-ASCII", "caf\xe9"s},
      {"unknown name", "x-no-such-charset", "caf\xe9"s},
      {"not an IANA name", "ibm-5348_P100-1997", "caf\xe9"s},
      {"invalid Shift_JIS", "Shift_JIS", "\x93"s},
      {"truncated UTF-16", "UTF-16LE", "\x47\x00\x72"s},
      {"unpaired surrogate", "UTF-16LE", "\x00\xd8\x41\x00"s},
      {"bytes outside ASCII", "ANSI_X3.4-1968", "caf\xe9"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeCharset(c.bytes, c.charset), c.bytes);
  }
  // Unlike decodeCharset, convertCharset reports failure instead of echoing its input, so a caller
  // can tell an unknown charset or an invalid sequence apart from a real conversion.
  EXPECT_FALSE(convertCharset("x", "x-no-such-charset"));
  EXPECT_FALSE(convertCharset("\x93"s, "Shift_JIS"));
  // Under a UTF-8 name the bytes pass through as a success even though they are not valid UTF-8.
  EXPECT_EQ(convertCharset("caf\xe9"s, "utf-8"), "caf\xe9"s);
}

// Invalid bytes are dropped, not replaced. A lead byte with no continuation loses only itself, so
// the '(' after it survives. Overlong forms and encoded surrogates vanish whole, and an embedded
// NUL is kept because it is valid UTF-8.
TEST(SafeStringTest, RemovesInvalidRuns) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"Grüße 日本 😀", "Grüße 日本 😀"},
      {"caf\xe9 au lait"s, "caf au lait"},
      {"\xff\xfe\xfdok\xc3"s, "ok"},
      {"a\xc3\x28z"s, "a(z"},                   // lead byte without continuation
      {"over\xc0\xaflong"s, "overlong"},        // overlong "/"
      {"sur\xed\xa0\x80rogate"s, "surrogate"},  // encoded UTF-16 surrogate
      {"nul\0inside"s, "nul\0inside"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(safeString(c.in), c.want);
  }
}

TEST(TransferEncodingTest, DecodesAndReportsBrokenInput) {
  struct Case {
    const char* name;
    // A plain function pointer lets one table mix quoted-printable and base64 rows, since both
    // decoders take a string_view and return Decoded.
    Decoded (*decode)(std::string_view);
    std::string in;
    std::string want;
    bool ok;
  };
  const auto qp = &decodeQuotedPrintable;
  const auto b64 = &decodeBase64;
  // In quoted-printable, '=' before a line break (CRLF or LF, even after trailing blanks) is a
  // soft break, and trailing blanks before a line end or the input end are dropped. A broken
  // escape stops output just before its '=' and clears ok. Base64 skips whitespace and accepts
  // missing padding; a complete four-character group yields three bytes, so "SGVsb" gives three
  // bytes with ok false.
  const Case cases[] = {
      {"qp escapes either case", qp, "Gr=FC=df", "Gr\xfc\xdf"s, true},
      {"qp soft break", qp, "long=\r\nline\r\n", "longline\r\n", true},
      {"qp soft break with LF", qp, "long=\nline", "longline", true},
      {"qp trailing space dropped", qp, "text   \r\nnext \t", "text\r\nnext", true},
      {"qp soft break after space", qp, "a =  \nb", "a b", true},
      {"qp equals at the end", qp, "end=", "end", true},
      {"qp broken escape", qp, "ok\nbad =ZZ here", "ok\nbad ", false},
      {"qp half escape at line end", qp, "x=4\n", "x", false},
      {"b64 padded", b64, "SGVsbG8=", "Hello", true},
      {"b64 lines and blanks", b64, "SGVs\r\nbG8g\n d29y bGQ=\n", "Hello world", true},
      {"b64 missing padding", b64, "SGVsbG8", "Hello", true},
      {"b64 binary", b64, "AP8=", "\x00\xff"s, true},
      {"b64 bad character", b64, "SGV*bG8=", "", false},
      {"b64 data after padding", b64, "SGVsbG8=QQ==", "Hel", false},
      {"b64 lone trailing character", b64, "SGVsb", "Hel", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Bytes and ok are both checked, so a change that keeps the output but flips the flag, or the
    // reverse, still fails.
    Decoded d = c.decode(c.in);
    EXPECT_EQ(d.bytes, c.want);
    EXPECT_EQ(d.ok, c.ok);
  }
}

}  // namespace
}  // namespace postvale::imapclient::mime
