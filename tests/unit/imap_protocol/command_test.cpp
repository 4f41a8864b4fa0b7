/*
 * Checks the command side of the protocol layer. CommandBuilder starts from a tag and a command
 * name and chains argument writers; finish(plus) returns the wire bytes as segments. With
 * finish(false) the command is split after each literal announcement, so the caller can wait for
 * the server's continuation before sending the next segment; with finish(true) the {n+} form lets
 * it go out as one segment. A round trip through ResponseFramer and parseResponse shows that any
 * argument text yields exactly one frame that reads back unchanged, and formatSeqSet is checked
 * for sorting, merging and runs.
 */
#include "imap/protocol/command.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "imap/protocol/framer.hpp"
#include "imap/protocol/parser.hpp"
#include "imap/protocol/utf7.hpp"

namespace postvale::imapclient::protocol {
namespace {

using namespace std::string_literals;
using Segments = std::vector<std::string>;

// The factory gives each finish call its own builder. Compare the two expected columns to see
// where a literal splits the command: the synchronizing form ends a segment after each {n}
// announcement, while the plus form writes {n+} and keeps everything in one segment.
TEST(CommandBuilder, EncodesArguments) {
  struct Case {
    const char* name;
    std::function<CommandBuilder()> build;
    Segments synchronizing;  // finish(false)
    Segments plus;           // finish(true)
  } cases[] = {
      {"plain login",
       [] { return CommandBuilder("a1", "LOGIN").string("joe").string("s3cret"); },
       {"a1 LOGIN \"joe\" \"s3cret\"\r\n"},
       {"a1 LOGIN \"joe\" \"s3cret\"\r\n"}},
      {"quote and backslash escaped",
       [] { return CommandBuilder("a1", "LOGIN").string("joe").string("p\"a\\ss"); },
       {"a1 LOGIN \"joe\" \"p\\\"a\\\\ss\"\r\n"},
       {"a1 LOGIN \"joe\" \"p\\\"a\\\\ss\"\r\n"}},
      {"8-bit password as literal",
       [] { return CommandBuilder("a2", "LOGIN").string("j\xc3\xb6").string("pw"); },
       {"a2 LOGIN {3}\r\n", "j\xc3\xb6 \"pw\"\r\n"},
       {"a2 LOGIN {3+}\r\nj\xc3\xb6 \"pw\"\r\n"}},
      {"empty string",
       [] { return CommandBuilder("a3", "LOGIN").string("").string(""); },
       {"a3 LOGIN \"\" \"\"\r\n"},
       {"a3 LOGIN \"\" \"\"\r\n"}},
      {"two literals",
       [] { return CommandBuilder("a4", "LOGIN").string("a\r\nb").string("\0"s); },
       {"a4 LOGIN {4}\r\n", "a\r\nb {1}\r\n", "\0\r\n"s},
       {"a4 LOGIN {4+}\r\na\r\nb {1+}\r\n\0\r\n"s}},
      {"inbox in any case is the atom",
       [] { return CommandBuilder("a5", "SELECT").mailbox("iNbOx"); },
       {"a5 SELECT INBOX\r\n"},
       {"a5 SELECT INBOX\r\n"}},
      {"folder name in modified UTF-7",
       [] { return CommandBuilder("a6", "RENAME").mailbox("Entw\xc3\xbcrfe").mailbox("A & B"); },
       {"a6 RENAME \"Entw&APw-rfe\" \"A &- B\"\r\n"},
       {"a6 RENAME \"Entw&APw-rfe\" \"A &- B\"\r\n"}},
      {"folder name with CR LF stays on the line",
       [] { return CommandBuilder("a7", "CREATE").mailbox("x\r\ny"); },
       {"a7 CREATE \"x&AA0ACg-y\"\r\n"},
       {"a7 CREATE \"x&AA0ACg-y\"\r\n"}},
      {"folder name with a quote, a backslash and braces",
       [] { return CommandBuilder("a8", "CREATE").mailbox("a\"b\\c{5}"); },
       {"a8 CREATE \"a\\\"b\\\\c{5}\"\r\n"},
       {"a8 CREATE \"a\\\"b\\\\c{5}\"\r\n"}},
      {"fetch with raw syntax and numbers",
       [] { return CommandBuilder("a9", "UID FETCH").raw("1:3,7").raw("(ENVELOPE FLAGS UID)"); },
       {"a9 UID FETCH 1:3,7 (ENVELOPE FLAGS UID)\r\n"},
       {"a9 UID FETCH 1:3,7 (ENVELOPE FLAGS UID)\r\n"}},
      {"store with a flag list",
       [] {
         // 4294967295 is the largest uint32 value, so number() must write it in full without
         // wrapping.
         return CommandBuilder("b1", "STORE")
             .number(4294967295u)
             .atom("+FLAGS.SILENT")
             .list({"\\Seen", "\\Flagged"});
       },
       {"b1 STORE 4294967295 +FLAGS.SILENT (\\Seen \\Flagged)\r\n"},
       {"b1 STORE 4294967295 +FLAGS.SILENT (\\Seen \\Flagged)\r\n"}},
      {"empty list",
       [] { return CommandBuilder("b2", "STORE").atom("1").atom("FLAGS").list({}); },
       {"b2 STORE 1 FLAGS ()\r\n"},
       {"b2 STORE 1 FLAGS ()\r\n"}},
      {"atom with a line break cannot inject a command",
       [] {
         // A flag holding CR LF would end the line and start a second command tagged b4. Instead
         // the element becomes an 11-byte literal (5 for \Seen, 2 for CR LF, 4 for "b4 X"), so
         // those bytes stay inside the STORE.
         return CommandBuilder("b3", "STORE").atom("1").atom("FLAGS").list({"\\Seen\r\nb4 X"});
       },
       {"b3 STORE 1 FLAGS ({11}\r\n", "\\Seen\r\nb4 X)\r\n"},
       {"b3 STORE 1 FLAGS ({11+}\r\n\\Seen\r\nb4 X)\r\n"}},
      {"raw with a line break",
       [] { return CommandBuilder("b5", "SEARCH").raw("ALL\r\nb6 LOGOUT"); },
       {"b5 SEARCH {14}\r\n", "ALL\r\nb6 LOGOUT\r\n"},
       {"b5 SEARCH {14+}\r\nALL\r\nb6 LOGOUT\r\n"}},
      {"atom ending like a literal announcement is quoted",
       [] { return CommandBuilder("b9", "STORE").atom("1").atom("FLAGS").raw("{5}"); },
       {"b9 STORE 1 FLAGS \"{5}\"\r\n"},
       {"b9 STORE 1 FLAGS \"{5}\"\r\n"}},
      {"append message data",
       [] {
         // The 18-byte payload (12 + 2 + 2 + 2) is followed by the command's own closing CRLF,
         // which is why the last segment ends in two CRLFs.
         return CommandBuilder("b7", "APPEND")
             .mailbox("Sent")
             .list({"\\Seen"})
             .string("05-Mar-2024 09:12:45 +0100")
             .literal("Subject: x\r\n\r\nhi\r\n");
       },
       {"b7 APPEND \"Sent\" (\\Seen) \"05-Mar-2024 09:12:45 +0100\" {18}\r\n",
        "Subject: x\r\n\r\nhi\r\n\r\n"},
       {"b7 APPEND \"Sent\" (\\Seen) \"05-Mar-2024 09:12:45 +0100\" {18+}\r\nSubject: "
        "x\r\n\r\nhi\r\n"
        "\r\n"}},
      {"short literal",
       [] { return CommandBuilder("b8", "X").literal("ok"); },
       {"b8 X {2}\r\n", "ok\r\n"},
       {"b8 X {2+}\r\nok\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.build().finish(false), c.synchronizing);
    EXPECT_EQ(c.build().finish(true), c.plus);
  }
}

// A string of exactly kMaxQuoted bytes still goes quoted, while one byte more switches to a
// literal; the expected {1025} ties kMaxQuoted to 1024.
TEST(CommandBuilder, LongStringsBecomeLiterals) {
  const std::string limit(kMaxQuoted, 'q');
  EXPECT_EQ(CommandBuilder("a", "X").string(limit).finish(false),
            Segments{"a X \"" + limit + "\"\r\n"});
  const std::string over(kMaxQuoted + 1, 'q');
  EXPECT_EQ(CommandBuilder("a", "X").string(over).finish(false),
            (Segments{"a X {1025}\r\n", over + "\r\n"}));
}

// Whatever text a folder name or string holds, the command is one frame
// whose argument reads back as the text: the builder's output is framed and
// parsed by our own response reader, posing as an untagged LIST.
TEST(CommandBuilder, ArbitraryTextMakesOneWellFormedCommand) {
  // Each input aims at the framing. There is a CR LF that would fake a new untagged response,
  // quotes and backslashes, and brace text that looks like a literal announcement in the plain,
  // plus and tilde forms and after an 8-bit byte. There is also a NUL, bytes that are not UTF-8,
  // the empty string and a 3001-byte line longer than kMaxQuoted.
  const std::string nasty[] = {
      "plain",
      "a\r\nb",
      "\r\n* 1 EXISTS\r\n",
      "quote\"d",
      "back\\slash",
      "{5}",
      "{5}\r\n",
      "\0nul"s,
      "\xff\xfe",
      "",
      "(x)",
      "~{3}",
      "\\",
      "\xff{5}",
      "x {12+}",
      std::string(3000, 'x') + "\n",
  };
  for (const std::string& text : nasty) {
    SCOPED_TRACE(text);
    for (const bool viaMailbox : {false, true}) {
      // With tag "*" and this command text, the output looks like an untagged LIST with attributes
      // and a delimiter, so the parser hands back the argument as ListData::mailbox.
      CommandBuilder b("*", "LIST (\\Noselect) \"/\"");
      if (viaMailbox) {
        b.mailbox(text);
      } else {
        b.string(text);
      }
      for (const bool plus : {false, true}) {
        // Each finish mode gets a copy, so both start from the same arguments.
        CommandBuilder copy = b;
        std::string stream;
        for (const std::string& s : copy.finish(plus)) stream += s;
        ResponseFramer framer;
        // The concatenated segments must frame as one complete response that uses every byte; a CR
        // LF leaking from the text would cut the frame short.
        const FrameStatus st = framer.next(stream);
        ASSERT_EQ(st.kind, FrameStatus::Kind::Complete);
        ASSERT_EQ(st.bytes, stream.size());
        const auto r = parseResponse(stream);
        ASSERT_TRUE(r.ok()) << r.error().text();
        const auto* l = std::get_if<ListData>(&r->data);
        ASSERT_NE(l, nullptr);
        if (viaMailbox) {
          // mailbox() sends the modified UTF-7 form, so it reads back as encodeMailboxName(text),
          // and that form must decode again even when the input bytes were not UTF-8.
          EXPECT_EQ(l->mailbox, encodeMailboxName(text));
          EXPECT_TRUE(decodeMailboxName(l->mailbox).ok());
        } else {
          // string() must round-trip byte for byte, NUL and 8-bit bytes included, whether it went
          // quoted or as a literal.
          EXPECT_EQ(l->mailbox, text);
        }
      }
    }
    // An atom is not read back (it is the caller's syntax), but it must not
    // change where the command ends either.
    for (const bool plus : {false, true}) {
      std::string stream;
      // Uses a real tag, since only the frame boundary is checked here.
      for (const std::string& s : CommandBuilder("a1", "X").atom(text).finish(plus)) stream += s;
      ResponseFramer framer;
      const FrameStatus st = framer.next(stream);
      ASSERT_EQ(st.kind, FrameStatus::Kind::Complete);
      EXPECT_EQ(st.bytes, stream.size());
    }
  }
}

// formatSeqSet sorts and removes duplicates before writing runs. The shuffled list gives the same
// set as the sorted one, {4,4,5,5} becomes 4:5, an empty input gives an empty string, and a run
// ending at the uint32 maximum is written without wrapping.
TEST(FormatSeqSet, WritesRuns) {
  struct Case {
    std::vector<std::uint32_t> numbers;
    const char* set;
  } cases[] = {
      {{}, ""},
      {{5}, "5"},
      {{1, 2, 3, 7, 9, 10}, "1:3,7,9:10"},
      {{10, 9, 3, 1, 2, 7}, "1:3,7,9:10"},
      {{4, 4, 5, 5}, "4:5"},
      {{1, 3, 5}, "1,3,5"},
      {{4294967294u, 4294967295u, 1}, "1,4294967294:4294967295"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    EXPECT_EQ(formatSeqSet(c.numbers), c.set);
  }
}

}  // namespace
}  // namespace postvale::imapclient::protocol
