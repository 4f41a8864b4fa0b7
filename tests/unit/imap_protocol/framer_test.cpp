/*
 * Checks ResponseFramer. Each call is given the bytes from the start of the current response, and
 * the framer answers Complete with that response's length, NeedMore with the number of bytes still
 * wanted, or Error with a message. frameAll plays the socket: it widens the visible window by a
 * chunk at a time and re-offers everything from the current response's start, so the cuts must not
 * depend on how the bytes arrive. The cases cover literals whose bodies hold CR LF or brace text,
 * the literal and line budgets, and bare LF.
 */
#include "imap/protocol/framer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace postvale::imapclient::protocol {
namespace {

// Feeds `stream` in chunks of `chunk` bytes, as a socket would deliver it,
// and returns the frames cut from it; stops at the first error.
struct Framed {
  // Copies of the cut responses, in stream order.
  std::vector<std::string> frames;
  std::string error;
  // Bytes received after the last complete frame, that is, a response still in progress.
  std::size_t leftover = 0;
};

// Omitting limits gives FramerLimits{}, the default budgets.
Framed frameAll(const std::string& stream, std::size_t chunk, FramerLimits limits = {}) {
  Framed out;
  ResponseFramer framer(limits);
  std::size_t start = 0;  // first byte of the response being framed
  std::size_t received = 0;
  // Each pass reveals up to chunk more bytes; the inner loop then cuts as many whole responses as
  // the window holds before waiting for more.
  while (received < stream.size()) {
    received = std::min(stream.size(), received + chunk);
    for (;;) {
      const FrameStatus st = framer.next(std::string_view(stream).substr(start, received - start));
      if (st.kind == FrameStatus::Kind::Error) {
        out.error = st.error->text();
        return out;
      }
      if (st.kind == FrameStatus::Kind::NeedMore) {
        // A NeedMore hint must ask for at least one byte, or a reader sizing its next read from it
        // would never make progress.
        EXPECT_GE(st.bytes, 1u);
        break;
      }
      out.frames.push_back(stream.substr(start, st.bytes));
      start += st.bytes;
    }
  }
  out.leftover = received - start;
  return out;
}

// Responses as real servers send them, with literals in various places.
using namespace std::string_literals;
// Framing the concatenation must give back exactly these elements. The second element has brace
// text and CR LF inside a 22-byte literal, and the fourth has a zero-length literal and one whose
// content is {3}. The fifth has a ~{4} literal holding a NUL and CR LF, and the sixth uses the
// {2+} form.
const std::vector<std::string> kStream = {
    "* OK [CAPABILITY IMAP4rev1 LITERAL+ SASL-IR IDLE] Dovecot ready.\r\n"s,
    "* 1 FETCH (UID 7 BODY[] {22}\r\nSubject: {5}\r\n\r\nbody\r\n)\r\n"s,
    "* LIST (\\HasNoChildren) NIL {6}\r\nfoo\r\nb\r\n"s,
    "* 2 FETCH (BODY[HEADER] {0}\r\n BODY[TEXT] {3}\r\n{3} FLAGS (\\Seen))\r\n"s,
    "* 3 FETCH (BINARY[1] ~{4}\r\n\0\r\n\x01)\r\n"s,
    "* 4 FETCH (BODY[1] {2+}\r\nab)\r\n"s,
    "+ idling\r\n"s,
    "a1 OK done\r\n"s,
};

std::string joined() {
  std::string s;
  for (const auto& f : kStream) s += f;
  return s;
}

TEST(ResponseFramer, CutsResponsesWhateverTheChunking) {
  const std::string stream = joined();
  // Sizes of 1, 2 and 7 bytes split announcements and literal bodies at many points; the whole
  // stream at once checks several responses in one window.
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{7}, stream.size()}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    const Framed got = frameAll(stream, chunk);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.frames, kStream);
    EXPECT_EQ(got.leftover, 0u);
  }
}

// Cuts the literal response at every byte, inside the {22} announcement and inside the body too.
// Each partial view must be NeedMore, and the same framer must then complete on the whole frame at
// its full length.
TEST(ResponseFramer, EverySplitPointOfALiteralResponse) {
  const std::string frame = kStream[1];
  for (std::size_t cut = 0; cut <= frame.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    ResponseFramer framer;
    const FrameStatus first = framer.next(std::string_view(frame).substr(0, cut));
    if (cut < frame.size()) {
      ASSERT_EQ(first.kind, FrameStatus::Kind::NeedMore);
      const FrameStatus second = framer.next(frame);
      ASSERT_EQ(second.kind, FrameStatus::Kind::Complete);
      EXPECT_EQ(second.bytes, frame.size());
    } else {
      ASSERT_EQ(first.kind, FrameStatus::Kind::Complete);
      EXPECT_EQ(first.bytes, frame.size());
    }
  }
}

