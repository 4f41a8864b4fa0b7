// Sign-in and sign-out. A sign-in is accepted exactly when the user's IMAP
// server accepts the credentials; the session then carries them in memory.
#pragma once

#include <cstddef>
#include <string>

#include "config/config.hpp"
#include "imap/connection.hpp"
#include "server/handler.hpp"
#include "session/store.hpp"

namespace postvale::handlers {

// The JSON body of POST /api/login. The seven server keys are read only when
// server_name is empty (a server of the user's own).
struct loginRequest {
  std::string Username;
  std::string Password;
  std::string ServerName;
  std::string IMAPHost;
  int IMAPPort = 0;
  bool IMAPTLS = false;
  bool TLSSkipVerify = false;
  std::string SMTPHost;
  int SMTPPort = 0;
  bool SMTPStart = false;
};

// A login body is a few hundred bytes; anything past this is refused
// unread as an invalid body.
inline constexpr std::size_t kMaxLoginBody = 16 * 1024;

class AuthHandler {
 public:
  // `cfg` and `sessions` must outlive the handler. `imapOptions` lets tests
  // trust their own test server's certificate and shorten time limits.
  AuthHandler(const config::Config& cfg, session::Store& sessions,
              imapclient::ConnectionOptions imapOptions = {});

  boost::asio::awaitable<void> Login(server::Request& req, server::Response& resp);
  boost::asio::awaitable<void> Logout(server::Request& req, server::Response& resp);

 private:
  const config::Config& cfg_;
  session::Store& sessions_;
  imapclient::ConnectionOptions imapOptions_;
};

}  // namespace postvale::handlers
