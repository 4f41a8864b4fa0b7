// Requests made in memory, and running a handler to completion.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/fields.hpp>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "server/handler.hpp"

namespace postvale::server::testing {

// Owns the storage a Request points into.
struct TestRequest {
  // req points into method, target and fields. These are declared before req, so they are fully
  // built before the body calls reset.
  TestRequest(std::string m, std::string t,
              std::vector<std::pair<std::string, std::string>> headers = {})
      : method(std::move(m)), target(std::move(t)) {
    for (auto& [n, v] : headers) fields.insert(n, v);
    // valid records what reset returned. The peer address is fixed for every test request.
    valid = req.reset(method, target, &fields, "127.0.0.1:40000");
  }
  // Copying is deleted because a copy's req would still point into the original's strings and
  // fields.
  TestRequest(const TestRequest&) = delete;

  std::string method;
  std::string target;
  boost::beast::http::fields fields;
  Request req;
  bool valid = false;
};

inline void run(const Handler& h, Request& req, Response& resp) {
  boost::asio::io_context ioc;
  std::exception_ptr failure;
  // The completion handler keeps any exception thrown by the handler. run returns once the
  // coroutine finishes, and the exception is then rethrown in the test's own thread.
  boost::asio::co_spawn(ioc, h(req, resp), [&](std::exception_ptr e) { failure = e; });
  ioc.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace postvale::server::testing
