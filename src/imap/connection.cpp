/*
 * Drives one IMAP connection over TCP or TLS. The shared Impl holds all state, so the detached
 * reader coroutine and the timer callbacks can keep it alive or detect that it has gone. The
 * reader frames and parses responses, then routes each one to the single running command (the
 * Pending that `pending` points to) or to the unsolicited handler. Command coroutines sleep on the
 * `wake` timer, which notify cancels. The expected order is open, optionally startTls, login, then
 * commands, and finally logout. A watchdog limits server silence during a command, and a setup
 * timer limits the time from open to a successful login.
 */
#include "imap/connection.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <exception>
#include <map>

#include "imap/protocol/framer.hpp"
#include "imap/protocol/parser.hpp"

namespace postvale::imapclient {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using protocol::StatusResponse;
using protocol::UntaggedData;
using namespace asio::experimental::awaitable_operators;

namespace {

// With this completion token, awaited operations return their error code in a tuple instead of
// throwing.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Reads ask for at least kIdleChunk while no command runs (what an idle
// connection keeps) and kBusyChunk while one does (fewer wake-ups for a
// long answer); above kKeepCapacity the buffer is given back once the
// command is over.
constexpr std::size_t kIdleChunk = 4096;
constexpr std::size_t kBusyChunk = 32 * 1024;
constexpr std::size_t kKeepCapacity = 16 * 1024;
// One read never asks for more than this, so that a large literal grows the
// buffer with the data actually received, not with what was announced.
constexpr std::size_t kMaxReadChunk = 256 * 1024;
// Writes go out in pieces so that each piece counts as progress.
constexpr std::size_t kWriteChunk = 64 * 1024;

// This is the generic error for any operation on a closed connection and for an interrupted
// command without a recorded reason.
Error closedError() {
  return Error(std::string(kConnectionClosedText));
}

// Declared here because idle uses it. It is defined further down, next to statusError.
Status okOrError(const StatusResponse& response);

// The cast to unsigned char keeps std::toupper defined for bytes above 127.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Examples: 30000ms gives "30s" and 1500ms gives "1500ms".
std::string seconds(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// Contexts are costly to build (the system trust store is loaded once per
// context), so connections share them; the io thread is the only user.
ssl::context& sharedContext(bool verify) {
  // A function-local static, so the lambda object is created only once.
  static auto make = [](bool v) {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    if (v) {
      ctx->set_default_verify_paths();
      ctx->set_verify_mode(ssl::verify_peer);
    } else {
      ctx->set_verify_mode(ssl::verify_none);
    }
    // An idle connection should not hold OpenSSL's record buffers.
    SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    return ctx;
  };
  // Both contexts are built together on the first call, whichever flag that call passes.
  static std::unique_ptr<ssl::context> verifying = make(true);
  static std::unique_ptr<ssl::context> trusting = make(false);
  return verify ? *verifying : *trusting;
}

// A context trusting `pem` besides the system store, made once per
// distinct certificate set.
Result<ssl::context*> extraTrustContext(const std::string& pem) {
  // Keyed by the whole PEM text. A context that was built stays for the life of the process.
  static std::map<std::string, std::unique_ptr<ssl::context>> contexts;
  // operator[] inserts an empty slot for a new PEM, which is erased again on failure so that a
  // later call retries the load.
  auto& slot = contexts[pem];
  if (!slot) {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    ctx->set_default_verify_paths();
    boost::system::error_code ec;
    ctx->add_certificate_authority(asio::buffer(pem), ec);
    if (ec) {
      contexts.erase(pem);
      return Error::wrap("imap: extra trusted certificate", Error::fromCode(ec));
    }
    ctx->set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    slot = std::move(ctx);
  }
  return slot.get();
}

}  // namespace

// Only the first raise counts. Later calls return without invoking onRaise_ again.
void StopSignal::raise() {
  if (raised_) return;
  raised_ = true;
  if (onRaise_) onRaise_();
}

// The Impl lives in a shared_ptr owned by Connection, the reader coroutine and commands in flight.
// It can therefore outlive the Connection until the reader ends.
struct Connection::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor ex, ConnectionOptions opts)
      : executor(ex),
        options(std::move(opts)),
        socket(ex),
        wake(ex),
        watchdog(ex),
        setupTimer(ex) {}

