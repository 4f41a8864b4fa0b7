// Static files, connection handling and time limits over real sockets.
#include "handlers/json.hpp"
#include "http_fixture.hpp"
#include "webui/fs.hpp"

namespace postvale::testing {
namespace {

using namespace std::chrono_literals;
using server::Request;
using server::Response;

std::string fileBytes(std::string_view path) {
  return std::string(webui::FS().Open(path)->data);
}

std::string getRaw(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n" + std::string(extra) + "\r\n";
}

class StaticTest : public HttpServerTest {
 protected:
  // Every test in this fixture runs the server with default limits, non-secure cookies and no
  // extra routes.
  void SetUp() override { start(); }
};

TEST_F(StaticTest, FilesRedirectsAndListing) {
  struct Case {
    const char* path;
    int status;
    const char* contentType;
    std::string body;  // "" = not checked
    const char* location;
  };
  // An empty contentType or location means the header must be absent, since Reply::header returns
  // "" for a missing header. Redirect bodies are left unchecked.
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8", fileBytes("index.html"), ""},
      {"/app.html", 200, "text/html; charset=utf-8", fileBytes("app.html"), ""},
      {"/style.css", 200, "text/css; charset=utf-8", fileBytes("style.css"), ""},
      {"/quorvane-postvale.png", 200, "image/png", fileBytes("quorvane-postvale.png"), ""},
      {"/fonts/Inter-Variable.woff2", 200, "font/woff2", fileBytes("fonts/Inter-Variable.woff2"),
       ""},
      {"/fonts/JetBrainsMono-Variable.woff2", 200, "font/woff2",
       fileBytes("fonts/JetBrainsMono-Variable.woff2"), ""},
      {"/index.html", 301, "", "", "./"},
      {"/index.html?x=1", 301, "", "", "./?x=1"},
      {"/fonts", 301, "", "", "fonts/"},
      {"/style.css/", 301, "", "", "../style.css"},
      {"/nothing.css", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"/fonts/missing", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Each case uses a fresh connection through get(), so one failing case cannot leave data
    // behind for the next.
    auto reply = get(getRaw(c.path));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->header("Content-Type"), c.contentType);
    EXPECT_EQ(reply->header("Location"), c.location);
    if (!c.body.empty()) {
      EXPECT_EQ(reply->body, c.body);
    }
    // Content-Length is compared with the expected body, so every 200 case must give the real file
    // bytes rather than "".
    if (c.status == 200) {
      EXPECT_EQ(reply->header("Accept-Ranges"), "bytes");
      EXPECT_EQ(reply->header("Content-Length"), std::to_string(c.body.size()));
    }
    // No validator or freshness header may appear on any response, redirects and 404s included.
    for (const char* h : {"Last-Modified", "ETag", "Cache-Control", "Expires"}) {
      EXPECT_EQ(reply->count(h), 0u) << h;
    }
    // The security headers are expected on every status, not only on successful files.
    EXPECT_EQ(reply->header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(reply->header("X-Frame-Options"), "DENY");
    EXPECT_EQ(reply->header("Referrer-Policy"), "strict-origin-when-cross-origin");
    EXPECT_TRUE(reply->header("Content-Security-Policy").starts_with("default-src 'self';"));
  }

  // The directory listing is only searched for the two font links, so other markup may change
  // freely.
  auto listing = get(getRaw("/fonts/"));
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->status, 200);
  EXPECT_EQ(listing->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(listing->body.find("<a href=\"Inter-Variable.woff2\">"), std::string::npos);
  EXPECT_NE(listing->body.find("<a href=\"JetBrainsMono-Variable.woff2\">"), std::string::npos);
}

TEST_F(StaticTest, ByteRanges) {
  const std::string css = fileBytes("style.css");
  const std::string size = std::to_string(css.size());
  struct Case {
    const char* range;
    int status;
    std::string contentRange;
    std::string body;
  };
  const Case cases[] = {
      {"bytes=0-9", 206, "bytes 0-9/" + size, css.substr(0, 10)},
      {"bytes=-4", 206,
       "bytes " + std::to_string(css.size() - 4) + "-" + std::to_string(css.size() - 1) + "/" +
           size,
       css.substr(css.size() - 4)},
      {"bytes=10-", 206, "bytes 10-" + std::to_string(css.size() - 1) + "/" + size, css.substr(10)},
      {"bytes=0-", 206, "bytes 0-" + std::to_string(css.size() - 1) + "/" + size, css},
      {"bytes=999999-", 416, "bytes */" + size, "invalid range: failed to overlap\n"},
      {"bytes=9-2", 416, "", "invalid range\n"},
      {"pages=1", 416, "", "invalid range\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto reply = get(getRaw("/style.css", "Range: " + std::string(c.range) + "\r\n"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->header("Content-Range"), c.contentRange);
    EXPECT_EQ(reply->body, c.body);
    // Content-Length must match the body in every case, error bodies included.
    EXPECT_EQ(reply->header("Content-Length"), std::to_string(c.body.size()));
  }

  // A conditional range never applies: the files have no validators.
  auto whole = get(getRaw("/style.css", "Range: bytes=0-9\r\nIf-Range: \"x\"\r\n"));
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, css);

  // Several ranges come back as multipart/byteranges, in request order.
  auto multi = get(getRaw("/style.css", "Range: bytes=0-4, 20-29\r\n"));
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->status, 206);
  std::string type = multi->header("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  // The boundary is taken from the reply itself, so the expected body can be built without knowing
  // how the server picks it.
  std::string b = type.substr(prefix.size());
  // Each part is "--boundary", its own Content-Range, the file's type, a blank line, the bytes and
  // CRLF. The body ends with "--boundary--". 0-4 is five bytes, hence substr(0, 5); 20-29 is ten,
  // hence substr(20, 10).
  std::string want = "--" + b + "\r\nContent-Range: bytes 0-4/" + size +
                     "\r\nContent-Type: text/css; charset=utf-8\r\n\r\n" + css.substr(0, 5) +
                     "\r\n--" + b + "\r\nContent-Range: bytes 20-29/" + size +
                     "\r\nContent-Type: text/css; charset=utf-8\r\n\r\n" + css.substr(20, 10) +
                     "\r\n--" + b + "--\r\n";
  EXPECT_EQ(multi->body, want);
  EXPECT_EQ(multi->header("Content-Length"), std::to_string(want.size()));
}

TEST_F(StaticTest, HeadAndKeepAlive) {
  Client c(port_);
  // head=true makes the parser skip the body, so Content-Length can give the file size while no
  // body bytes follow.
  auto head = c.request("HEAD /style.css HTTP/1.1\r\nHost: x\r\n\r\n", true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), std::to_string(fileBytes("style.css").size()));
  EXPECT_EQ(head->body, "");
  // Two requests sent back to back are answered in order on one connection.
  c.send(getRaw("/app.html") + getRaw("/nothing"));
  // Both replies are parsed from the client's one flat_buffer, which keeps any bytes of the second
  // reply read along with the first.
  auto first = c.read();
  auto second = c.read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, fileBytes("app.html"));
  EXPECT_EQ(second->status, 404);
  // "Connection: close" is honoured.
  auto last = c.request(getRaw("/", "Connection: close\r\n"));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->header("Connection"), "close");
  EXPECT_TRUE(c.closedByPeer());
}

