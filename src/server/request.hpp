// One HTTP request as handlers see it. Header-only: the session store and the
// handlers use it without linking the server library; the connection that
// owns the socket plugs in the body reader.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/fields.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/result.hpp"
#include "server/url.hpp"

namespace postvale::server {

// The error of readBody when the body is longer than the caller's limit.
inline const Error& ErrBodyTooLarge() {
  static const Error e("http: request body too large");
  return e;
}

namespace detail {

inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

inline std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// RFC 7230 token characters, the only ones allowed in a cookie name.
inline bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// A cookie value as browsers send it: optionally quoted, printable ASCII
// without '"', ';' or '\'. Invalid values drop the cookie.
inline std::optional<std::string_view> parseCookieValue(std::string_view v) {
  if (v.size() > 1 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f || c == '"' || c == ';' || c == '\\') return std::nullopt;
  }
  return v;
}

}  // namespace detail

class Request {
 public:
  using BodyReader = std::function<boost::asio::awaitable<Result<std::string>>(std::size_t)>;

  Request() = default;
  // `fields` must outlive the request; `target` is the raw request target.
  // Returns false when the target's path has a malformed escape.
  bool reset(std::string_view method, std::string_view target,
             const boost::beast::http::fields* fields, std::string_view remoteAddr) {
    method_ = method;
    target_ = target;
    fields_ = fields ? fields : &noFields_;
    remoteAddr_ = remoteAddr;
    params_.clear();
    bodyReader_ = nullptr;
    std::string_view rawPath = target.substr(0, target.find('?'));
    rawQuery_ = rawPath.size() < target.size() ? target.substr(rawPath.size() + 1) : "";
    if (rawPath.find('%') == std::string_view::npos) {
      path_.assign(rawPath);
      return true;
    }
    auto decoded = percentDecode(rawPath, false);
    if (!decoded) return false;
    path_ = std::move(*decoded);
    return true;
  }

  std::string_view method() const { return method_; }
  // The request target as sent: escaped path plus "?query" if any.
  std::string_view target() const { return target_; }
  // The decoded path.
  const std::string& path() const { return path_; }
  // The path exactly as sent, escapes included.
  std::string_view rawPath() const { return target_.substr(0, target_.find('?')); }
  std::string_view rawQuery() const { return rawQuery_; }
  // "ip:port", or "[v6]:port".
  std::string_view remoteAddr() const { return remoteAddr_; }

  // The first value of query parameter `name`, decoded ('+' is a space);
  // nullopt when absent, "" when present and empty. Pairs with malformed
  // escapes or a ';' are skipped.
  std::optional<std::string> query(std::string_view name) const {
    std::string_view rest = rawQuery_;
    while (!rest.empty()) {
      std::size_t amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
      std::size_t eq = pair.find('=');
      auto key = percentDecode(pair.substr(0, eq), true);
      if (!key || *key != name) continue;
      auto value = percentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
      if (!value) continue;
      return value;
    }
    return std::nullopt;
  }

  // The decoded value of the route's {name} segment, "" if the route has none.
  std::string_view pathParam(std::string_view name) const {
    for (const auto& [k, v] : params_) {
      if (k == name) return v;
    }
    return {};
  }
  void setPathParam(std::string_view name, std::string value) {
    params_.emplace_back(name, std::move(value));
  }

  // The first value of header `name` (any letter case); "" when absent.
  std::string_view header(std::string_view name) const {
    auto it = fields_->find(name);
    if (it == fields_->end()) return {};
    return {it->value().data(), it->value().size()};
  }
  bool hasHeader(std::string_view name) const { return fields_->find(name) != fields_->end(); }
  const boost::beast::http::fields& fields() const { return *fields_; }

  // The first cookie called `name` across all Cookie headers, parsed the way
  // browsers' cookies are read by Go's net/http.
  std::optional<std::string> cookie(std::string_view name) const {
    auto range = fields_->equal_range(boost::beast::http::field::cookie);
    for (auto it = range.first; it != range.second; ++it) {
      std::string_view line(it->value().data(), it->value().size());
      while (!line.empty()) {
        std::size_t semi = line.find(';');
        std::string_view part = detail::trimSpace(line.substr(0, semi));
        line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
        if (part.empty()) continue;
        std::size_t eq = part.find('=');
        std::string_view n = detail::trimSpace(part.substr(0, eq));
        if (n != name || n.empty()) continue;
        bool validName = true;
        for (char c : n) validName = validName && detail::isTokenChar(c);
        if (!validName) continue;
        auto v = detail::parseCookieValue(eq == std::string_view::npos ? "" : part.substr(eq + 1));
        if (!v) continue;
        return std::string(*v);
      }
    }
    return std::nullopt;
  }

  // Reads the whole body, at most `limit` bytes (ErrBodyTooLarge beyond),
  // under the server's time limit for the whole request. The body is read
  // only when a handler asks for it; call it at most once.
  boost::asio::awaitable<Result<std::string>> readBody(std::size_t limit) {
    if (!bodyReader_) co_return std::move(testBody_);
    co_return co_await bodyReader_(limit);
  }
  void setBodyReader(BodyReader reader) { bodyReader_ = std::move(reader); }
  // For requests made in tests: the body readBody returns.
  void setBody(std::string body) { testBody_ = std::move(body); }

 private:
  std::string_view method_;
  std::string_view target_;
  std::string_view rawQuery_;
  std::string_view remoteAddr_;
  std::string path_;
  const boost::beast::http::fields* fields_ = &noFields_;
  boost::beast::http::fields noFields_;
  std::vector<std::pair<std::string_view, std::string>> params_;
  BodyReader bodyReader_;
  std::string testBody_;
};

}  // namespace postvale::server
