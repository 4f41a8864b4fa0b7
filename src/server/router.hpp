// Method-and-path routing with one-segment {name} wildcards.
//
// A request matches a route when its method equals the route's (a GET route
// also answers HEAD) and its path has the route's segments; a literal segment
// wins over a wildcard, and a wildcard matches exactly one non-empty segment.
// Everything without a match goes to the fallback (the static files), so no
// request is ever answered 405. A path that is not clean is first redirected
// (301) to its cleaned form.
#pragma once

#include <boost/container/small_vector.hpp>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/handler.hpp"

namespace postvale::server {

// Go's path.Clean, rooted, keeping a trailing slash: "" -> "/",
// "/a//b/./c/.." -> "/a/b", "/a/" -> "/a/".
std::string cleanPath(std::string_view p);

class Router {
 public:
  explicit Router(Handler fallback) : fallback_(std::move(fallback)) {}

  // `pattern` is an absolute path whose segments are literals or {name}.
  void add(std::string_view method, std::string_view pattern, Handler handler);

  // The handler for `method` and the escaped `rawPath`, or nullptr. Fills
  // `params` with the decoded wildcard values, in pattern order.
  const Handler* match(std::string_view method, std::string_view rawPath,
                       std::vector<std::pair<std::string_view, std::string>>& params) const;

  // Redirects unclean paths, then dispatches to a route or the fallback.
  boost::asio::awaitable<void> serve(Request& req, Response& resp) const;
  Handler handler() const {
    return [this](Request& req, Response& resp) { return serve(req, resp); };
  }

 private:
  struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;
    std::unique_ptr<Node> wildcard;
    std::string wildcardName;
    std::map<std::string, Handler, std::less<>> handlers;  // by method
  };
  using Segments = boost::container::small_vector<std::string_view, 8>;
  const Handler* find(const Node& node, std::string_view method, const Segments& segments,
                      std::size_t i,
                      std::vector<std::pair<std::string_view, std::string>>& params) const;

  Node root_;
  Handler fallback_;
};

}  // namespace postvale::server
