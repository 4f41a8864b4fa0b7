// One IMAP connection over TCP or TLS, driven by Asio coroutines on the io
// thread. A single reader coroutine frames and parses every response and
// routes it: the tagged completion to the running command, "+" continuations
// to the command that waits for one, untagged data to the running command's
// handler as it arrives (a FETCH of any size streams, nothing is collected
// here), and whatever arrives while no command runs, or during IDLE, to the
// unsolicited handler. One command runs at a time: a connection belongs to
// one borrower at a time.
//
// Time limits (ConnectionLimits, defaults below):
// - setup, 30 s: name resolution, TCP connect, TLS, greeting, STARTTLS and
//   LOGIN together. The clock starts in open() and stops when login()
//   succeeds or endSetup() is called.
// - command, 60 s: a command fails and the connection is closed when no byte
//   arrives for this long while it waits for the server (a slow consumer of
//   untagged data does not count against it). IDLE is exempt.
// - logout, 5 s: LOGOUT waits no longer for the server's answer.
// A dead or silent server therefore never holds a caller for long.
//
// Memory: an idle connection keeps a read buffer of a few KiB; the buffer
// grows for a large literal and is shrunk again once it has been handed on.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "imap/protocol/command.hpp"
#include "imap/protocol/response.hpp"

namespace postvale::imapclient {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// The text of every command that fails because the connection broke.
inline constexpr std::string_view kConnectionClosedText =
    "imap: connection closed during command execution";

struct ConnectionLimits {
  std::chrono::milliseconds setup = std::chrono::seconds(30);
  std::chrono::milliseconds command = std::chrono::seconds(60);
  std::chrono::milliseconds logout = std::chrono::seconds(5);
};

struct ConnectionOptions {
  ConnectionLimits limits;
  // PEM certificates trusted in addition to the system store (tests and
  // benchmarks against a server with a self-signed certificate).
  std::string extraTrustPem;
};

// Raised once to end an idle() wait; may be raised before the wait starts.
class StopSignal {
 public:
  void raise();
  bool raised() const { return raised_; }

 private:
  friend class Connection;
  bool raised_ = false;
  std::function<void()> onRaise_;
};

class Connection {
 public:
  // Receives one untagged response. The reader waits for the returned
  // awaitable before it reads on: a handler that pushes into a bounded
  // queue gives the server back-pressure.
  using UntaggedHandler = std::function<awaitable<void>(protocol::UntaggedData&)>;

  explicit Connection(boost::asio::any_io_executor executor, ConnectionOptions options = {});
  ~Connection();  // closes the socket; a running reader ends on its own
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Resolves host, connects, starts TLS at once when implicitTls, and reads
  // the greeting. A BYE greeting fails with the server's text. TLS verifies
  // the peer against the system trust store and `host` (also sent as SNI)
  // unless skipVerify.
  awaitable<Status> open(std::string host, std::uint16_t port, bool implicitTls, bool skipVerify);
  // STARTTLS, then the TLS handshake with the settings given to open().
  // Bytes the server sent after its go-ahead are dropped unread; the
  // capabilities are forgotten.
  awaitable<Status> startTls();
  // LOGIN with both values as IMAP strings. Refused without sending when
  // the server advertises LOGINDISABLED, or when the connection is already
  // authenticated (PREAUTH). Ends the setup time limit on success.
  awaitable<Status> login(std::string_view username, std::string_view password);
  // LOGOUT, waiting at most the logout limit; the connection is closed
  // afterwards whatever happened.
  awaitable<Status> logout();
  // Stops the setup time limit without a login.
  void endSetup();

  // A builder for the next command, with a fresh tag.
  protocol::CommandBuilder command(std::string_view name);
  // Sends the command (waiting for "+" before each synchronising literal,
  // or all at once with LITERAL+ when advertised) and returns its tagged
  // answer, OK, NO or BAD; untagged responses that arrive meanwhile go to
  // onUntagged, or to the unsolicited handler when it is empty. An Error
  // means the exchange itself failed: the connection broke (text
  // kConnectionClosedText), the server said BYE (its text), it sent
  // something unparsable, or it stayed silent past the command limit; the
  // connection is closed then.
  awaitable<Result<protocol::StatusResponse>> execute(protocol::CommandBuilder& cmd,
                                                      UntaggedHandler onUntagged = {});
  // execute() with NO and BAD turned into errors (see statusError).
  awaitable<Status> run(protocol::CommandBuilder& cmd, UntaggedHandler onUntagged = {});

  // The capabilities of the greeting or of the last CAPABILITY data, upper
  // case; issues CAPABILITY when none are known.
  awaitable<Result<std::vector<std::string>>> capabilities();
  // True when `name` (upper case) is among capabilities().
  awaitable<Result<bool>> supports(std::string_view name);
  // What is known without asking the server.
  const std::optional<std::vector<std::string>>& cachedCapabilities() const;

  // Receiver of untagged responses that arrive while no command runs, during
  // idle(), or during a command run without its own handler. Kept until
  // replaced; empty drops them.
  void setUnsolicitedHandler(UntaggedHandler handler);

  // IDLE until `stop` is raised: waits for the continuation, stays until
  // stop, sends DONE and returns the outcome of the tagged answer. Every
  // `renew` the IDLE is ended and a new one issued; an IDLE the server ends
  // by itself with OK is issued again. Untagged data goes to the
  // unsolicited handler. No command time limit applies while idling.
  awaitable<Status> idle(StopSignal& stop,
                         std::chrono::milliseconds renew = std::chrono::minutes(25));

  // The last "* n EXISTS" and "* n RECENT" counts received (0 before any).
  std::uint32_t lastExists() const;
  std::uint32_t lastRecent() const;

  bool isOpen() const;
  // True after a PREAUTH greeting.
  bool preauthenticated() const;
  // Why the connection closed; empty while it is open.
  std::optional<Error> closeReason() const;
  // The text of the greeting (after its response code).
  std::string greetingText() const;
  // Bytes the read buffer holds allocated now (what an idle connection costs).
  std::size_t readBufferCapacity() const;

  struct Impl;

 private:
  awaitable<Status> handshake();

  std::shared_ptr<Impl> impl_;
};

// Error for a NO or BAD answer: the server's response text (the code stays
// in the StatusResponse for callers that need it, e.g. BADCHARSET).
Error statusError(const protocol::StatusResponse& response);
// OK as success, NO/BAD as statusError, transport failures unchanged.
Status toStatus(const Result<protocol::StatusResponse>& result);

}  // namespace postvale::imapclient
