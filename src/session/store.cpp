/*
 * Keeps sessions in memory keyed by random ids. Create issues a fresh id and CSRF token with an
 * expiry from the injected clock; Get refuses an expired entry even before the periodic reap
 * removes it; Delete and reap both report each removed id to the delete callback. The cookie
 * builders format Set-Cookie values whose Secure attribute follows the store's flag.
 */
#include "session/store.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/periodic.hpp"

namespace postvale::session {

namespace asio = boost::asio;

std::string newToken() {
  unsigned char bytes[32];
  // A failed random source aborts the process, so no id is ever built from unfilled bytes. The 32
  // bytes become 64 lowercase hex characters, high nibble first.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::fputs("session: random source failed\n", stderr);
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0xF];
  }
  return out;
}

Store::Store(asio::any_io_executor executor, bool cookieSecure, Clock clock)
    : cookieSecure_(cookieSecure), clock_(std::move(clock)) {
  // Without an injected clock, the system clock is used.
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
  startReaper(std::move(executor));
}

std::string Store::Create(Data data) {
  std::string id = newToken();
  data.CSRFToken = newToken();
  data.ExpiresAt = clock_() + kLifetime;
  // insert_or_assign overwrites an entry that already holds this id.
  sessions_.insert_or_assign(id, std::move(data));
  return id;
}

std::optional<Data> Store::Get(std::string_view id) const {
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return std::nullopt;
  // Usable up to and including the instant of expiry.
  if (clock_() > it->second.ExpiresAt) return std::nullopt;
  return it->second;
}

void Store::Delete(const std::string& id) {
  // The callback runs only when an entry was actually removed; deleting an unknown id does
  // nothing.
  bool held = sessions_.erase(id) > 0;
  if (held && onDelete_) onDelete_(id);
}

Found Store::fromId(std::string id) const {
  Found f;
  if (auto d = Get(id)) {
    f.data = std::move(*d);
    f.found = true;
  }
  f.id = std::move(id);
  return f;
}

std::string Store::sessionCookie(std::string_view id) const {
  std::string c;
  c.append(kSessionCookie).append("=").append(id).append("; Path=/; Max-Age=86400; HttpOnly");
  if (cookieSecure_) c.append("; Secure");
  c.append("; SameSite=Lax");
  return c;
}

std::string Store::csrfCookie(std::string_view token) const {
  std::string c;
  c.append(kCSRFCookie).append("=").append(token).append("; Path=/; Max-Age=86400");
  if (cookieSecure_) c.append("; Secure");
  c.append("; SameSite=Lax");
  return c;
}

std::array<std::string, 2> Store::clearCookies() const {
  // Empty values with Max-Age=0 make the browser drop both cookies.
  std::string tail = "=; Path=/; Max-Age=0";
  if (cookieSecure_) tail.append("; Secure");
  return {std::string(kSessionCookie) + tail, std::string(kCSRFCookie) + tail};
}

void Store::reap() {
  auto now = clock_();
  std::vector<std::string> expired;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // Uses < where Get uses >, so an entry expiring exactly now survives both. Callbacks run only
    // after the loop, so one that changes sessions_ cannot disturb the iteration.
    if (it->second.ExpiresAt < now) {
      expired.push_back(it->first);
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  if (!onDelete_) return;
  for (const auto& id : expired) onDelete_(id);
}

void Store::startReaper(asio::any_io_executor executor) {
  // The store lives for the whole process; the reaper never stops.
  // The timer belongs to the store: destroying the store cancels the wait,
  // and the loop then ends without touching the store.
  reaper_ = std::make_unique<asio::steady_timer>(executor);
  startPeriodic(*reaper_, kReapInterval, [this] { reap(); });
}

}  // namespace postvale::session
