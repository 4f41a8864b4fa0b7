// The two layers every request passes before the router: security headers,
// then the CSRF check of state-changing API calls.
#pragma once

#include <string_view>

#include "server/handler.hpp"
#include "session/store.hpp"

namespace postvale::handlers {

// True for exactly "GET", "HEAD" and "OPTIONS" (case-sensitive).
bool isSafeMethod(std::string_view method);

// Constant-time comparison; texts of unequal length are unequal.
bool tokensEqual(std::string_view a, std::string_view b);

// Sets the four security headers on every reply, then calls `next`.
server::Handler SecurityHeaders(server::Handler next);

// Refuses (403) a state-changing /api/ request of a live session whose
// X-CSRF-Token header does not equal the session's token. `store` must
// outlive the handler.
server::Handler CSRFProtect(server::Handler next, const session::Store& store);

}  // namespace postvale::handlers