TEST_F(StaticTest, MalformedRequestGets400) {
  Client c(port_);
  // "%zz" is not a valid percent escape; the server must answer 400 and then close.
  auto reply = c.request("GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_TRUE(c.closedByPeer());
  // A second client is needed because the first connection has been closed.
  Client garbage(port_);
  auto r2 = garbage.request("NOT HTTP AT ALL\r\n\r\n");
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 400);
}

// Short limits so the cuts show within a test.
class LimitsTest : public HttpServerTest {
 protected:
  // Each limit sits clearly between the sleeps the tests use: header 300 ms against 100 and 500
  // ms, idle 400 ms against 200 ms, whole request 600 ms against 800 ms.
  static server::Limits shortLimits() {
    server::Limits l;
    l.readHeader = 300ms;
    l.readRequest = 600ms;
    l.write = 400ms;
    l.idle = 400ms;
    return l;
  }
  void SetUp() override {
    start(shortLimits(), false, [this](server::Tree& tree) {
      // Reads the body up to 16 bytes and reports what it got.
      tree.router->add("POST", "/echo", [](Request& req, Response& resp) -> asio::awaitable<void> {
        // With a 16-byte cap, a 17-byte body maps to 413 through ErrBodyTooLarge; any other read
        // error maps to 400.
        auto body = co_await req.readBody(16);
        if (!body) {
          handlers::jsonErr(resp, body.error().is(server::ErrBodyTooLarge()) ? 413 : 400,
                            body.error().text());
          co_return;
        }
        resp.body(*body);
      });
      // Refuses without reading the body, as the rate limiter does.
      tree.router->add("POST", "/refuse", [](Request&, Response& resp) -> asio::awaitable<void> {
        handlers::jsonErr(resp, 429, "too many login attempts");
        co_return;
      });
      // Streams a chunk every 100 ms until a write fails.
      tree.router->add("GET", "/stream", [this](Request&, Response& resp) -> asio::awaitable<void> {
        resp.setHeader("Content-Type", "text/event-stream");
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0;; ++i) {
          // The test expects the 400 ms write limit to stop this loop after about four pings, even
          // though the client keeps reading.
          Status s = co_await resp.write(": ping " + std::to_string(i) + "\n\n");
          if (!s) {
            streamError_ = s.error().text();
            co_return;
          }
          ++streamWrites_;
          asio::steady_timer t(ex, 100ms);
          co_await t.async_wait(asio::use_awaitable);
        }
      });
    });
  }
  // Both fields are written on the io thread; the test reads them only after onIo() has
  // synchronised with that thread.
  int streamWrites_ = 0;
  std::string streamError_;
};