  // The command that is running; lives on the command's coroutine frame.
  struct Pending {
    // The first word of the first command segment, e.g. "A7". A tagged response carrying it
    // completes the command.
    std::string tag;
    UntaggedHandler onUntagged;
    bool idle = false;          // untagged data goes to the unsolicited handler
    bool pauseReader = false;   // STARTTLS: stop reading after a tagged OK
    bool continuation = false;  // a "+" arrived and was not yet used
    bool byeExpected = false;   // LOGOUT
    // Set by route when the tagged completion arrives. An empty value after a wait means the
    // connection closed.
    std::optional<StatusResponse> done;
  };

  asio::any_io_executor executor;
  ConnectionOptions options;
  tcp::socket socket;
  std::unique_ptr<ssl::stream<tcp::socket&>> tls;
  std::string host;
  bool skipVerify = false;

  // Framing works on this string. The reader appends each read at the end, and complete responses
  // are erased from the front.
  std::string buffer;  // bytes received and not yet handed on
  protocol::ResponseFramer framer;
  // Cleared when readLoop ends. startTls waits on this before replacing the stream.
  bool readerRunning = false;
  // Lets users of the connection tell a reader blocked in a socket read from one held up by a slow
  // handler.
  bool readerWaiting = false;  // blocked on the socket, not on a handler

  bool open = false;
  bool closed = false;
  std::optional<Error> closeReason;
  // Set when the setup timer fires, so that later socket errors report the time limit instead of a
  // bare I/O error.
  bool setupExpired = false;

  std::optional<StatusResponse> greeting;
  bool preauth = false;
  bool authenticated = false;
  std::optional<std::vector<std::string>> capabilities;
  std::uint32_t lastExists = 0;
  std::uint32_t lastRecent = 0;
  // Pre-incremented by command, so the first tag is "A1".
  std::uint64_t nextTag = 0;

  // Points into the running command's coroutine frame. It must be cleared before that frame ends,
  // which execute and idle do.
  Pending* pending = nullptr;
  UntaggedHandler unsolicited;

  asio::steady_timer wake;      // cancelled to wake the coroutine in waitUntil
  asio::steady_timer watchdog;  // the command limit
  // Each arm or stop of the watchdog increments this. A callback carries the value from its arm
  // and does nothing when the two differ.
  std::uint64_t watchdogGeneration = 0;
  asio::steady_timer setupTimer;

  // --- closing ---------------------------------------------------------

  void fail(Error reason) {
    // Only the first call takes effect, so the first reason is the one that is kept.
    if (closed) return;
    closed = true;
    open = false;
    closeReason = std::move(reason);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    watchdog.cancel();
    setupTimer.cancel();
    wake.cancel();
  }

  // The error for a command interrupted by the close.
  Error interruption() const { return closeReason ? *closeReason : closedError(); }

  // --- waiting ---------------------------------------------------------

  template <class Pred>
  awaitable<void> waitUntil(Pred pred) {
    // The timer is set to the far future so that only notify's cancel or fail wakes it. The
    // predicate is checked again after every wake. Closing also ends the wait, so callers must
    // check afterwards which of the two happened.
    while (!pred() && !closed) {
      wake.expires_at(asio::steady_timer::time_point::max());
      co_await wake.async_wait(tuple);
    }
  }

  // waitUntil checks its predicate before each wait. A notify with nobody waiting therefore loses
  // nothing on this single-threaded executor.
  void notify() { wake.cancel(); }

  // --- the command limit -----------------------------------------------

  bool watchdogWanted() const { return pending != nullptr && !pending->idle; }

  // Each call restarts the full command limit. Reads and writes call it on progress, so the limit
  // measures silence rather than total duration.
  void touchWatchdog() {
    ++watchdogGeneration;
    if (!watchdogWanted()) {
      watchdog.cancel();
      return;
    }
    watchdog.expires_after(options.limits.command);
    watchdog.async_wait([weak = weak_from_this(),
                         gen = watchdogGeneration](boost::system::error_code ec) {
      auto self = weak.lock();
      // The callback is ignored when it was cancelled, when the Impl is gone, when a newer arm
      // superseded it, or when no timed command is running any more.
      if (ec || !self || gen != self->watchdogGeneration || !self->watchdogWanted()) return;
      self->fail(
          Error("imap: no response from server within " + seconds(self->options.limits.command)));
    });
  }

  // Incrementing the generation also disarms a callback that is already queued to run.
  void stopWatchdog() {
    ++watchdogGeneration;
    watchdog.cancel();
  }

  // --- the setup limit -------------------------------------------------

