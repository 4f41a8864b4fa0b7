/*
 * Closes a client by sending LOGOUT when it has a connection.
 */
#include "imap/client.hpp"

namespace postvale::imapclient {

awaitable<void> Client::Close() {
  if (c) (void)co_await c->logout();
}

}  // namespace postvale::imapclient
