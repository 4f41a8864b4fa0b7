// A scripted IMAP server on loopback, run on the test's own io_context, for
// the behaviours a real server will not show on demand (no STARTTLS, odd
// syntax, dropped or silent connections, hostile input).
//
// Each accepted connection runs the next script added with addConnection.
// Every command the client sends is recorded whole (literals included), so a
// test can check exactly what went over the wire.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace postvale::testing {

struct ScriptStep {
  enum class Kind {
    Send,         // write `text`; "$TAG" is replaced by the last command's tag
    ReadCommand,  // read one command; answer "+" to each synchronising literal
    ReadLine,     // read one line only (no literal handling)
    StartTls,     // TLS handshake as the server, with testCertificate()
    Close,        // close the connection
    Hang,         // read and discard until the client goes away; never answer
    Gate,         // wait until the test calls openGate()
  };
  Kind kind;
  std::string text;
};

inline ScriptStep send(std::string text) {
  return {ScriptStep::Kind::Send, std::move(text)};
}
inline ScriptStep readCommand() {
  return {ScriptStep::Kind::ReadCommand, {}};
}
inline ScriptStep readLine() {
  return {ScriptStep::Kind::ReadLine, {}};
}
inline ScriptStep startTls() {
  return {ScriptStep::Kind::StartTls, {}};
}
inline ScriptStep closeConnection() {
  return {ScriptStep::Kind::Close, {}};
}
inline ScriptStep hang() {
  return {ScriptStep::Kind::Hang, {}};
}
inline ScriptStep gate() {
  return {ScriptStep::Kind::Gate, {}};
}

// "A1 OK done\r\n" for the last command's tag.
inline ScriptStep ok(std::string text = "done") {
  return send("$TAG OK " + text + "\r\n");
}

class FakeImapServer {
 public:
  explicit FakeImapServer(boost::asio::any_io_executor executor);
  ~FakeImapServer();
  FakeImapServer(const FakeImapServer&) = delete;
  FakeImapServer& operator=(const FakeImapServer&) = delete;

  std::uint16_t port() const { return port_; }

  void addConnection(std::vector<ScriptStep> script);
  // Lets a script waiting in a Gate step go on (also one that reaches its
  // Gate later).
  void openGate();
  bool gateOpened() const { return state_->gateOpen; }

  // Every command (ReadCommand, without its final CRLF) and line (ReadLine)
  // read so far, over all connections, in order.
  const std::vector<std::string>& received() const { return state_->received; }
  // Number of scripts that ran to their last step.
  int finishedScripts() const { return state_->finished; }
  // How the client ended a script early, e.g. "client closed the connection
  // during step 3"; empty when nothing went wrong.
  const std::vector<std::string>& problems() const { return state_->problems; }

  struct State {
    std::vector<std::string> received;
    std::vector<std::string> problems;
    std::deque<std::vector<ScriptStep>> scripts;
    int finished = 0;
    bool stopped = false;
    bool gateOpen = false;
    std::unique_ptr<boost::asio::steady_timer> gate;
  };

 private:
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::shared_ptr<State> state_;
};

}  // namespace postvale::testing