  void startSetupTimer() {
    // Armed once in open. It covers resolution, connecting, TLS, the greeting and LOGIN, until
    // endSetup cancels it.
    setupTimer.expires_after(options.limits.setup);
    setupTimer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      // Set before fail, so that stepError and the reader pick up this text for the steps that
      // then fail.
      self->setupExpired = true;
      // Resolution may be running too; closing the socket ends the rest.
      self->fail(
          Error("imap: connection setup took longer than " + seconds(self->options.limits.setup)));
    });
  }

  void endSetup() { setupTimer.cancel(); }

  // The error of a failed network step during setup: the time limit's text
  // when it fired, the step's own error otherwise.
  Error stepError(const boost::system::error_code& ec) {
    // Uses the recorded reason only when the setup limit produced it. Otherwise the step's own
    // code is used.
    if (setupExpired && closeReason) return *closeReason;
    return Error::fromCode(ec);
  }

  // --- I/O ---------------------------------------------------------------

  awaitable<boost::system::error_code> writeAll(std::string_view data) {
    // Data goes out in pieces of at most 64 KiB. For example, 150 KiB goes out as 64 + 64 + 22,
    // and each finished piece re-arms the watchdog of a running command.
    while (!data.empty()) {
      auto piece = asio::buffer(data.data(), std::min(data.size(), kWriteChunk));
      boost::system::error_code ec;
      std::size_t n = 0;
      if (tls) {
        std::tie(ec, n) = co_await asio::async_write(*tls, piece, tuple);
      } else {
        std::tie(ec, n) = co_await asio::async_write(socket, piece, tuple);
      }
      if (ec) co_return ec;
      data.remove_prefix(n);
      // Outside a command (e.g. IDLE's DONE is sent with pending set) no watchdog is touched.
      if (pending != nullptr) touchWatchdog();
    }
    co_return boost::system::error_code{};
  }

  // The reader gets its own shared_ptr, so it keeps the Impl alive even if the Connection is
  // destroyed first.
  void startReader() {
    readerRunning = true;
    asio::co_spawn(executor, readLoop(shared_from_this()), asio::detached);
  }

  // Any exception thrown by framing, parsing or a handler closes the connection. It is not
  // propagated out of the detached coroutine.
  static awaitable<void> readLoop(std::shared_ptr<Impl> self) {
    try {
      co_await self->readResponses();
    } catch (const std::exception& e) {
      self->fail(Error(std::string("imap: ") + e.what()));
    }
    self->readerRunning = false;
    self->readerWaiting = false;
    // Wakes startTls, which waits for readerRunning to drop, and any other waiter that has to see
    // the closed state.
    self->notify();
  }

  // The inner loop takes every complete response already buffered, tracking an offset. The outer
  // loop erases the consumed bytes once and then reads more.
  awaitable<void> readResponses() {
    for (;;) {
      std::size_t need = 1;
      std::size_t consumed = 0;
      for (;;) {
        // The framer decides from the remaining bytes whether a whole response, including any
        // literals, is present.
        auto status = framer.next(std::string_view(buffer).substr(consumed));
        if (status.kind == protocol::FrameStatus::Kind::Error) {
          fail(status.error ? *status.error : Error("imap: response refused"));
          co_return;
        }
        if (status.kind == protocol::FrameStatus::Kind::NeedMore) {
          // The number of bytes the framer asks for, which sets the size of the next read.
          need = status.bytes;
          break;
        }
        auto parsed =
            protocol::parseResponse(std::string_view(buffer).substr(consumed, status.bytes));
        consumed += status.bytes;
        if (!parsed) {
          fail(parsed.error());
          co_return;
        }
        bool pauseAfter = co_await route(std::move(*parsed));
        if (closed) co_return;
        if (pauseAfter) {
          // Whatever followed the go-ahead was sent before TLS started and
          // must not be taken as part of the secured session.
          buffer.clear();
          buffer.shrink_to_fit();
          framer.reset();
          co_return;
        }
      }
      // The consumed bytes are erased in one step after the batch, not once per response.
      buffer.erase(0, consumed);
      const bool busy = pending != nullptr && !pending->idle;
      // The buffer shrinks only between commands and when almost empty, so that one large answer
      // does not pin its capacity.
      if (!busy && buffer.size() < kIdleChunk && buffer.capacity() > kKeepCapacity) {
        buffer.shrink_to_fit();
      }
      // Examples: a busy reader that needs 1 byte reads 32768; an idle one that needs 10000 reads
      // 10000; a need of 500000 is capped at 262144.
      std::size_t want = std::clamp(need, busy ? kBusyChunk : kIdleChunk, kMaxReadChunk);
      std::size_t have = buffer.size();
      // The buffer is grown to the full read size first and then cut back to the bytes actually
      // received.
      buffer.resize(have + want);
      readerWaiting = true;
      boost::system::error_code ec;
      std::size_t n = 0;
      auto target = asio::buffer(buffer.data() + have, want);
      if (tls) {
        std::tie(ec, n) = co_await tls->async_read_some(target, tuple);
      } else {
        std::tie(ec, n) = co_await socket.async_read_some(target, tuple);
      }
      readerWaiting = false;
      buffer.resize(have + n);
      // When fail already closed the connection during the read, its reason stays as is and the
      // error is not reported again.
      if (closed) co_return;
      if (ec) {
        // A read error during an expired setup reports the time limit. Any other read error is
        // reported as a plain close.
        fail(setupExpired && closeReason ? *closeReason : closedError());
        co_return;
      }
      // Received bytes count as progress for a running command and restart its limit.
      if (pending != nullptr) touchWatchdog();
    }
  }

  // Hands one response to whoever waits for it. Returns true when the
  // reader must stop (STARTTLS accepted).
  awaitable<bool> route(protocol::Response response) {
    using Kind = protocol::Response::Kind;
    // The very first response must be an untagged status. Anything else closes the connection.
    if (!greeting) {
      if (response.kind != Kind::Untagged ||
          !std::holds_alternative<StatusResponse>(response.data)) {
        fail(Error("imap: server did not send a greeting"));
        co_return false;
      }
      auto& status = std::get<StatusResponse>(response.data);
      noteCode(status);
      if (status.status == protocol::Status::Bye) {
        fail(Error(byeText(status)));
        co_return false;
      }
      // After PREAUTH the connection counts as authenticated, which makes startTls and login
      // refuse later.
      if (status.status == protocol::Status::Preauth) {
        preauth = true;
        authenticated = true;
      } else if (status.status != protocol::Status::Ok) {
        fail(Error("imap: unexpected greeting: " + status.text));
        co_return false;
      }
      greeting = std::move(status);
      // Wakes open, which waits for the greeting.
      notify();
      co_return false;
    }

    switch (response.kind) {
      case Kind::Continuation:
        // A "+" with no command running is dropped.
        if (pending != nullptr) {
          pending->continuation = true;
          notify();
        }
        co_return false;
      case Kind::Tagged:
        noteCode(response.status);
        // A tag that does not match the running command is skipped without failing.
        if (pending != nullptr && response.tag == pending->tag) {
          // Only a tagged OK to STARTTLS pauses the reader. A NO or BAD leaves it reading in plain
          // text.
          bool pause = pending->pauseReader && response.status.status == protocol::Status::Ok;
          pending->done = std::move(response.status);
          // Cleared here, so the command's own cleanup must check whether `pending` still points
          // at its Pending.
          pending = nullptr;
          stopWatchdog();
          notify();
          co_return pause;
        }
        co_return false;  // a tag we never sent: nothing waits for it
      case Kind::Untagged:
        break;
    }

    UntaggedData& data = response.data;
    if (auto* status = std::get_if<StatusResponse>(&data)) {
      noteCode(*status);
      if (status->status == protocol::Status::Bye) {
        // During LOGOUT, BYE is expected and the tagged OK that follows completes the command. The
        // connection is closed by logout afterwards.
        if (pending != nullptr && pending->byeExpected) co_return false;
        fail(Error(byeText(*status)));
        co_return false;
      }
    } else if (auto* caps = std::get_if<protocol::CapabilityData>(&data)) {
      // Stored in the form the parser gives, unlike the words from response codes, which noteCode
      // uppercases.
      capabilities = caps->capabilities;
    } else if (auto* exists = std::get_if<protocol::ExistsData>(&data)) {
      lastExists = exists->count;
    } else if (auto* recent = std::get_if<protocol::RecentData>(&data)) {
      lastRecent = recent->count;
    }

    // While idling, and when the command has no handler of its own, untagged data goes to the
    // unsolicited handler.
    UntaggedHandler* handler = &unsolicited;
    if (pending != nullptr && !pending->idle && pending->onUntagged) handler = &pending->onUntagged;
    if (*handler) {
      // Waiting for a slow consumer is not the server's silence.
      bool timed = pending != nullptr && !pending->idle;
      if (timed) stopWatchdog();
      // Awaiting a copy keeps the callable alive even if the handler assigns a new one to its own
      // slot while it runs.
      UntaggedHandler h = *handler;  // the handler may replace itself
      co_await h(data);
      // The limit is re-armed only if the command is still running after the handler returns.
      if (timed && pending != nullptr) touchWatchdog();
    }
    co_return false;
  }

  static std::string byeText(const StatusResponse& status) {
    return status.text.empty() ? std::string(kConnectionClosedText) : status.text;
  }

  void noteCode(const StatusResponse& status) {
    // A CAPABILITY response code on any status replaces the cached list, with the words
    // uppercased.
    if (status.code && status.code->name == "CAPABILITY") {
      std::vector<std::string> words = protocol::codeWords(*status.code);
      for (auto& w : words) w = upper(w);
      capabilities = std::move(words);
    }
  }

  bool hasCachedCapability(std::string_view name) const {
    // An exact, case-sensitive match, so names must be passed in upper case.
    return capabilities &&
           std::find(capabilities->begin(), capabilities->end(), name) != capabilities->end();
  }

  // --- commands ------------------------------------------------------

  awaitable<Result<StatusResponse>> execute(std::vector<std::string> segments,
                                            UntaggedHandler onUntagged, Pending& p) {
    // Checked before touching `pending`, so a closed connection never registers a command.
    if (closed || !open) co_return closedError();
    // Only one command runs at a time, because every response is routed through the single
    // `pending`.
    if (pending != nullptr) co_return Error("imap: another command is still running");
    // For example, "A12 LOGIN {5}" gives the tag "A12".
    p.tag = segments.front().substr(0, segments.front().find(' '));
    p.onUntagged = std::move(onUntagged);
    pending = &p;
    // Keeps the Impl alive across the waits, even if the Connection is destroyed meanwhile.
    auto self = shared_from_this();  // the reader may close us meanwhile
    touchWatchdog();
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (i > 0) {
        // Every segment after the first is sent only after a "+" continuation. An early tagged
        // answer, usually a rejection, stops the sending.
        co_await waitUntil([&] { return p.continuation || p.done.has_value(); });
        if (p.done || closed) break;
        p.continuation = false;
      }
      auto ec = co_await writeAll(segments[i]);
      // A failed write closes the connection. The wait below then ends and reports the
      // interruption.
      if (ec && !closed) fail(closedError());
      if (closed) break;
    }
    co_await waitUntil([&] { return p.done.has_value(); });
    // route may already have cleared `pending` on the tagged answer. It is cleared here only if it
    // is still ours.
    if (pending == &p) {
      pending = nullptr;
      stopWatchdog();
    }
    // No tagged answer arrived, so the connection closed and the close reason is returned.
    if (!p.done) co_return interruption();
    co_return std::move(*p.done);
  }
};

