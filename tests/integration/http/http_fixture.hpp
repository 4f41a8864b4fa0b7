// An in-process server on an ephemeral loopback port, its io thread, and a
// blocking client that speaks raw HTTP/1.1 to it.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "config/config.hpp"
#include "server/http_server.hpp"
#include "server/server.hpp"

namespace postvale::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

struct Reply {
  int status = 0;
  http::fields headers;
  std::string body;
  std::string header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : std::string(it->value());
  }
  std::size_t count(std::string_view name) const { return headers.count(name); }
};

// One client connection; every read waits at most two seconds.
class Client {
 public:
  // `from` picks the local address (any of 127.0.0.0/8) the request comes from.
  explicit Client(unsigned short port, const char* from = nullptr) : socket_(ioc_) {
    if (from) {
      socket_.open(tcp::v4());
      socket_.bind(tcp::endpoint(asio::ip::make_address(from), 0));
    }
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{2, 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(std::string_view raw) { asio::write(socket_, asio::buffer(raw)); }
  // Reads one reply; nullopt when the connection ends first.
  std::optional<Reply> read(bool head = false) {
    http::response_parser<http::string_body> p;
    p.skip(head);
    p.body_limit(boost::none);
    boost::system::error_code ec;
    http::read(socket_, buffer_, p, ec);
    if (ec) return std::nullopt;
    Reply r;
    r.status = p.get().result_int();
    r.headers = p.get().base();
    r.body = p.get().body();
    return r;
  }
  std::optional<Reply> request(std::string_view raw, bool head = false) {
    send(raw);
    return read(head);
  }
  std::size_t readSome(char* buf, std::size_t n, boost::system::error_code& ec) {
    return socket_.read_some(asio::buffer(buf, n), ec);
  }
  // True when the server has closed the connection (EOF or reset).
  bool closedByPeer() {
    char c;
    boost::system::error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(&c, 1), ec);
    return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
  }

 private:
  asio::io_context ioc_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

class HttpServerTest : public ::testing::Test {
 protected:
  // Starts the server; routes may be added in `addRoutes`, before it runs.
  void start(server::Limits limits = {}, bool cookieSecure = false,
             std::function<void(server::Tree&)> addRoutes = {}) {
    cfg_.Server.CookieSecure = cookieSecure;
    server::Options options = options_;
    if (!options.sessionClock) options.sessionClock = [this] { return now_; };
    tree_ = server::New(cfg_, ioc_.get_executor(), std::move(options));
    if (addRoutes) addRoutes(*tree_);
    http_ = std::make_unique<server::HttpServer>(ioc_.get_executor(), tree_->root, limits);
    Status s = http_->Listen("127.0.0.1:0");
    ASSERT_TRUE(s.ok()) << s.error().text();
    port_ = http_->localEndpoint().port();
    asio::co_spawn(ioc_, http_->Serve(), asio::detached);
    io_ = std::thread([this] { ioc_.run(); });
  }

  void TearDown() override {
    work_.reset();
    ioc_.stop();
    if (io_.joinable()) io_.join();
  }

  // Runs `f` on the io thread, which owns the server's state, and waits.
  template <class F>
  auto onIo(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(ioc_, [&task] { task(); });
    return result.get();
  }

  std::optional<Reply> get(std::string_view raw, bool head = false) {
    Client c(port_);
    return c.request(raw, head);
  }

  config::Config cfg_;
  // Passed to server::New; the session clock defaults to now_.
  server::Options options_;
  asio::io_context ioc_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
  std::unique_ptr<server::Tree> tree_;
  std::unique_ptr<server::HttpServer> http_;
  unsigned short port_ = 0;
  std::thread io_;
};

}  // namespace postvale::testing
