/*
 * Wraps request handlers in two layers. SecurityHeaders sets four fixed security headers on every
 * reply and then passes the request on. CSRFProtect sits in front of state-changing /api/ calls
 * and answers 403 itself when a live session's token header does not match. The two helpers at the
 * top decide which methods count as safe and compare tokens.
 */
#include "handlers/middleware.hpp"

#include <openssl/crypto.h>

#include "handlers/json.hpp"

namespace postvale::handlers {

namespace {

// Sent unchanged as the Content-Security-Policy header by SecurityHeaders.
constexpr std::string_view kCSP =
    "default-src 'self'; img-src 'self' data:; script-src 'self' 'unsafe-inline'; "
    "style-src 'self' 'unsafe-inline'; frame-src 'self'; connect-src 'self'; "
    "form-action 'self'; base-uri 'self'; object-src 'none'";

}  // namespace

bool isSafeMethod(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

bool tokensEqual(std::string_view a, std::string_view b) {
  // Checking the length first is what lets CRYPTO_memcmp run over equal-sized buffers, so the time
  // taken depends on the length alone, not on where the bytes differ.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

server::Handler SecurityHeaders(server::Handler next) {
  return [next = std::move(next)](server::Request& req,
                                  server::Response& resp) -> boost::asio::awaitable<void> {
    // The headers are set before `next` runs, so any reply `next` writes already carries them.
    resp.setHeader("X-Content-Type-Options", "nosniff");
    resp.setHeader("X-Frame-Options", "DENY");
    resp.setHeader("Referrer-Policy", "strict-origin-when-cross-origin");
    resp.setHeader("Content-Security-Policy", kCSP);
    co_await next(req, resp);
  };
}

server::Handler CSRFProtect(server::Handler next, const session::Store& store) {
  return [next = std::move(next), &store](server::Request& req,
                                          server::Response& resp) -> boost::asio::awaitable<void> {
    const std::string& path = req.path();
    // For example, POST /api/messages is guarded, while POST /api/login, GET /api/messages and
    // POST /upload are not.
    bool guarded = !isSafeMethod(req.method()) && path.starts_with("/api/") &&
                   path != "/api/login" && path != "/api/logout";
    if (guarded) {
      session::Found s = store.FromRequest(req);
      // A guarded request with no session found is passed on without any token check.
      if (s.found) {
        std::string_view token = req.header("X-CSRF-Token");
        // A missing header is refused without comparing. A present one must equal the session's
        // token byte for byte.
        if (token.empty() || !tokensEqual(token, s.data.CSRFToken)) {
          jsonErr(resp, 403, "csrf token missing or invalid");
          co_return;
        }
      }
    }
    co_await next(req, resp);
  };
}

}  // namespace postvale::handlers