// --- Connection ------------------------------------------------------------

Connection::Connection(asio::any_io_executor executor, ConnectionOptions options)
    : impl_(std::make_shared<Impl>(executor, std::move(options))) {}

// The reader may still hold the Impl. fail closes the socket so that its pending read ends and it
// releases the Impl.
Connection::~Connection() {
  impl_->stopWatchdog();
  impl_->endSetup();
  impl_->fail(closedError());
}

awaitable<Status> Connection::open(std::string host, std::uint16_t port, bool implicitTls,
                                   bool skipVerify) {
  // A local owner keeps the Impl alive across every suspension in this coroutine.
  auto self = impl_;
  Impl& s = *self;
  s.host = host;
  s.skipVerify = skipVerify;
  // The setup limit runs from here until login succeeds or the connection fails.
  s.startSetupTimer();

  tcp::resolver resolver(s.executor);
  // Closing the socket does not stop a resolution: race it with the limit.
  asio::steady_timer resolveLimit(s.executor);
  resolveLimit.expires_after(s.options.limits.setup);
  // The || operator waits for whichever finishes first and cancels the other. Index 1 means the
  // timer won.
  auto raced = co_await (resolver.async_resolve(host, std::to_string(port), tuple) ||
                         resolveLimit.async_wait(tuple));
  // The setup timer may have closed the connection while the resolution was running.
  if (s.closed) co_return s.interruption();
  if (raced.index() == 1) {
    Error e("imap: name resolution took longer than " + seconds(s.options.limits.setup));
    s.fail(e);
    co_return e;
  }
  auto [rec, endpoints] = std::get<0>(std::move(raced));
  if (rec) {
    Error e = Error::fromCode(rec);
    s.fail(e);
    co_return e;
  }

  // async_connect tries the resolved endpoints in turn until one accepts.
  auto [cec, endpoint] = co_await asio::async_connect(s.socket, endpoints, tuple);
  if (cec) {
    Error e = s.stepError(cec);
    s.fail(e);
    co_return e;
  }
  boost::system::error_code ignored;
  // A failure to disable Nagle's algorithm is ignored and the connection goes on.
  s.socket.set_option(tcp::no_delay(true), ignored);

  if (implicitTls) {
    if (auto st = co_await handshake(); !st) {
      s.fail(st.error());
      co_return st.error();
    }
  }
  // Set before the reader starts, because commands are refused until `open` is true.
  s.open = true;
  s.startReader();
  // The wait also ends when the connection closes, which the check below tells apart.
  co_await s.waitUntil([&] { return s.greeting.has_value(); });
  if (!s.greeting) co_return s.interruption();
  co_return Status{};
}

