/*
 * Checks that Router sends each request to the handler registered for its exact method and path,
 * and sends everything else to the fallback handler given to its constructor. It also checks that
 * path parameters are percent-decoded and that conflicting registrations are refused. The
 * cleanPath cases and the redirect cases pin down how paths are normalised, and that an unclean
 * path gets a 301 redirect instead of being dispatched. The tests tell handlers apart only by the
 * response body that named writes.
 */
#include "server/router.hpp"

#include <gtest/gtest.h>

#include "test_request.hpp"

namespace postvale::server {
namespace {

using testing::TestRequest;

// A handler that names itself and the parameters it was given in the body.
Handler named(std::string name, std::vector<std::string> params = {}) {
  // The lambda keeps its own copies of name and params. For named("GetMessage", {"seq"}) on
  // /api/messages/42, the body is "GetMessage seq=42".
  return [name, params](Request& req, Response& resp) -> boost::asio::awaitable<void> {
    std::string out = name;
    for (const auto& p : params) out += " " + p + "=" + std::string(req.pathParam(p));
    resp.body(out);
    co_return;
  };
}

Router apiRouter() {
  // The fallback handles every request that no route matches, and it leaves the status at 200. So
  // the status check alone cannot tell a route hit from a miss.
  Router r(named("static"));
  r.add("GET", "/api/config", named("PublicConfig"));
  r.add("POST", "/api/login", named("Login"));
  r.add("POST", "/api/folders", named("CreateFolder"));
  r.add("DELETE", "/api/folders", named("DeleteFolder"));
  r.add("PATCH", "/api/folders", named("RenameFolder"));
  r.add("GET", "/api/messages", named("ListMessages"));
  r.add("GET", "/api/messages/search", named("SearchMessages"));
  r.add("GET", "/api/messages/{seq}", named("GetMessage", {"seq"}));
  r.add("GET", "/api/messages/{seq}/attachment/{index}", named("GetAttachment", {"seq", "index"}));
  r.add("POST", "/api/messages/{seq}/flags", named("SetFlags", {"seq"}));
  r.add("DELETE", "/api/messages/{seq}", named("DeleteMessage", {"seq"}));
  r.add("POST", "/api/messages/send", named("SendMessage"));
  return r;
}

TEST(Router, MatchesMethodAndPath) {
  struct Case {
    const char* method;
    const char* target;
    const char* want;
  };
  // The cases show these rules. HEAD is served by the GET route. Method names are case-sensitive.
  // The query string is ignored. A trailing slash is a different path. A literal segment wins over
  // a parameter only within the same method: DELETE /api/messages/search still reaches {seq}.
  // Percent-decoding happens after splitting, so a%2Fb stays one segment.
  const Case cases[] = {
      {"GET", "/api/config", "PublicConfig"},
      {"HEAD", "/api/config", "PublicConfig"},
      {"POST", "/api/config", "static"},
      {"GET", "/api/config/", "static"},
      {"GET", "/api/login", "static"},
      {"POST", "/api/login", "Login"},
      {"PUT", "/api/folders", "static"},
      {"PATCH", "/api/folders", "RenameFolder"},
      {"OPTIONS", "/api/folders", "static"},
      {"GET", "/api/messages/search", "SearchMessages"},
      {"GET", "/api/messages/search?q=x", "SearchMessages"},
      {"GET", "/api/messages/42", "GetMessage seq=42"},
      {"GET", "/api/messages/42?folder=INBOX", "GetMessage seq=42"},
      {"GET", "/api/messages/%34%32", "GetMessage seq=42"},
      {"GET", "/api/messages/a%2Fb", "GetMessage seq=a/b"},
      {"GET", "/api/messages/", "static"},
      {"GET", "/api/messages/42/", "static"},
      {"DELETE", "/api/messages/search", "DeleteMessage seq=search"},
      {"POST", "/api/messages/send", "SendMessage"},
      {"POST", "/api/messages/7/flags", "SetFlags seq=7"},
      {"POST", "/api/messages/search/flags", "SetFlags seq=search"},
      {"GET", "/api/messages/3/attachment/0", "GetAttachment seq=3 index=0"},
      {"GET", "/api/messages/3/attachment/", "static"},
      {"get", "/api/config", "static"},
      {"GET", "/api/nothing", "static"},
      {"GET", "/", "static"},
      {"GET", "/style.css", "static"},
  };
  Router r = apiRouter();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    TestRequest t(c.method, c.target);
    Response resp;
    // Runs the coroutine handler to completion on its own io_context, and rethrows any exception
    // it raised.
    testing::run(r.handler(), t.req, resp);
    EXPECT_EQ(resp.bodyData(), c.want);
    EXPECT_EQ(resp.status(), 200);
  }
}

// add throws std::invalid_argument for an exact duplicate, for a pattern whose parameter name
// differs from one already registered at the same position, and for a pattern without a leading
// slash.
TEST(Router, RefusesConflictingRoutes) {
  Router r(named("static"));
  r.add("GET", "/api/messages/{seq}", named("a"));
  EXPECT_THROW(r.add("GET", "/api/messages/{seq}", named("b")), std::invalid_argument);
  EXPECT_THROW(r.add("GET", "/api/messages/{id}/x", named("c")), std::invalid_argument);
  EXPECT_THROW(r.add("GET", "api/x", named("d")), std::invalid_argument);
}

// Gives the same results as Go's path.Clean, except that a trailing slash in the input is kept.
// The empty string becomes "/", a relative path gets a leading slash, ".." at the root is dropped,
// and "..x" is an ordinary name.
TEST(CleanPath, GoPathCleanWithTrailingSlash) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"//", "/"},
      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/.", "/a"},
      {"/a/..", "/"},
      {"/a/../b/", "/b/"},
      {"/../..", "/"},
      {"/a/b/../../../c", "/c"},
      {"/api//folders", "/api/folders"},
      {"/.hidden/..x", "/.hidden/..x"},
      {"a/b", "/a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.want);
  }
}

TEST(Router, RedirectsUncleanPaths) {
  struct Case {
    const char* method;
    const char* target;
    const char* location;
  };
  const Case cases[] = {
      {"GET", "/api//config", "/api/config"}, {"GET", "/a/../style.css?x=1&y", "/style.css?x=1&y"},
      {"POST", "/api/./login", "/api/login"}, {"GET", "/fonts/./", "/fonts/"},
      {"GET", "/a%20b/../c%20d", "/c%20d"},
  };
  Router r = apiRouter();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    TestRequest t(c.method, c.target);
    Response resp;
    testing::run(r.handler(), t.req, resp);
    // The Location keeps the query string unchanged and leaves percent-escapes encoded, so
    // "/a%20b/../c%20d" redirects to "/c%20d", not to a decoded path.
    EXPECT_EQ(resp.status(), 301);
    EXPECT_EQ(resp.header("Location"), c.location);
  }
}

}  // namespace
}  // namespace postvale::server
