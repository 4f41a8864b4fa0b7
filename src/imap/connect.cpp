/*
 * Opens one IMAP connection, secures it according to the flags, and logs in, returning a Client
 * that owns the connection. The order is fixed: connect and read the greeting, then possibly
 * STARTTLS, then LOGIN. Any failure after the greeting sends LOGOUT before the error is returned,
 * and LOGOUT's own outcome is discarded.
 */
#include "imap/connect.hpp"

#include <boost/asio/this_coro.hpp>

namespace postvale::imapclient {

namespace {

// LOGOUT's outcome is dropped because the caller is already returning an error of its own.
awaitable<void> logoutQuietly(Connection& c) {
  (void)co_await c.logout();
}

}  // namespace

awaitable<Result<std::unique_ptr<Client>>> Connect(std::string host, int port, bool useTLS,
                                                   std::string username, std::string password,
                                                   bool allowInsecurePlaintext, bool tlsSkipVerify,
                                                   ConnectionOptions options) {
  // The address is built before the port check, so even the invalid-port error names it.
  const std::string address = host + ":" + std::to_string(port);
  // The check keeps the later cast to uint16_t from wrapping. Without it, port 70000 would become
  // 4464.
  if (port <= 0 || port > 65535) {
    co_return Error::wrap("imap connect " + address, Error("invalid port"));
  }
  auto executor = co_await boost::asio::this_coro::executor;
  auto conn = std::make_unique<Connection>(executor, std::move(options));

  if (auto st = co_await conn->open(host, static_cast<std::uint16_t>(port), useTLS, tlsSkipVerify);
      !st) {
    co_return Error::wrap("imap connect " + address, st.error());
  }

  if (!useTLS) {
    bool hasStartTls = false;
    // If the capability query itself fails, hasStartTls stays false, and the request then falls to
    // the plaintext rule below.
    if (auto caps = co_await conn->supports("STARTTLS"); caps) hasStartTls = *caps;
    if (hasStartTls) {
      if (auto st = co_await conn->startTls(); !st) {
        co_await logoutQuietly(*conn);
        co_return Error::wrap("imap starttls", st.error());
      }
    } else if (!allowInsecurePlaintext) {
      co_await logoutQuietly(*conn);
      co_return Error("imap " + address +
                      ": server does not advertise STARTTLS and allow_insecure_plaintext is false");
    }
  }

  if (auto st = co_await conn->login(username, password); !st) {
    co_await logoutQuietly(*conn);
    // The error's text joins ErrAuthFailed's text with the server's cause, and the error keeps
    // ErrAuthFailed as its cause so callers can recognise it.
    co_return Error(ErrAuthFailed.text() + ": " + st.error().text(), ErrAuthFailed);
  }
  co_return std::make_unique<Client>(std::move(conn));
}

}  // namespace postvale::imapclient