awaitable<Status> Connection::handshake() {
  auto self = impl_;
  Impl& s = *self;
  ssl::context* ctx = &sharedContext(!s.skipVerify);
  // The extra certificates are used only when verification is on. With verification skipped, the
  // non-verifying shared context applies.
  if (!s.options.extraTrustPem.empty() && !s.skipVerify) {
    auto made = extraTrustContext(s.options.extraTrustPem);
    if (!made) co_return made.error();
    ctx = *made;
  }
  s.tls = std::make_unique<ssl::stream<tcp::socket&>>(s.socket, *ctx);
  boost::system::error_code addrError;
  // Parsing the host as an address decides whether it is an IP literal, which never goes into SNI.
  asio::ip::make_address(s.host, addrError);
  if (addrError) {
    // SNI carries host names only, never address literals.
    SSL_set_tlsext_host_name(s.tls->native_handle(), s.host.c_str());
  }
  // Checks the certificate against the name or address the caller connected to.
  if (!s.skipVerify) s.tls->set_verify_callback(ssl::host_name_verification(s.host));
  auto [ec] = co_await s.tls->async_handshake(ssl::stream_base::client, tuple);
  // During setup this may be the time limit's text instead of the handshake error.
  if (ec) co_return s.stepError(ec);
  co_return Status{};
}

