#include "imap/protocol/utf7.hpp"

#include <gtest/gtest.h>

#include <string>

namespace postvale::imapclient::protocol {
namespace {

TEST(MailboxNameCoding, RoundTrips) {
  struct Case {
    const char* utf8;
    const char* wire;
  } cases[] = {
      {"~peter/mail/\xe5\x8f\xb0\xe5\x8c\x97/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
       "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
      {"", ""},
      {"INBOX", "INBOX"},
      {"&", "&-"},
      {"Tom & Jerry", "Tom &- Jerry"},
      {"Entw\xc3\xbcrfe", "Entw&APw-rfe"},
      {"\xd0\x9e\xd1\x82\xd0\xbf\xd1\x80\xd0\xb0\xd0\xb2\xd0\xbb\xd0\xb5\xd0\xbd\xd0\xbd\xd1\x8b"
       "\xd0"
       "\xb5",
       "&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-"},
      {"\xf0\x9f\x98\x80", "&2D3eAA-"},                    // U+1F600, a surrogate pair
      {"a\xf0\x9f\x98\x80&\xc3\xa9", "a&2D3eAA-&-&AOk-"},  // run, then '&', then a run
      {"tab\there", "tab&AAk-here"},
      {"~!\"#$%'()*+,-./:;<=>?@[\\]^_`{|}", "~!\"#$%'()*+,-./:;<=>?@[\\]^_`{|}"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", "&AOkA6QDp-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    EXPECT_EQ(encodeMailboxName(c.utf8), c.wire);
    const auto decoded = decodeMailboxName(c.wire);
    ASSERT_TRUE(decoded.ok()) << decoded.error().text();
    EXPECT_EQ(*decoded, c.utf8);
  }
}

TEST(MailboxNameCoding, InvalidUtf8IsEncodedAsReplacementCharacters) {
  struct Case {
    std::string input;
    const char* wire;
    const char* decoded;
  } cases[] = {
      {"a\xff"
       "b",
       "a&,,0-b",
       "a\xef\xbf\xbd"
       "b"},
      {"\xc0\xaf", "&,,3,,Q-", "\xef\xbf\xbd\xef\xbf\xbd"},                    // overlong '/'
      {"\xed\xa0\x80", "&,,3,,f,9-", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // UTF-8 surrogate
      {"x\xe6\x97", "x&,,3,,Q-", "x\xef\xbf\xbd\xef\xbf\xbd"},                 // truncated sequence
      {std::string("\0", 1), "&AAA-", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    EXPECT_EQ(encodeMailboxName(c.input), c.wire);
    const auto decoded = decodeMailboxName(c.wire);
    ASSERT_TRUE(decoded.ok()) << decoded.error().text();
    EXPECT_EQ(*decoded, c.decoded ? std::string(c.decoded) : c.input);
  }
}

TEST(MailboxNameCoding, RefusesNonCanonicalOrBrokenNames) {
  for (const std::string name : {
           "&",            // unterminated
           "&U,BTFw",      // unterminated run
           "&-&",          // unterminated after an escaped '&'
           "&AGE-",        // printable 'a' must be sent directly
           "&2D0-",        // lone high surrogate
           "&3gA-",        // lone low surrogate
           "&2D3YPQ-",     // high surrogate followed by a high surrogate
           "&AOk-&AOk-",   // two runs where the encoder writes one
           "&AOl-",        // padding bits set
           "&AOkA-",       // a stray base64 character
           "&AO-",         // not a whole UTF-16 unit
           "&*-",          // not base64
           "&U/BTFw-",     // '/' belongs to plain base64, not this one
           "caf\xc3\xa9",  // 8-bit bytes outside a run
           "tab\there",    // control character outside a run
       }) {
    SCOPED_TRACE(name);
    const auto r = decodeMailboxName(name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text().rfind("imap: invalid modified UTF-7 mailbox name: ", 0), 0u);
  }
}

}  // namespace
}  // namespace postvale::imapclient::protocol
