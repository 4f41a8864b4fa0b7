// The HTTP/1.1 listener: one coroutine per connection on the io thread, each
// request read with Beast's parser and answered by the root handler.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string_view>

#include "common/result.hpp"
#include "server/handler.hpp"

namespace postvale::server {

// Time limits applied to every connection and route.
struct Limits {
  using Duration = std::chrono::steady_clock::duration;
  // From the first byte of a request to the end of its headers.
  Duration readHeader = std::chrono::seconds(10);
  // From the first byte of a request to the end of its body.
  Duration readRequest = std::chrono::seconds(60);
  // Writes fail once this much time has passed since the headers were read.
  Duration write = std::chrono::seconds(300);
  // How long a keep-alive connection may wait for its next request.
  Duration idle = std::chrono::seconds(120);
};

// ":8080" (all interfaces), "host:port" or "[v6]:port"; host names resolved.
Result<boost::asio::ip::tcp::endpoint> resolveListenAddr(std::string_view addr);

class HttpServer {
 public:
  HttpServer(boost::asio::any_io_executor executor, Handler root, Limits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens, binds and listens on `addr`.
  Status Listen(std::string_view addr);
  boost::asio::ip::tcp::endpoint localEndpoint() const;
  // Accepts connections until the listener fails, and returns that failure.
  boost::asio::awaitable<Status> Serve();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace postvale::server