awaitable<Status> Connection::startTls() {
  auto self = impl_;
  Impl& s = *self;
  if (s.tls) co_return Error("imap: TLS is already active");
  if (s.authenticated) {
    // A server that skips authentication (PREAUTH) leaves no state in which
    // STARTTLS is allowed; going on would mean talking in plain text.
    co_return Error("imap: server sent PREAUTH, so the connection cannot be secured with STARTTLS");
  }
  auto cmd = command("STARTTLS");
  Impl::Pending p;
  // The reader stops after the tagged OK, so no encrypted bytes are read as plain text.
  p.pauseReader = true;
  // Passes false to finish, where commands sent through the public execute pass whether LITERAL+
  // is cached.
  auto result = co_await s.execute(cmd.finish(false), {}, p);
  if (!result) co_return result.error();
  if (result->status != protocol::Status::Ok) co_return statusError(*result);
  // The TLS stream must not be created while the plain reader still has a read outstanding.
  co_await s.waitUntil([&] { return !s.readerRunning; });
  if (s.closed) co_return s.interruption();
  // Capabilities seen before TLS are dropped, so the next query asks the server again.
  s.capabilities.reset();
  if (auto st = co_await handshake(); !st) {
    s.fail(st.error());
    co_return st.error();
  }
  // A new reader starts over the TLS stream. The framer and buffer were reset when the old reader
  // paused.
  s.startReader();
  co_return Status{};
}

awaitable<Status> Connection::login(std::string_view username, std::string_view password) {
  auto self = impl_;
  Impl& s = *self;
  if (s.authenticated) co_return Error("imap: already authenticated");
  // What is known already: asking again after STARTTLS would cost a round
  // trip per login for a capability servers drop once TLS is up.
  if (s.hasCachedCapability("LOGINDISABLED")) {
    co_return Error("imap: server advertises LOGINDISABLED, login refused without sending");
  }
  auto cmd = command("LOGIN");
  cmd.string(username).string(password);
  // The next capabilities call then asks the server instead of using the list from before LOGIN.
  s.capabilities.reset();  // a new state may bring new capabilities
  auto result = co_await execute(cmd);
  if (auto st = toStatus(result); !st) co_return st;
  s.authenticated = true;
  // Logging in ends the setup limit. On failure the timer keeps running until Connect's LOGOUT
  // closes the connection.
  s.endSetup();
  co_return Status{};
}

