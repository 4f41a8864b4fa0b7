// Opening, securing and logging in one IMAP connection under the transport
// policy: implicit TLS, or STARTTLS whenever the server offers it; plain
// text only when the server offers no STARTTLS and the operator allows it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "imap/client.hpp"
#include "imap/errors.hpp"

namespace postvale::imapclient {

// Errors: "imap connect <host:port>: ..." before the greeting,
// "imap starttls: ...", "imap <host:port>: server does not advertise STARTTLS
// and allow_insecure_plaintext is false", and for the LOGIN step
// "imap authentication failed: <cause>" wrapping ErrAuthFailed. LOGOUT is
// sent on every failure after the greeting.
awaitable<Result<std::unique_ptr<Client>>> Connect(std::string host, int port, bool useTLS,
                                                   std::string username, std::string password,
                                                   bool allowInsecurePlaintext, bool tlsSkipVerify,
                                                   ConnectionOptions options);

// Connect with the default options. Not a default argument: g++ 12 copies a
// defaulted class argument of a coroutine called inside co_await bitwise,
// leaving its strings pointing into the caller's frame.
inline awaitable<Result<std::unique_ptr<Client>>> Connect(std::string host, int port, bool useTLS,
                                                          std::string username,
                                                          std::string password,
                                                          bool allowInsecurePlaintext,
                                                          bool tlsSkipVerify) {
  ConnectionOptions options;
  return Connect(std::move(host), port, useTLS, std::move(username), std::move(password),
                 allowInsecurePlaintext, tlsSkipVerify, std::move(options));
}

}  // namespace postvale::imapclient
