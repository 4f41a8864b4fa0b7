/*
 * Tests the request middleware helpers and the web client file server. isSafeMethod and
 * tokensEqual are exact comparisons, and SecurityHeaders wraps a handler to add fixed headers
 * without changing its status. parseRange turns a Range header into byte ranges of a 100-byte
 * file, with a flag for the case where no range lies inside it. The last tests check the type
 * lookup by extension and the embedded file tree holding the client's pages, image and fonts.
 */
#include "handlers/middleware.hpp"

#include <gtest/gtest.h>

#include "test_request.hpp"
#include "webui/file_server.hpp"

namespace postvale {
namespace {

// The comparison is case-sensitive: "get" and "Head" are refused, and so is the empty string.
TEST(Middleware, SafeMethodsAreExactlyGetHeadOptions) {
  for (const char* m : {"GET", "HEAD", "OPTIONS"}) EXPECT_TRUE(handlers::isSafeMethod(m)) << m;
  for (const char* m : {"POST", "PUT", "PATCH", "DELETE", "get", "Head", "TRACE", ""}) {
    EXPECT_FALSE(handlers::isSafeMethod(m)) << m;
  }
}

// True only for an identical token. Lengths one longer or shorter, or one differing last byte, all
// give false.
TEST(Middleware, TokenComparison) {
  const std::string token(64, 'a');
  struct Case {
    std::string other;
    bool equal;
  };
  const Case cases[] = {
      {token, true},
      {token + "a", false},
      {token.substr(1), false},
      {std::string(63, 'a') + "b", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.other);
    EXPECT_EQ(handlers::tokensEqual(c.other, token), c.equal);
  }
}

// The inner handler only sets 404. The wrapper keeps that status and still adds every header
// checked below.
TEST(Middleware, SecurityHeadersOnEveryReply) {
  server::Handler inner = [](server::Request&,
                             server::Response& resp) -> boost::asio::awaitable<void> {
    resp.setStatus(404);
    co_return;
  };
  auto h = handlers::SecurityHeaders(inner);
  server::testing::TestRequest t("GET", "/nothing");
  server::Response resp;
  server::testing::run(h, t.req, resp);
  EXPECT_EQ(resp.status(), 404);
  EXPECT_EQ(resp.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(resp.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(resp.header("Referrer-Policy"), "strict-origin-when-cross-origin");
  EXPECT_EQ(resp.header("Content-Security-Policy"),
            "default-src 'self'; img-src 'self' data:; script-src 'self' 'unsafe-inline'; "
            "style-src 'self' 'unsafe-inline'; frame-src 'self'; connect-src 'self'; "
            "form-action 'self'; base-uri 'self'; object-src 'none'");
}

// The file is 100 bytes, and results are (start, length). A suffix "-5" gives 95,5; a suffix or
// end past the file is clamped, e.g. "-500" gives 0,100 and "50-500" gives 50,50. Empty list items
// and spaces are skipped. Ranges starting at or past 100 are dropped; if none remain, the result
// is empty with noOverlap set. Syntax errors give empty with noOverlap clear, and an empty header
// gives an empty list.
TEST(FileServer, ParseRange) {
  struct Case {
    const char* header;
    bool valid;
    bool noOverlap;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> want;  // start, length
  };
  const Case cases[] = {
      {"", true, false, {}},
      {"bytes=0-9", true, false, {{0, 10}}},
      {"bytes=90-", true, false, {{90, 10}}},
      {"bytes=-5", true, false, {{95, 5}}},
      {"bytes=-500", true, false, {{0, 100}}},
      {"bytes=50-500", true, false, {{50, 50}}},
      {"bytes=0-0, 5-6 ,", true, false, {{0, 1}, {5, 2}}},
      {"bytes=100-, 0-1", true, false, {{0, 2}}},
      {"bytes=100-", false, true, {}},
      {"bytes=200-300,150-", false, true, {}},
      {"bytes=5-1", false, false, {}},
      {"bytes=a-1", false, false, {}},
      {"bytes=1", false, false, {}},
      {"bytes=--1", false, false, {}},
      {"items=0-1", false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    // Reset each case, since parseRange sets it only for the no-overlap outcome.
    bool noOverlap = false;
    auto got = webui::parseRange(c.header, 100, noOverlap);
    EXPECT_EQ(got.has_value(), c.valid);
    EXPECT_EQ(noOverlap, c.noOverlap);
    if (!got) continue;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
    for (const auto& r : *got) pairs.emplace_back(r.start, r.length);
    EXPECT_EQ(pairs, c.want);
  }
}

// Text types carry a UTF-8 charset; binary types do not.
TEST(FileServer, ContentTypes) {
  EXPECT_EQ(webui::contentTypeFor("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(webui::contentTypeFor("style.css"), "text/css; charset=utf-8");
  EXPECT_EQ(webui::contentTypeFor("quorvane-postvale.png"), "image/png");
  EXPECT_EQ(webui::contentTypeFor("Inter-Variable.woff2"), "font/woff2");
}

// Open accepts a leading slash, "/" is the root directory, and a path through a file returns null.
// ReadDir on "fonts" lists its two files in name order.
TEST(EmbeddedTree, HoldsTheWebClientFiles) {
  const auto& fs = webui::FS();
  for (const char* p : {"index.html", "app.html", "style.css", "quorvane-postvale.png",
                        "fonts/Inter-Variable.woff2", "fonts/JetBrainsMono-Variable.woff2"}) {
    SCOPED_TRACE(p);
    const auto* n = fs.Open(p);
    ASSERT_NE(n, nullptr);
    EXPECT_FALSE(n->dir);
    EXPECT_GT(n->data.size(), 100u);
  }
  EXPECT_TRUE(fs.Open("/index.html")->data.starts_with("<!DOCTYPE html>"));
  EXPECT_TRUE(fs.Open("quorvane-postvale.png")->data.starts_with("\x89PNG\r\n\x1a\n"));
  EXPECT_TRUE(fs.Open("fonts/Inter-Variable.woff2")->data.starts_with("wOF2"));
  ASSERT_NE(fs.Open("fonts"), nullptr);
  EXPECT_TRUE(fs.Open("/")->dir);
  EXPECT_EQ(fs.Open("fonts/missing"), nullptr);
  EXPECT_EQ(fs.Open("style.css/x"), nullptr);
  auto entries = fs.ReadDir("fonts");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]->name, "Inter-Variable.woff2");
  EXPECT_EQ(entries[1]->name, "JetBrainsMono-Variable.woff2");
}

}  // namespace
}  // namespace postvale