awaitable<Status> Connection::logout() {
  auto self = impl_;
  Impl& s = *self;
  if (s.closed || !s.open) co_return closedError();
  // LOGOUT runs under its own limit, so the command watchdog is stopped first.
  s.stopWatchdog();
  // Shared with the timer callback, which may run after this coroutine has moved on.
  auto expired = std::make_shared<bool>(false);
  asio::steady_timer limit(s.executor);
  limit.expires_after(s.options.limits.logout);
  limit.async_wait([expired, weak = std::weak_ptr<Impl>(self)](boost::system::error_code ec) {
    auto strong = weak.lock();
    if (ec || !strong) return;
    *expired = true;
    // Closing the connection ends execute's wait for the LOGOUT answer.
    strong->fail(closedError());
  });
  auto cmd = command("LOGOUT");
  Impl::Pending p;
  // Lets the BYE that precedes the tagged OK pass without closing the connection.
  p.byeExpected = true;
  auto result = co_await s.execute(cmd.finish(false), {}, p);
  limit.cancel();
  // The connection is closed whatever the answer, and Impl::fail ignores the repeat when the timer
  // already closed it.
  s.fail(closedError());
  // A timeout is reported with its own text instead of the interruption error.
  if (*expired)
    co_return Error("imap: no answer to LOGOUT within " + seconds(s.options.limits.logout));
  co_return toStatus(result);
}

void Connection::endSetup() {
  impl_->endSetup();
}

protocol::CommandBuilder Connection::command(std::string_view name) {
  // Example: the third command built on a connection gets the tag "A3".
  return protocol::CommandBuilder("A" + std::to_string(++impl_->nextTag), name);
}

awaitable<Result<StatusResponse>> Connection::execute(protocol::CommandBuilder& cmd,
                                                      UntaggedHandler onUntagged) {
  auto self = impl_;
  Impl::Pending p;
  // Segments are built according to whether the server's cached capabilities list LITERAL+.
  co_return co_await self->execute(cmd.finish(self->hasCachedCapability("LITERAL+")),
                                   std::move(onUntagged), p);
}

awaitable<Status> Connection::run(protocol::CommandBuilder& cmd, UntaggedHandler onUntagged) {
  // A tagged NO or BAD becomes an error through toStatus.
  co_return toStatus(co_await execute(cmd, std::move(onUntagged)));
}

awaitable<Result<std::vector<std::string>>> Connection::capabilities() {
  auto self = impl_;
  // A cached list, from a response code or an earlier query, saves a round trip.
  if (self->capabilities) co_return *self->capabilities;
  auto cmd = command("CAPABILITY");
  if (auto st = co_await run(cmd); !st) co_return st.error();
  // Fails when the command succeeded but no untagged CAPABILITY data arrived.
  if (!self->capabilities) co_return Error("imap: server sent no capabilities");
  co_return *self->capabilities;
}

awaitable<Result<bool>> Connection::supports(std::string_view name) {
  auto caps = co_await capabilities();
  if (!caps) co_return caps.error();
  // The match is exact and case-sensitive, so callers pass names in upper case.
  co_return std::find(caps->begin(), caps->end(), name) != caps->end();
}

const std::optional<std::vector<std::string>>& Connection::cachedCapabilities() const {
  return impl_->capabilities;
}

void Connection::setUnsolicitedHandler(UntaggedHandler handler) {
  impl_->unsolicited = std::move(handler);
}

