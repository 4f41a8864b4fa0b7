/*
 * Serves scripted IMAP conversations on a loopback port chosen by the system, on the caller's
 * executor. acceptLoop gives each accepted socket the oldest script queued by addConnection and
 * spawns runScript for it. runScript walks the steps through a Peer, which buffers input and reads
 * and writes either the plain socket or, after StartTls, a TLS stream over it. All coroutines
 * share one State by shared_ptr, so results and the gate timer outlive the server object.
 */
#include "support/fake_imap_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <optional>

#include "support/test_certificate.hpp"

namespace postvale::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

namespace {

struct Peer {
  explicit Peer(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  std::optional<asio::ssl::context> tlsContext;
  // Holds a reference to socket and uses tlsContext; it is declared after both, so it is destroyed
  // first.
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;
  std::string in;
  std::string tag;

  // Appends one read of up to 4096 bytes, through TLS once it has started; returns false on any
  // error, end of stream included.
  asio::awaitable<bool> fill() {
    char chunk[4096];
    boost::system::error_code ec;
    std::size_t n = 0;
    if (tls) {
      std::tie(ec, n) = co_await tls->async_read_some(asio::buffer(chunk), tuple);
    } else {
      std::tie(ec, n) = co_await socket.async_read_some(asio::buffer(chunk), tuple);
    }
    if (ec) co_return false;
    in.append(chunk, n);
    co_return true;
  }

  // One line with its CRLF, or nothing when the client went away.
  asio::awaitable<std::optional<std::string>> line() {
    for (;;) {
      auto end = in.find("\r\n");
      if (end != std::string::npos) {
        std::string l = in.substr(0, end + 2);
        in.erase(0, end + 2);
        co_return l;
      }
      if (!co_await fill()) co_return std::nullopt;
    }
  }

  // Waits until n bytes are buffered and takes exactly those, leaving any surplus for later reads;
  // n of 0 returns an empty string at once.
  asio::awaitable<std::optional<std::string>> bytes(std::size_t n) {
    while (in.size() < n) {
      if (!co_await fill()) co_return std::nullopt;
    }
    std::string b = in.substr(0, n);
    in.erase(0, n);
    co_return b;
  }

  asio::awaitable<bool> write(const std::string& data) {
    boost::system::error_code ec;
    if (tls) {
      std::tie(ec, std::ignore) = co_await asio::async_write(*tls, asio::buffer(data), tuple);
    } else {
      std::tie(ec, std::ignore) = co_await asio::async_write(socket, asio::buffer(data), tuple);
    }
    co_return !ec;
  }

  // A whole command: lines joined with their literals; "+" sent for each
  // synchronising literal.
  asio::awaitable<std::optional<std::string>> command() {
    std::string whole;
    for (;;) {
      auto l = co_await line();
      if (!l) co_return std::nullopt;
      whole += *l;
      std::string_view body(*l);
      body.remove_suffix(2);
      if (body.empty() || body.back() != '}') break;
      auto open = body.rfind('{');
      if (open == std::string_view::npos) break;
      // For "A1 LOGIN u {3}" count is "3"; for "{3+}" it is "3+", a non-synchronising literal that
      // gets no continuation answer.
      std::string_view count = body.substr(open + 1, body.size() - open - 2);
      bool plus = !count.empty() && count.back() == '+';
      if (plus) count.remove_suffix(1);
      std::size_t n = 0;
      // A count that does not parse ends the command at this line.
      try {
        n = std::stoul(std::string(count));
      } catch (...) {
        break;
      }
      if (!plus && !co_await write("+ go ahead\r\n")) co_return std::nullopt;
      // Literal bytes may hold CRLF, so they are taken by count; the command then goes on with the
      // next line.
      auto literal = co_await bytes(n);
      if (!literal) co_return std::nullopt;
      whole += *literal;
    }
    // Drops the CRLF of the last line only; earlier line breaks and literals stay inside the
    // command.
    whole.resize(whole.size() - 2);
    co_return whole;
  }
};

// Resumes the search after each inserted tag, so a tag holding "$TAG" is not expanded again; "$TAG
// OK done" with tag A1 gives "A1 OK done".
std::string substituteTag(std::string text, const std::string& tag) {
  for (auto pos = text.find("$TAG"); pos != std::string::npos; pos = text.find("$TAG", pos)) {
    text.replace(pos, 4, tag);
    pos += tag.size();
  }
  return text;
}

asio::awaitable<void> runScript(std::shared_ptr<FakeImapServer::State> state, tcp::socket socket,
                                std::vector<ScriptStep> script) {
  Peer peer(std::move(socket));
  for (std::size_t i = 0; i < script.size(); ++i) {
    const ScriptStep& step = script[i];
    auto fail = [&](const std::string& what) {
      state->problems.push_back(what + " during step " + std::to_string(i + 1));
    };
    switch (step.kind) {
      case ScriptStep::Kind::Send:
        if (!co_await peer.write(substituteTag(step.text, peer.tag))) {
          fail("write failed");
          co_return;
        }
        break;
      case ScriptStep::Kind::ReadCommand:
      case ScriptStep::Kind::ReadLine: {
        // (Two statements: GCC 12 mishandles co_await inside ?:.)
        std::optional<std::string> got;
        if (step.kind == ScriptStep::Kind::ReadCommand) {
          got = co_await peer.command();
        } else {
          got = co_await peer.line();
        }
        if (!got) {
          fail("client closed the connection");
          co_return;
        }
        if (step.kind == ScriptStep::Kind::ReadLine) got->resize(got->size() - 2);
        // A command with no space makes find return npos, so the whole command becomes the tag.
        if (step.kind == ScriptStep::Kind::ReadCommand) peer.tag = got->substr(0, got->find(' '));
        state->received.push_back(std::move(*got));
        break;
      }
      case ScriptStep::Kind::StartTls: {
        const auto& cert = testCertificate();
        // Context and stream stay in the peer, so every later fill and write on this connection
        // goes through TLS.
        peer.tlsContext.emplace(asio::ssl::context::tls_server);
        peer.tlsContext->use_certificate_chain(asio::buffer(cert.certificatePem));
        peer.tlsContext->use_private_key(asio::buffer(cert.privateKeyPem), asio::ssl::context::pem);
        peer.tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(peer.socket, *peer.tlsContext);
        auto [ec] = co_await peer.tls->async_handshake(asio::ssl::stream_base::server, tuple);
        if (ec) {
          fail("TLS handshake failed (" + ec.message() + ")");
          co_return;
        }
        break;
      }
      case ScriptStep::Kind::Close: {
        boost::system::error_code ignored;
        peer.socket.shutdown(tcp::socket::shutdown_both, ignored);
        peer.socket.close(ignored);
        ++state->finished;
        co_return;
      }
      case ScriptStep::Kind::Gate:
        // openGate cancels this never-expiring wait; the loop re-checks the flag, and a gate
        // opened earlier is passed straight through.
        while (!state->gateOpen) {
          state->gate->expires_at(asio::steady_timer::time_point::max());
          co_await state->gate->async_wait(tuple);
        }
        break;
      case ScriptStep::Kind::Hang:
        while (co_await peer.fill()) peer.in.clear();
        ++state->finished;
        co_return;
    }
  }
  // The script counts as finished before the wait below, so a test can see it while the connection
  // is still open.
  ++state->finished;
  // Keep the connection open until the client closes it, so that a script
  // that ends does not look like a dropped connection.
  while (co_await peer.fill()) peer.in.clear();
}

asio::awaitable<void> acceptLoop(std::shared_ptr<FakeImapServer::State> state,
                                 tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(tuple);
    // Closing the acceptor ends the pending accept with an error; stopped also drops a connection
    // accepted while the server is being destroyed.
    if (ec || state->stopped) co_return;
    if (state->scripts.empty()) {
      state->problems.push_back("unexpected connection");
      continue;
    }
    auto script = std::move(state->scripts.front());
    state->scripts.pop_front();
    asio::co_spawn(acceptor.get_executor(), runScript(state, std::move(socket), std::move(script)),
                   asio::detached);
  }
}

}  // namespace

FakeImapServer::FakeImapServer(asio::any_io_executor executor)
    : acceptor_(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      state_(std::make_shared<State>()) {
  // Binding port 0 lets the system pick a free port, read back here for port().
  port_ = acceptor_.local_endpoint().port();
  state_->gate = std::make_unique<asio::steady_timer>(executor);
  asio::co_spawn(executor, acceptLoop(state_, acceptor_), asio::detached);
}

FakeImapServer::~FakeImapServer() {
  state_->stopped = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

void FakeImapServer::openGate() {
  state_->gateOpen = true;
  // Cancelling wakes every script waiting at a Gate; each then sees gateOpen and moves on.
  state_->gate->cancel();
}

void FakeImapServer::addConnection(std::vector<ScriptStep> script) {
  state_->scripts.push_back(std::move(script));
}

}  // namespace postvale::testing
