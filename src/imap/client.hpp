// One logged-in IMAP connection as the pool lends it out.
#pragma once

#include <chrono>
#include <memory>

#include "imap/connection.hpp"

namespace postvale::imapclient {

class Client {
 public:
  using Clock = std::chrono::steady_clock;

  // `connection` may be null for a Client that never had a network
  // connection (tests of code that only passes clients around).
  explicit Client(std::unique_ptr<Connection> connection) : c(std::move(connection)) {}

  // LOGOUT; every outcome is ignored. The connection is closed afterwards.
  awaitable<void> Close();

  // In the authenticated state, no folder selected, when Connect returns it.
  std::unique_ptr<Connection> c;
  // When the client last went back into its pool; the epoch until then.
  Clock::time_point lastUsed{};
};

}  // namespace postvale::imapclient