awaitable<Status> Connection::idle(StopSignal& stop, std::chrono::milliseconds renew) {
  auto self = impl_;
  Impl& s = *self;
  // The hook holds only a weak pointer. A raise after the Impl is gone does nothing.
  stop.onRaise_ = [weak = std::weak_ptr<Impl>(self)] {
    if (auto strong = weak.lock()) strong->notify();
  };
  // Removes the hook on every return path, so a later raise does not call into an idle that has
  // ended.
  struct Unhook {
    StopSignal& stop;
    ~Unhook() { stop.onRaise_ = nullptr; }
  } unhook{stop};

  asio::steady_timer renewal(s.executor);
  // Each round is one IDLE command: wait for the go-ahead, idle until a stop or a renewal, then
  // send DONE and wait for the tagged answer.
  while (!stop.raised()) {
    if (s.closed || !s.open) co_return closedError();
    // IDLE bypasses execute, so it repeats execute's checks and registration by hand.
    if (s.pending != nullptr) co_return Error("imap: another command is still running");
    auto cmd = command("IDLE");
    auto segments = cmd.finish(false);
    Impl::Pending p;
    // The tag is taken the same way execute takes it.
    p.tag = segments.front().substr(0, segments.front().find(' '));
    s.pending = &p;
    // The go-ahead is awaited under the command limit; idling starts after.
    s.touchWatchdog();
    // A failed write closes the connection. The wait then ends and the close is reported.
    if (auto ec = co_await s.writeAll(segments.front()); ec) s.fail(closedError());
    co_await s.waitUntil([&] { return p.continuation || p.done.has_value(); });
    if (s.closed && !p.done) co_return s.interruption();
    // An immediate tagged answer means the server refused IDLE or ended it at once. A refusal
    // becomes an error; an OK starts a new round.
    if (p.done) {
      if (s.pending == &p) s.pending = nullptr;
      if (auto st = okOrError(*p.done); !st) co_return st;
      continue;  // ended at once without an error: issue it again
    }
    // While idle, untagged data goes to the unsolicited handler and the watchdog stays off.
    p.idle = true;
    s.stopWatchdog();

    // Shared with the timer callback, which may run after this iteration has ended.
    auto renewDue = std::make_shared<bool>(false);
    renewal.expires_after(renew);
    renewal.async_wait([renewDue, weak = std::weak_ptr<Impl>(self)](boost::system::error_code ec) {
      auto strong = weak.lock();
      if (ec || !strong) return;
      *renewDue = true;
      strong->notify();
    });
    // The wait ends on a stop, a renewal, the server's own end of IDLE, or a close.
    co_await s.waitUntil([&] { return stop.raised() || *renewDue || p.done.has_value(); });
    renewal.cancel();
    if (s.closed && !p.done) co_return s.interruption();
    if (p.done) {
      // The server ended the IDLE by itself.
      if (s.pending == &p) s.pending = nullptr;
      if (auto st = okOrError(*p.done); !st) co_return st;
      continue;
    }
    // From here on a silent server is subject to the command limit again.
    p.idle = false;
    s.touchWatchdog();
    // DONE ends IDLE. The server then answers with the tagged response that completes this round.
    if (auto ec = co_await s.writeAll("DONE\r\n"); ec) s.fail(closedError());
    co_await s.waitUntil([&] { return p.done.has_value(); });
    if (s.pending == &p) s.pending = nullptr;
    // No tagged answer arrived, so the connection closed while waiting for it.
    if (!p.done) co_return s.interruption();
    if (auto st = okOrError(*p.done); !st) co_return st;
  }
  // Reached when a stop is seen at the top of the loop, after the last round finished cleanly.
  co_return Status{};
}

std::uint32_t Connection::lastExists() const {
  return impl_->lastExists;
}
std::uint32_t Connection::lastRecent() const {
  return impl_->lastRecent;
}
bool Connection::isOpen() const {
  // False both before open completes and after any close.
  return impl_->open && !impl_->closed;
}
bool Connection::preauthenticated() const {
  return impl_->preauth;
}
std::optional<Error> Connection::closeReason() const {
  // The reason is returned only once the connection is closed.
  if (!impl_->closed) return std::nullopt;
  return impl_->closeReason;
}
std::size_t Connection::readBufferCapacity() const {
  return impl_->buffer.capacity();
}

std::string Connection::greetingText() const {
  return impl_->greeting ? impl_->greeting->text : std::string();
}

// The server's text is used when present. The fixed texts apply only when it is empty.
Error statusError(const StatusResponse& response) {
  if (!response.text.empty()) return Error(response.text);
  switch (response.status) {
    case protocol::Status::No:
      return Error("imap: server answered NO");
    case protocol::Status::Bad:
      return Error("imap: server answered BAD");
    default:
      return Error("imap: unexpected server answer");
  }
}

namespace {
// Only OK counts as success. NO, BAD and anything else go through statusError.
Status okOrError(const StatusResponse& response) {
  if (response.status == protocol::Status::Ok) return Status{};
  return statusError(response);
}
}  // namespace

// Transport errors pass through unchanged, and a tagged non-OK answer becomes an error.
Status toStatus(const Result<StatusResponse>& result) {
  if (!result) return result.error();
  if (result->status == protocol::Status::Ok) return Status{};
  return statusError(*result);
}

}  // namespace postvale::imapclient