TEST_F(LimitsTest, SlowHeadersAreCutOff) {
  Client slow(port_);
  slow.send("GET / HTTP/1.1\r\n");
  std::this_thread::sleep_for(500ms);
  boost::system::error_code ec;
  // The server may already have closed the connection after the 300 ms header limit, so this send
  // is allowed to throw.
  try {
    slow.send("Host: x\r\n\r\n");
  } catch (const boost::system::system_error&) {
  }
  // The cut connection must end without any reply.
  EXPECT_FALSE(slow.read().has_value());

  Client prompt(port_);
  prompt.send("GET / HTTP/1.1\r\n");
  std::this_thread::sleep_for(100ms);
  // A 100 ms pause stays within the header limit, so this request completes.
  auto reply = prompt.request("Host: x\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST_F(LimitsTest, IdleKeepAliveIsClosed) {
  Client c(port_);
  ASSERT_TRUE(c.request(getRaw("/style.css")));
  std::this_thread::sleep_for(200ms);
  // 200 ms is under the 400 ms idle limit, so the same connection still serves a reply.
  ASSERT_TRUE(c.request(getRaw("/style.css")));  // within the idle limit: still open
  auto start = std::chrono::steady_clock::now();
  // Blocks until the server closes the connection; the client's 2 s receive timeout bounds the
  // wait.
  EXPECT_TRUE(c.closedByPeer());
  auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound is 300 ms rather than 400 ms to leave slack for timer jitter.
  EXPECT_GE(waited, 300ms);
}

TEST_F(LimitsTest, BodyReadOnDemandAndLimited) {
  struct Case {
    std::string raw;
    int status;
    std::string body;
  };
  // The chunk sizes 3 and 2 join to "abcde". Content-Length 17 is refused without any body bytes
  // being sent. Chunk size "11" is hex for 17, one byte over the cap.
  const Case cases[] = {
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 200, "hello"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       200, "abcde"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n", 413,
       "{\"error\":\"http: request body too large\"}\n"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n"
       "0123456789abcdefg\r\n0\r\n\r\n",
       413, "{\"error\":\"http: request body too large\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto reply = get(c.raw);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
  }

  // A refusal goes out before the body is sent; the connection then closes
  // rather than read the body as the next request.
  Client refused(port_);
  // Content-Length promises 100 bytes but none are sent; the 429 must still arrive, and the
  // connection must then close.
  auto reply = refused.request("POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 429);
  EXPECT_TRUE(refused.closedByPeer());

  // A body that takes longer than the whole-request limit fails its reader.
  Client slow(port_);
  // Four bytes are declared and two are sent, then the client waits 800 ms, past the 600 ms
  // whole-request limit; the connection must end without a reply.
  slow.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab");
  std::this_thread::sleep_for(800ms);
  EXPECT_FALSE(slow.read().has_value());
}

TEST_F(LimitsTest, StreamWritesFailAfterTheWriteLimit) {
  Client c(port_);
  c.send(getRaw("/stream"));
  // Read everything until the server ends the stream.
  std::string all;
  auto start = std::chrono::steady_clock::now();
  // Raw reads are used because the response is an endless chunked stream that the parser would
  // never finish. The loop ends on EOF, an error or an exception.
  for (;;) {
    char buf[256];
    boost::system::error_code ec;
    std::size_t n = 0;
    try {
      n = c.readSome(buf, sizeof buf, ec);
    } catch (...) {
      break;
    }
    if (ec || n == 0) break;
    all.append(buf, n);
  }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(all.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_NE(all.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(all.find(": ping 0"), std::string::npos);
  // The lower bound matches the 400 ms write limit; the upper bound shows the server, not the
  // client's 2 s timeout, ended the stream.
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 1500ms);
  // The future returned by onIo() also orders the reads of streamWrites_ and streamError_ after
  // the io thread's writes.
  onIo([] { return 0; });  // the handler has returned by now
  // At one ping per 100 ms, a 400 ms limit allows about four writes; 3 to 5 leaves room for
  // timing.
  EXPECT_GE(streamWrites_, 3);
  EXPECT_LE(streamWrites_, 5);
  EXPECT_NE(streamError_, "");
}

}  // namespace
}  // namespace postvale::testing
