/*
 * Routes requests through a tree of path segments. add() grows one node per pattern segment, each
 * node having literal children keyed by text and at most one wildcard child, and files the handler
 * under its method at the last node. serve() redirects a decoded path that is not clean, then
 * match() splits the raw path and find() walks the tree depth first, trying the literal child
 * before the wildcard and backtracking when a branch yields no handler. Wildcard values become the
 * request's path parameters; anything unmatched goes to the fallback.
 */
#include "server/router.hpp"

#include <stdexcept>

#include "server/url.hpp"

namespace postvale::server {

namespace {

using Segments = boost::container::small_vector<std::string_view, 8>;

// Drops one leading slash and keeps empty segments: "/a//b/" gives "a", "", "b", "", and "/" gives
// one empty segment.
Segments splitSegments(std::string_view path) {
  Segments out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// True when cleanPath would return `p` unchanged; allocates nothing.
bool isClean(std::string_view p) {
  // An empty, "." or ".." segment rejects the path, except an empty last segment (a trailing
  // slash, or "/" itself), which cleanPath keeps.
  if (p.empty() || p.front() != '/') return false;
  std::size_t i = 1;
  for (;;) {
    std::size_t slash = p.find('/', i);
    std::string_view seg = p.substr(i, slash == std::string_view::npos ? p.npos : slash - i);
    if (slash == std::string_view::npos) return seg != "." && seg != "..";
    if (seg.empty() || seg == "." || seg == "..") return false;
    i = slash + 1;
  }
}

}  // namespace

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> kept;
  std::string_view rest = p;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Empty and "." segments vanish; ".." drops the last kept segment and is ignored at the root,
    // so "/../a" becomes "/a".
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(seg);
  }
  std::string out;
  for (auto seg : kept) {
    out += '/';
    out.append(seg);
  }
  if (out.empty()) return "/";
  if (p.back() == '/') out += '/';
  return out;
}

// Throws std::invalid_argument for a pattern not starting with '/', for differently named
// wildcards at the same position, and for a repeated method and pattern.
void Router::add(std::string_view method, std::string_view pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("route pattern must start with '/': " + std::string(pattern));
  }
  Node* node = &root_;
  for (auto seg : splitSegments(pattern)) {
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      std::string_view name = seg.substr(1, seg.size() - 2);
      if (!node->wildcard) {
        node->wildcard = std::make_unique<Node>();
        node->wildcardName = std::string(name);
      } else if (node->wildcardName != name) {
        throw std::invalid_argument("conflicting wildcard names in " + std::string(pattern));
      }
      node = node->wildcard.get();
    } else {
      auto& child = node->literal[std::string(seg)];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
  }
  if (!node->handlers.emplace(std::string(method), std::move(handler)).second) {
    throw std::invalid_argument("duplicate route " + std::string(method) + " " +
                                std::string(pattern));
  }
}

const Handler* Router::find(const Node& node, std::string_view method, const Segments& segments,
                            std::size_t i,
                            std::vector<std::pair<std::string_view, std::string>>& params) const {
  if (i == segments.size()) {
    auto it = node.handlers.find(method);
    // HEAD falls back to GET only where no HEAD handler is registered.
    if (it == node.handlers.end() && method == "HEAD") it = node.handlers.find("GET");
    return it == node.handlers.end() ? nullptr : &it->second;
  }
  std::string_view seg = segments[i];
  std::string decoded;
  // Segments are decoded one at a time after splitting, so "a%2Fb" stays one segment "a/b"; a
  // malformed escape fails the whole match.
  if (seg.find('%') != std::string_view::npos) {
    auto d = percentDecode(seg, false);
    if (!d) return nullptr;
    decoded = std::move(*d);
    seg = decoded;
  }
  if (auto it = node.literal.find(seg); it != node.literal.end()) {
    if (const Handler* h = find(*it->second, method, segments, i + 1, params)) return h;
  }
  // Reached only when the literal branch fails, never for an empty segment; popping on failure
  // leaves params with just the matched wildcards, in pattern order.
  if (node.wildcard && !seg.empty()) {
    params.emplace_back(node.wildcardName, std::string(seg));
    if (const Handler* h = find(*node.wildcard, method, segments, i + 1, params)) return h;
    params.pop_back();
  }
  return nullptr;
}

const Handler* Router::match(std::string_view method, std::string_view rawPath,
                             std::vector<std::pair<std::string_view, std::string>>& params) const {
  return find(root_, method, splitSegments(rawPath), 0, params);
}

boost::asio::awaitable<void> Router::serve(Request& req, Response& resp) const {
  // Checked on the decoded path, so escaped dot segments redirect too. Example: "/a/../b?x=1" gets
  // Location "/b?x=1": the cleaned path re-escaped, the raw query appended unchanged.
  if (!isClean(req.path())) {
    std::string clean = cleanPath(req.path());
    std::string location = escapePath(clean);
    if (!req.rawQuery().empty()) location.append("?").append(req.rawQuery());
    resp.setHeader("Location", location);
    if (req.method() == "GET" || req.method() == "HEAD") {
      resp.setHeader("Content-Type", "text/html; charset=utf-8");
      resp.body("<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n");
    }
    resp.setStatus(301);
    co_return;
  }
  std::vector<std::pair<std::string_view, std::string>> params;
  if (const Handler* h = match(req.method(), req.rawPath(), params)) {
    for (auto& [name, value] : params) req.setPathParam(name, std::move(value));
    co_await (*h)(req, resp);
    co_return;
  }
  co_await fallback_(req, resp);
}

}  // namespace postvale::server
