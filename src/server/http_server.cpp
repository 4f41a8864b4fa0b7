/*
 * Runs a small HTTP/1.x server on Boost.Asio and Beast. Listen binds the acceptor, and Serve
 * accepts sockets in a loop, backing off on resource errors. Each socket gets a Connection that
 * runs two coroutines on its executor: run, which parses requests, calls the root handler and
 * writes replies, and watch, which closes the socket once the deadline of the read or write in
 * flight has passed. Streaming responses call back into the Connection through StreamSink, using
 * chunked encoding on HTTP/1.1 and ending the body by closing the connection otherwise. The shared
 * State holds the handler and limits, and each Connection keeps a reference to it.
 */
#include "server/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <charconv>
#include <ctime>
#include <optional>

namespace postvale::server {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Completion token that returns (error_code, result) tuples instead of throwing, so every I/O
// error is handled inline.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
// Header blocks larger than this are answered with 431, and the connection then closes.
constexpr std::size_t kHeaderLimit = 64 * 1024;

// Twenty-four bytes hold the 20 digits of the largest uint64.
void appendNumber(std::string& out, std::uint64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// The Date header value, formatted once per second.
std::string_view httpDate() {
  // A per-process cache refreshed when the second changes. The returned view points into the
  // static buffer, so its text changes after a later call in a new second.
  static std::time_t cachedSecond = 0;
  static char text[40];
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    cachedSecond = now;
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  }
  return text;
}

// IPv4-mapped IPv6 peers are shown as plain IPv4, and true IPv6 addresses are put in brackets so
// the colon before the port stays unambiguous.
std::string formatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string out;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) {
    out = "[" + addr.to_string() + "]";
  } else {
    out = addr.to_string();
  }
  out += ':';
  appendNumber(out, ep.port());
  return out;
}

// 1xx, 204 and 304 responses never carry a body or a Content-Length.
bool bodyAllowed(int status) {
  return !(status < 200 || status == 204 || status == 304);
}

// Resource exhaustion and connections aborted before accept are treated as passing, so Serve waits
// and retries; every other error ends Serve.
bool isTemporaryAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec.value() == ENFILE;
}

