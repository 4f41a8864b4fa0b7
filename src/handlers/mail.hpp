// The object behind every authenticated mail endpoint. It owns the registry
// of per-session IMAP pools (one pool of at most three connections per
// session, made on the session's first mail request and closed when the
// session ends) and a janitor that trims idle connections and drops the
// pools of sessions that are gone.
//
// Everything runs on the io thread, so the registry needs no lock; pools are
// closed only after the registry has been updated.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.hpp"
#include "config/config.hpp"
#include "imap/connection.hpp"
#include "imap/pool.hpp"
#include "server/handler.hpp"
#include "session/store.hpp"

namespace postvale::handlers {

// The {seq} wildcard as an unsigned 32-bit decimal number (no sign, no
// spaces). 0 parses.
Result<std::uint32_t> parseSeq(const server::Request& req);
// The folder query parameter, or "INBOX" when absent or empty.
std::string folderParam(const server::Request& req);
// A download name safe inside a quoted header parameter: '"', '\\', CR and
// LF become '_'; every other byte stays.
std::string sanitizeFilename(std::string_view name);

class MailHandler {
 public:
  static constexpr std::chrono::seconds kJanitorInterval{60};
  static constexpr std::chrono::seconds kMaxIdle{300};

  // A pooled connection lent to one request. release() gives it back to
  // the pool (never discarded, also after a failed operation); the
  // destructor does so if the endpoint did not.
  class Lease {
   public:
    Lease(std::shared_ptr<imapclient::Pool> pool, std::unique_ptr<imapclient::Client> client)
        : pool_(std::move(pool)), client_(std::move(client)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() { release(); }
    imapclient::Client& client() { return *client_; }
    void release() {
      if (client_) pool_->Release(std::move(client_), false);
    }

   private:
    std::shared_ptr<imapclient::Pool> pool_;
    std::unique_ptr<imapclient::Client> client_;
  };

  // Starts the pool janitor on `executor`. `cfg` and `sessions` must outlive
  // the handler. `imapOptions` lets tests trust their own certificate.
  MailHandler(const config::Config& cfg, session::Store& sessions,
              boost::asio::any_io_executor executor,
              imapclient::ConnectionOptions imapOptions = {});
  MailHandler(const MailHandler&) = delete;
  MailHandler& operator=(const MailHandler&) = delete;

  // The store's deletion hook: drops the session's pool and closes it.
  void OnSessionDelete(const std::string& id);
  // The pool of session `id`, made on first use from `data`.
  std::shared_ptr<imapclient::Pool> poolFor(const std::string& id, const session::Data& data);
  // The session's pooled connection, or nullopt after an error reply
  // (401 "not logged in", 503 "imap: ...") has been written.
  boost::asio::awaitable<std::optional<Lease>> acquire(server::Request& req,
                                                       server::Response& resp);
  // The live session, or nullopt after 401 "not logged in" was written.
  std::optional<session::Data> requireSession(server::Request& req, server::Response& resp);

  // One janitor pass: pools of sessions no longer live are dropped and
  // closed; the others lose connections idle for more than five minutes.
  void janitorPass();
  std::size_t poolCount() const { return pools_.size(); }

  // Reading endpoints (mail_reading.cpp). Each checks its request values
  // first (a malformed request is 400 even without a session), then takes
  // a pooled connection, runs one IMAP operation and replies.
  boost::asio::awaitable<void> ListMailboxes(server::Request& req, server::Response& resp);
  boost::asio::awaitable<void> ListMessages(server::Request& req, server::Response& resp);
  boost::asio::awaitable<void> SearchMessages(server::Request& req, server::Response& resp);
  boost::asio::awaitable<void> GetMessage(server::Request& req, server::Response& resp);
  boost::asio::awaitable<void> GetAttachment(server::Request& req, server::Response& resp);
  boost::asio::awaitable<void> GetQuota(server::Request& req, server::Response& resp);

 private:
  const config::Config& cfg_;
  session::Store& sessions_;
  boost::asio::any_io_executor executor_;
  imapclient::ConnectionOptions imapOptions_;
  std::unordered_map<std::string, std::shared_ptr<imapclient::Pool>> pools_;
  std::unique_ptr<boost::asio::steady_timer> janitor_;
};

}  // namespace postvale::handlers