TEST(ResponseFramer, HintCoversTheDeclaredLiteral) {
  ResponseFramer framer;
  const std::string head = "* 1 FETCH (BODY[] {100}\r\n";
  FrameStatus st = framer.next(head);
  ASSERT_EQ(st.kind, FrameStatus::Kind::NeedMore);
  EXPECT_EQ(st.bytes, 102u);  // the literal and at least a CRLF
  st = framer.next(head + std::string(40, 'x'));
  ASSERT_EQ(st.kind, FrameStatus::Kind::NeedMore);
  // With 40 of the 100 literal bytes present, the hint becomes 60 remaining plus 2 for the CRLF.
  EXPECT_EQ(st.bytes, 62u);
}

TEST(ResponseFramer, PartialResponseIsNotComplete) {
  // The first response is 12 bytes. The other 27 are a FETCH whose 10-byte literal has only 3
  // bytes so far, so they stay as leftover with no error.
  const Framed got = frameAll("* 1 EXISTS\r\n* 2 FETCH (BODY[] {10}\r\nabc", 3);
  EXPECT_EQ(got.error, "");
  ASSERT_EQ(got.frames.size(), 1u);
  EXPECT_EQ(got.leftover, 27u);
}

TEST(ResponseFramer, RefusesWhatBreaksTheBudgetsOrFraming) {
  // A 100-byte literal limit and a 64-byte line budget, as the expected error texts show.
  const FramerLimits small{100, 64};
  struct Case {
    const char* name;
    std::string stream;
    FramerLimits limits;
    const char* error;  // nullptr: framed without error
  } cases[] = {
      {"literal over the limit",
       "* 1 FETCH (BODY[] {" + std::to_string(kMaxLiteral + 1) + "}\r\n",
       {},
       "imap: literal larger than 268435456 bytes refused"},
      {"literal at the limit is announced fine",
       "* 1 FETCH (BODY[] {" + std::to_string(kMaxLiteral) + "}\r\n",
       {},
       nullptr},
      {"absurd literal length",
       "* 1 FETCH (BODY[] {99999999999999999999999999}\r\n",
       {},
       "imap: literal larger than 268435456 bytes refused"},
      {"small literal limit", "* 1 FETCH (BODY[] {101}\r\n", small,
       "imap: literal larger than 100 bytes refused"},
      {"line without CRLF over budget", std::string(65, 'a'), small,
       "imap: response line exceeds 64 bytes"},
      {"text over budget across lines", "* 1 FETCH (A {1}\r\nx " + std::string(50, 'b') + "\r\n",
       small, "imap: response line exceeds 64 bytes"},
      {"literal bytes do not count as text",
       "* 1 FETCH (BODY[] {100}\r\n" + std::string(100, 'z') + ")\r\n", small, nullptr},
      {"bare LF", "* OK hello\n", {}, "imap: response line ends in a bare LF"},
      {"bare LF after a literal",
       "* 1 FETCH (BODY[] {2}\r\n\n\n)\n",
       {},
       "imap: response line ends in a bare LF"},
      {"LF alone", "\n", {}, "imap: response line ends in a bare LF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Chunks of 5 bytes make each limit be met while the window is still partial. In the "across
    // lines" case the text before and after the literal adds up against the line budget, whereas
    // the 100 literal bytes in the next case do not.
    const Framed got = frameAll(c.stream, 5, c.limits);
    EXPECT_EQ(got.error, c.error ? c.error : "");
  }
}

TEST(ResponseFramer, RefusesAnEndlessLineAtTheDefaultBudget) {
  // kMaxLine bytes without a CRLF are still only NeedMore; one byte more is the error, and its
  // text gives the default budget of 16777216.
  const std::string endless(kMaxLine + 1, 'a');
  ResponseFramer framer;
  FrameStatus st = framer.next(std::string_view(endless).substr(0, kMaxLine));
  EXPECT_EQ(st.kind, FrameStatus::Kind::NeedMore);
  st = framer.next(endless);
  ASSERT_EQ(st.kind, FrameStatus::Kind::Error);
  EXPECT_EQ(st.error->text(), "imap: response line exceeds 16777216 bytes");
}

TEST(ResponseFramer, TrailingBraceTextThatIsNoLiteral) {
  // "{}" and "{x}" announce nothing; the line ends the response.
  const Framed got = frameAll("* OK a {}\r\n* OK b {x}\r\n* OK c }\r\n", 1);
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.frames.size(), 3u);
}

}  // namespace
}  // namespace postvale::imapclient::protocol