// One accepted socket: reads requests one after another, dispatches them and writes replies, with
// watch enforcing time limits. Fields are reset for each request in run.
class Connection : public std::enable_shared_from_this<Connection>, public StreamSink {
 public:
  // `owner` keeps `root` and `limits` alive as long as the connection.
  Connection(tcp::socket socket, std::shared_ptr<const void> owner, const Handler& root,
             const Limits& limits)
      : socket_(std::move(socket)),
        watchdog_(socket_.get_executor()),
        owner_(std::move(owner)),
        root_(root),
        limits_(limits) {
    // Errors are ignored; if the peer is already gone, remoteAddr_ stays empty.
    boost::system::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) remoteAddr_ = formatEndpoint(ep);
  }

  // Both coroutines hold self, so the connection lives until both finish. When run ends, close
  // cancels the watchdog, and that lets watch exit too.
  void start() {
    auto self = shared_from_this();
    auto ex = socket_.get_executor();
    asio::co_spawn(ex, self->watch(), [self](std::exception_ptr) {});
    asio::co_spawn(ex, self->run(), [self](std::exception_ptr) { self->close(); });
  }

  // Chunked encoding is chosen only for HTTP/1.1 requests that are not HEAD, and run reads
  // chunked_ to send the final chunk. An HTTP/1.0 stream can only be ended by closing, so
  // keep-alive is dropped.
  asio::awaitable<Status> sendHead(Response& resp) override {
    if (Status s = writeAllowed(); !s) co_return s;
    head_.clear();
    appendHead(resp, /*chunked=*/chunked_ = http11_ && !isHead_);
    if (!http11_) keepAlive_ = false;
    co_return co_await send(asio::buffer(head_), {});
  }

  asio::awaitable<Status> sendChunk(std::string_view data) override {
    if (Status s = writeAllowed(); !s) co_return s;
    // Empty data is skipped because a zero-length chunk would signal the end of the body.
    if (isHead_ || data.empty()) co_return Status{};
    if (!chunked_) co_return co_await send(asio::buffer(data.data(), data.size()), {});
    chunkHead_.clear();
    char hex[20];
    // The chunk size is written in hex, so 300 bytes gives "12c\r\n" before the data.
    auto r = std::to_chars(hex, hex + sizeof hex, data.size(), 16);
    chunkHead_.append(hex, r.ptr).append("\r\n");
    co_return co_await send(asio::buffer(chunkHead_), asio::buffer(data.data(), data.size()),
                            asio::buffer("\r\n", 2));
  }

 private:
  // Closes the socket once the deadline of the operation in flight passes.
  // A steady tick keeps deadline changes free: they are plain stores.
  asio::awaitable<void> watch() {
    // Ticks at a tenth of the shortest limit, clamped to between 5 ms and 1 s. A passed deadline
    // is therefore seen at most one tick late; a shortest limit of 30 s gives a 1 s tick.
    auto tick =
        std::min({limits_.readHeader, limits_.readRequest, limits_.write, limits_.idle}) / 10;
    tick =
        std::clamp<Limits::Duration>(tick, std::chrono::milliseconds(5), std::chrono::seconds(1));
    while (!closed_) {
      watchdog_.expires_after(tick);
      co_await watchdog_.async_wait(tuple);
      // deadline_ is max whenever no I/O is in flight, so time spent in the handler is not cut off
      // here.
      if (!closed_ && Clock::now() >= deadline_) close();
    }
  }

  // Runs its body only once. Closing the socket makes pending reads and writes complete with
  // errors, and cancelling the timer wakes watch so it sees closed_.
  void close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    watchdog_.cancel();
  }

  Status writeAllowed() const {
    if (closed_) return Error("http: connection closed");
    if (Clock::now() >= writeDeadline_) return Error("http: write time limit passed");
    return {};
  }

  template <class... Buffers>
  asio::awaitable<Status> send(asio::const_buffer a, asio::const_buffer b, Buffers... more) {
    std::array<asio::const_buffer, 2 + sizeof...(Buffers)> bufs{a, b, more...};
    deadline_ = writeDeadline_;
    auto [ec, n] = co_await asio::async_write(socket_, bufs, tuple);
    deadline_ = Clock::time_point::max();
    if (ec) {
      close();
      co_return Error::wrap("http: write", Error::fromCode(ec));
    }
    co_return Status{};
  }

  // Drops the handler's Connection and Transfer-Encoding headers, and any Content-Length that
  // would clash with chunking, streaming or a bodiless status, then writes its own framing
  // headers. A buffered body without a length gets one computed from its size.
  void appendHead(const Response& resp, bool chunked) {
    int status = resp.status();
    head_.append(http11_ ? "HTTP/1.1 " : "HTTP/1.0 ");
    appendNumber(head_, static_cast<std::uint64_t>(status));
    head_ += ' ';
    auto reason = http::obsolete_reason(static_cast<http::status>(status));
    head_.append(reason.data(), reason.size());
    head_.append("\r\n");
    bool hasLength = false;
    for (std::size_t i = 0; i < resp.headerCount(); ++i) {
      const auto& h = resp.headerAt(i);
      if (detail::equalsIgnoreCase(h.name, "Content-Length")) {
        if (chunked || resp.streaming() || !bodyAllowed(status)) continue;
        hasLength = true;
      }
      if (detail::equalsIgnoreCase(h.name, "Connection") ||
          detail::equalsIgnoreCase(h.name, "Transfer-Encoding")) {
        continue;
      }
      head_.append(h.name).append(": ").append(h.value).append("\r\n");
    }
    if (chunked) {
      head_.append("Transfer-Encoding: chunked\r\n");
    } else if (!resp.streaming() && !hasLength && bodyAllowed(status)) {
      head_.append("Content-Length: ");
      appendNumber(head_, resp.bodyData().size());
      head_.append("\r\n");
    }
    head_.append("Date: ").append(httpDate()).append("\r\n");
    // A non-chunked stream marks its end by closing, so it says close. HTTP/1.0 needs keep-alive
    // stated explicitly to stay open.
    if (!keepAlive_ || (resp.streaming() && !chunked)) {
      head_.append("Connection: close\r\n");
    } else if (!http11_) {
      head_.append("Connection: keep-alive\r\n");
    }
    head_.append("\r\n");
  }

  // The body can be read once per request. A declared Content-Length over the limit is refused
  // before any bytes are read, and keep-alive is dropped because the unread body would still be on
  // the wire.
  asio::awaitable<Result<std::string>> readBody(std::size_t limit) {
    if (bodyRead_) co_return Error("http: body already read");
    bodyRead_ = true;
    auto& p = *parser_;
    if (p.is_done()) co_return std::string();
    if (auto len = p.content_length(); len && *len > limit) {
      keepAlive_ = false;
      co_return ErrBodyTooLarge();
    }
    // 100 Continue is sent only after the size check passes, and at most once, so a refused upload
    // is never invited.
    if (!sentContinue_ && http11_ &&
        detail::equalsIgnoreCase(p.get()[http::field::expect], "100-continue")) {
      sentContinue_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), tuple);
      if (ec) co_return Error::wrap("http: read body", Error::fromCode(ec));
    }
    p.body_limit(limit);
    // bodyDeadline_ counts from the start of the request, so the headers and the body share the
    // readRequest limit.
    deadline_ = bodyDeadline_;
    auto [ec, n] = co_await http::async_read(socket_, buffer_, p, tuple);
    deadline_ = Clock::time_point::max();
    if (ec == http::error::body_limit) {
      keepAlive_ = false;
      co_return ErrBodyTooLarge();
    }
    if (ec) {
      keepAlive_ = false;
      co_return Error::wrap("http: read body", Error::fromCode(ec));
    }
    co_return std::move(p.get().body());
  }

  // Answers a request that could not be parsed, then the connection closes.
  asio::awaitable<void> sendPlainError(std::string_view statusLine) {
    // The status text is also the body. With Connection: close and no Content-Length, the close
    // marks where the body ends.
    head_.assign("HTTP/1.1 ")
        .append(statusLine)
        .append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
    head_.append(statusLine);
    // Lets watch cut off a client that stops reading this reply.
    deadline_ = Clock::now() + limits_.write;
    co_await asio::async_write(socket_, asio::buffer(head_), tuple);
  }

  asio::awaitable<void> run() {
    bool first = true;
    for (;;) {
      // Wait for the first byte of the next request under the idle limit.
      Clock::time_point start = Clock::now();
      // The first request and pipelined bytes already in buffer_ skip the idle wait; otherwise the
      // idle limit covers the gap until the next byte.
      if (!first && buffer_.size() == 0) {
        deadline_ = start + limits_.idle;
        auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(4096), tuple);
        if (ec) break;
        buffer_.commit(n);
        start = Clock::now();
      }
      first = false;

      // A fresh parser for each request; the body limit is set later by readBody.
      parser_.emplace();
      parser_->header_limit(kHeaderLimit);
      parser_->body_limit(boost::none);
      deadline_ = start + limits_.readHeader;
      auto [ec, n] = co_await http::async_read_header(socket_, buffer_, *parser_, tuple);
      deadline_ = Clock::time_point::max();
      if (ec) {
        // The peer left or watch closed the socket, so no error reply is sent.
        if (closed_ || ec == http::error::end_of_stream || ec == asio::error::eof ||
            ec == asio::error::connection_reset) {
          break;
        }
        if (ec == http::error::header_limit) {
          co_await sendPlainError("431 Request Header Fields Too Large");
        } else {
          co_await sendPlainError("400 Bad Request");
        }
        break;
      }

      auto now = Clock::now();
      // The read limit counts from the first byte of the request, and the write limit from the
      // moment the headers were parsed.
      bodyDeadline_ = start + limits_.readRequest;
      writeDeadline_ = now + limits_.write;
      auto& msg = parser_->get();
      http11_ = msg.version() >= 11;
      keepAlive_ = parser_->keep_alive();
      bodyRead_ = false;
      sentContinue_ = false;
      chunked_ = false;
      auto method = msg.method_string();
      auto target = msg.target();
      isHead_ = msg.method() == http::verb::head;
      if (!request_.reset({method.data(), method.size()}, {target.data(), target.size()},
                          &msg.base(), remoteAddr_)) {
        co_await sendPlainError("400 Bad Request");
        break;
      }
      // The lambda captures this; the Connection outlives the request it serves.
      request_.setBodyReader([this](std::size_t limit) { return readBody(limit); });
      response_.reset(this);

      co_await root_(request_, response_);
      if (closed_) break;

      // A body left unread would be taken for the next request.
      if (!parser_->is_done()) keepAlive_ = false;
      Status sent;
      // A streaming handler already sent its head through sendHead, so only the final chunk is
      // left to write.
      if (response_.streaming()) {
        // A stream cut by the write limit ends with the connection.
        if (Status s = writeAllowed(); !s) {
          sent = s;
        } else if (chunked_) {
          sent = co_await send(asio::buffer("0\r\n\r\n", 5), {});
        }
      } else {
        head_.clear();
        appendHead(response_, false);
        std::string_view body = response_.bodyData();
        // HEAD keeps the Content-Length its body would have had, but no body bytes are sent.
        if (isHead_ || !bodyAllowed(response_.status())) body = {};
        if (Status s = writeAllowed(); !s) {
          sent = s;
        } else {
          sent = co_await send(asio::buffer(head_), asio::buffer(body.data(), body.size()));
        }
      }
      // A write failure, a request without keep-alive, or a stream whose end was marked by closing
      // all end the connection.
      if (!sent || !keepAlive_ || (response_.streaming() && !chunked_)) break;
    }
    close();
  }

  tcp::socket socket_;
  asio::steady_timer watchdog_;
  std::shared_ptr<const void> owner_;
  const Handler& root_;
  const Limits& limits_;
  std::string remoteAddr_;
  boost::beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Request request_;
  Response response_;
  std::string head_;
  std::string chunkHead_;

  // Read by watch; max means no deadline applies.
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point bodyDeadline_;
  Clock::time_point writeDeadline_;
  bool closed_ = false;
  bool http11_ = true;
  bool keepAlive_ = true;
  bool isHead_ = false;
  bool bodyRead_ = false;
  bool sentContinue_ = false;
  bool chunked_ = false;
};

}  // namespace

