/*
 * Tests the server's request and response types. Request decodes the path and query, reads headers
 * in any case, and reads the session cookie the way browsers send it. Response keeps headers in
 * order with replacing set and appending add, and can hold either a borrowed body view or its own
 * buffer. A response not tied to a connection cannot stream.
 */
#include "server/request.hpp"

#include <gtest/gtest.h>

#include "server/response.hpp"
#include "test_request.hpp"

namespace postvale::server {
namespace {

using testing::TestRequest;

// path() decodes escapes while rawPath() keeps them. In the query, the first value wins, '+' is a
// space, and a key without '=' reads as "". A key is decoded too, so "k%3D" is "k=", and an absent
// key is nullopt. A broken escape in the path makes the whole request invalid.
TEST(Request, DecodesPathAndTellsAbsentQueryFromEmpty) {
  TestRequest t("GET", "/a%20b/c?folder=Sent+Items&empty=&flag&x=%zz&x=ok&k%3D=v&folder=2");
  ASSERT_TRUE(t.valid);
  EXPECT_EQ(t.req.path(), "/a b/c");
  EXPECT_EQ(t.req.rawPath(), "/a%20b/c");
  struct Case {
    const char* name;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"folder", "Sent Items"},  // first value wins, '+' is a space
      {"empty", ""},
      {"flag", ""},
      {"x", "ok"},  // the pair with a malformed escape is skipped
      {"k=", "v"},
      {"missing", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(t.req.query(c.name), c.want);
  }
  TestRequest bad("GET", "/a%2");
  EXPECT_FALSE(bad.valid);
}

// Of two headers whose names differ only in case, the first is returned. A missing header reads as
// "" and hasHeader tells it apart.
TEST(Request, HeadersIgnoreCase) {
  TestRequest t("POST", "/x", {{"X-CSRF-Token", "one"}, {"x-csrf-token", "two"}});
  EXPECT_EQ(t.req.header("x-csrf-TOKEN"), "one");
  EXPECT_EQ(t.req.header("Missing"), "");
  EXPECT_FALSE(t.req.hasHeader("Missing"));
}

// The first usable value wins, within one header or across several. Spaces are trimmed and
// surrounding quotes removed. A value with a backslash is skipped, so a later one is used. An
// empty value is "" rather than nullopt. Names must match exactly.
TEST(Request, CookiesReadLikeBrowsersSendThem) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{{"Cookie", "postvale_session=abc"}}, "abc"},
      {{{"Cookie", "a=1; postvale_session=first; postvale_session=second"}}, "first"},
      {{{"Cookie", "a=1"}, {"Cookie", "postvale_session=fromSecond"}}, "fromSecond"},
      {{{"Cookie", "postvale_session=one"}, {"Cookie", "postvale_session=two"}}, "one"},
      {{{"Cookie", "x=y;   postvale_session=spaced  ;z"}}, "spaced"},
      {{{"Cookie", "postvale_session=\"quoted\""}}, "quoted"},
      {{{"Cookie", "postvale_session=bad\\value; postvale_session=good"}}, "good"},
      {{{"Cookie", "postvale_session="}}, ""},
      {{{"Cookie", "postvale_sessionx=1; xpostvale_session=2"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? "(none)" : c.headers.front().second);
    TestRequest t("GET", "/", c.headers);
    EXPECT_EQ(t.req.cookie("postvale_session"), c.want);
  }
}

// setHeader removes every header of that name regardless of case. That is why setting SET-COOKIE
// turns three headers into two. reset clears the headers and restores status 200.
TEST(Response, SetReplacesAndAddAppends) {
  Response r;
  r.addHeader("Set-Cookie", "a=1");
  r.addHeader("Set-Cookie", "b=2");
  r.setHeader("Content-Type", "text/plain");
  r.setHeader("content-type", "application/json");
  ASSERT_EQ(r.headerCount(), 3u);
  EXPECT_EQ(r.headerAt(0).value, "a=1");
  EXPECT_EQ(r.headerAt(1).value, "b=2");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  r.setHeader("SET-COOKIE", "c=3");
  ASSERT_EQ(r.headerCount(), 2u);
  EXPECT_EQ(r.header("Set-Cookie"), "c=3");
  r.reset();
  EXPECT_EQ(r.headerCount(), 0u);
  EXPECT_EQ(r.status(), 200);
}

// bodyView borrows the caller's bytes. append keeps the viewed text and adds to it, and body()
// replaces everything with an owned buffer.
TEST(Response, BodyViewThenAppendKeepsBoth) {
  static const std::string kEmbedded = "embedded";
  Response r;
  r.bodyView(kEmbedded);
  EXPECT_EQ(r.bodyData().data(), kEmbedded.data());  // not copied
  r.append("+more");
  EXPECT_EQ(r.bodyData(), "embedded+more");
  r.body("own");
  r.append("!");
  EXPECT_EQ(r.bodyData(), "own!");
}

// The response was never attached to a connection, so write reports an error instead of sending.
TEST(Response, StreamingNeedsAConnection) {
  Response r;
  Status got;
  Handler h = [&](Request&, Response& resp) -> boost::asio::awaitable<void> {
    got = co_await resp.write("data: x\n\n");
  };
  TestRequest t("GET", "/api/idle");
  testing::run(h, t.req, r);
  ASSERT_FALSE(got.ok());
}

}  // namespace
}  // namespace postvale::server
