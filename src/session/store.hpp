// In-memory sessions of signed-in users, found again through a cookie.
//
// All members are used from the io thread only (see src/server/README.md), so
// the table needs no lock; the deletion hook still runs only after the table
// has been updated, so it may use the store.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace postvale::session {

using Clock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr std::string_view kSessionCookie = "postvale_session";
inline constexpr std::string_view kCSRFCookie = "postvale_csrf";
inline constexpr std::chrono::seconds kLifetime{86400};
inline constexpr std::chrono::seconds kReapInterval{600};

// One signed-in session; never changed after Create.
struct Data {
  std::string Username;
  std::string Password;
  std::string IMAPHost;
  int IMAPPort = 0;
  bool IMAPTLS = false;
  bool IMAPTLSSkipVerify = false;
  std::string SMTPHost;
  int SMTPPort = 0;
  bool SMTPStart = false;
  std::string CSRFToken;
  std::chrono::system_clock::time_point ExpiresAt;
};

// 32 bytes from the OS random source as 64 lowercase hex digits. Aborts the
// process if the random source fails: a weaker token is never made.
std::string newToken();

struct Found {
  Data data;
  std::string id;
  bool found = false;
};

class Store {
 public:
  // Starts the reaper on `executor`. `clock` defaults to the system clock.
  Store(boost::asio::any_io_executor executor, bool cookieSecure, Clock clock = {});
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  void SetOnDelete(std::function<void(const std::string& id)> hook) { onDelete_ = std::move(hook); }

  std::string Create(Data data);
  std::optional<Data> Get(std::string_view id) const;
  void Delete(const std::string& id);
  // The session named by the first postvale_session cookie. `id` is the
  // cookie's value whether or not the session is live.
  template <class Request>
  Found FromRequest(const Request& r) const {
    std::optional<std::string> id = r.cookie(kSessionCookie);
    if (!id) return {};
    return fromId(std::move(*id));
  }

  // Set-Cookie header values, attributes in a fixed order.
  std::string sessionCookie(std::string_view id) const;
  std::string csrfCookie(std::string_view token) const;
  std::array<std::string, 2> clearCookies() const;

  template <class Response>
  void SetCookie(Response& w, std::string_view id) const {
    w.addHeader("Set-Cookie", sessionCookie(id));
  }
  template <class Response>
  void SetCSRFCookie(Response& w, std::string_view token) const {
    w.addHeader("Set-Cookie", csrfCookie(token));
  }
  template <class Response>
  void ClearCookie(Response& w) const {
    for (auto& c : clearCookies()) w.addHeader("Set-Cookie", c);
  }

  // One reaper pass: removes expired sessions, then calls the hook for each.
  void reap();
  std::size_t size() const { return sessions_.size(); }

 private:
  Found fromId(std::string id) const;
  void startReaper(boost::asio::any_io_executor executor);

  std::unordered_map<std::string, Data> sessions_;
  bool cookieSecure_;
  Clock clock_;
  std::function<void(const std::string&)> onDelete_;
  std::unique_ptr<boost::asio::steady_timer> reaper_;
};

}  // namespace postvale::session