// Splits host and port at the last colon so bracketed IPv6 hosts work. An empty host (":8080")
// means the IPv6 wildcard, and literal IP addresses are parsed directly. Names are resolved with a
// blocking lookup in a private io_context, and the first result is used.
Result<tcp::endpoint> resolveListenAddr(std::string_view addr) {
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos)
    return Error("address " + std::string(addr) + ": missing port");
  std::string host(addr.substr(0, colon));
  std::string port(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned portNum = 0;
  // The port must be all digits and at most 65535, so "80x" and an empty port are refused.
  auto r = std::from_chars(port.data(), port.data() + port.size(), portNum);
  if (port.empty() || r.ec != std::errc() || r.ptr != port.data() + port.size() ||
      portNum > 65535) {
    return Error("address " + std::string(addr) + ": invalid port");
  }
  if (host.empty()) return tcp::endpoint(tcp::v6(), static_cast<unsigned short>(portNum));
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(ip, static_cast<unsigned short>(portNum));
  asio::io_context resolveContext;
  tcp::resolver resolver(resolveContext);
  auto results = resolver.resolve(host, port, ec);
  if (ec || results.empty()) {
    // An empty result with no error code is reported as host_not_found.
    return Error::wrap("lookup " + host, Error::fromCode(ec ? ec : asio::error::host_not_found));
  }
  return results.begin()->endpoint();
}

// Shared with every Connection as its owner, so root and limits stay valid as long as any
// connection uses them.
struct HttpServer::State {
  State(asio::any_io_executor ex, Handler h, Limits l)
      : acceptor(ex), root(std::move(h)), limits(l) {}
  tcp::acceptor acceptor;
  Handler root;
  Limits limits;
  std::string addr;
};

HttpServer::HttpServer(asio::any_io_executor executor, Handler root, Limits limits)
    : state_(std::make_shared<State>(std::move(executor), std::move(root), limits)) {}

// Closing the acceptor makes a pending accept fail with an error that Serve does not retry, so
// Serve returns.
HttpServer::~HttpServer() {
  boost::system::error_code ec;
  state_->acceptor.close(ec);
}

Status HttpServer::Listen(std::string_view addr) {
  state_->addr = addr;
  auto fail = [&](std::string_view op, const boost::system::error_code& ec) {
    return Error::wrap("listen tcp " + std::string(addr) + ": " + std::string(op),
                       Error::fromCode(ec));
  };
  auto ep = resolveListenAddr(addr);
  if (!ep) return Error::wrap("listen tcp " + std::string(addr), ep.error());
  auto& acc = state_->acceptor;
  boost::system::error_code ec;
  // An empty host, as in ":8080", means listen on every interface.
  bool anyHost = addr.substr(0, addr.rfind(':')).empty();
  acc.open(ep->protocol(), ec);
  if (ec && anyHost) {  // no IPv6 here: all IPv4 interfaces then
    *ep = tcp::endpoint(tcp::v4(), ep->port());
    acc.open(ep->protocol(), ec);
  }
  if (ec) return fail("socket", ec);
  // Dual-stack, so IPv4 clients also reach the IPv6 wildcard socket. A failure here is not
  // checked, because the next call overwrites ec.
  if (ep->protocol() == tcp::v6() && anyHost) acc.set_option(asio::ip::v6_only(false), ec);
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  acc.bind(*ep, ec);
  if (ec) {
    acc.close();
    return fail("bind", ec);
  }
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acc.close();
    return fail("listen", ec);
  }
  return {};
}

tcp::endpoint HttpServer::localEndpoint() const {
  boost::system::error_code ec;
  return state_->acceptor.local_endpoint(ec);
}

// Holds its own copy of state_, so the acceptor and handler stay alive while the loop runs.
asio::awaitable<Status> HttpServer::Serve() {
  auto state = state_;
  auto ex = co_await asio::this_coro::executor;
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(tuple);
    if (ec) {
      if (!isTemporaryAcceptError(ec)) {
        co_return Error::wrap("accept tcp " + state->addr, Error::fromCode(ec));
      }
      asio::steady_timer pause(ex, backoff);
      co_await pause.async_wait(tuple);
      // Backoff doubles from 5 ms (10, 20, ... 640) up to a 1000 ms cap and goes back to 5 ms
      // after the next successful accept.
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    // Passes state as the owner that keeps the root handler and limits alive for this connection.
    auto conn = std::make_shared<Connection>(std::move(socket), state, state->root, state->limits);
    conn->start();
  }
}

}  // namespace postvale::server
