/*
 * Runs the registry of per-session IMAP pools behind the mail endpoints. poolFor makes a session's
 * pool on its first mail request from a factory holding copies of the sign-in settings, and
 * acquire checks the session and borrows a connection from that pool. Pools leave the registry two
 * ways: OnSessionDelete for one ended session, and janitorPass, started by the constructor to run
 * every kJanitorInterval, for sessions the store no longer has. Both take the pool out of pools_
 * before closing it.
 */
#include "handlers/mail.hpp"

#include <charconv>
#include <vector>

#include "common/periodic.hpp"
#include "handlers/json.hpp"
#include "imap/connect.hpp"

namespace postvale::handlers {

namespace asio = boost::asio;

Result<std::uint32_t> parseSeq(const server::Request& req) {
  std::string_view s = req.pathParam("seq");
  std::uint32_t n = 0;
  // from_chars takes no sign, spaces or base prefix; the whole text must
  // be digits.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Trailing non-digits such as 12a fail the end check, and values above 4294967295 fail with a
  // range error.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || s.front() == '-') {
    return Error("invalid seq");
  }
  return n;
}

std::string folderParam(const server::Request& req) {
  auto folder = req.query("folder");
  if (!folder || folder->empty()) return "INBOX";
  return std::move(*folder);
}

MailHandler::MailHandler(const config::Config& cfg, session::Store& sessions,
                         asio::any_io_executor executor, imapclient::ConnectionOptions imapOptions)
    : cfg_(cfg),
      sessions_(sessions),
      executor_(executor),
      imapOptions_(std::move(imapOptions)),
      janitor_(std::make_unique<asio::steady_timer>(executor)) {
  // pools_ is declared before janitor_, so the registry exists before the first pass can run.
  startPeriodic(*janitor_, kJanitorInterval, [this] { janitorPass(); });
}

void MailHandler::OnSessionDelete(const std::string& id) {
  auto it = pools_.find(id);
  if (it == pools_.end()) return;
  // The pool leaves the map before Close, and the local shared_ptr keeps it alive through that
  // call.
  std::shared_ptr<imapclient::Pool> pool = std::move(it->second);
  pools_.erase(it);
  pool->Close();
}

std::shared_ptr<imapclient::Pool> MailHandler::poolFor(const std::string& id,
                                                       const session::Data& data) {
  // operator[] inserts an empty slot on first use, which the code below fills.
  auto& slot = pools_[id];
  if (slot) return slot;
  // The factory keeps copies: the pool connects with the settings the
  // session had when the pool was made.
  imapclient::Pool::Factory factory = [host = data.IMAPHost, port = data.IMAPPort,
                                       tls = data.IMAPTLS, user = data.Username,
                                       pass = data.Password, insecure = cfg_.AllowInsecurePlaintext,
                                       skip = data.IMAPTLSSkipVerify, options = imapOptions_]() {
    return imapclient::Connect(host, port, tls, user, pass, insecure, skip, options);
  };
  // The pool is kept in the map slot and also returned, so each caller holds its own reference.
  slot = imapclient::NewPool(executor_, std::move(factory));
  return slot;
}

std::optional<session::Data> MailHandler::requireSession(server::Request& req,
                                                         server::Response& resp) {
  session::Found f = sessions_.FromRequest(req);
  if (!f.found) {
    jsonErr(resp, 401, "not logged in");
    return std::nullopt;
  }
  return std::move(f.data);
}

asio::awaitable<std::optional<MailHandler::Lease>> MailHandler::acquire(server::Request& req,
                                                                        server::Response& resp) {
  session::Found f = sessions_.FromRequest(req);
  if (!f.found) {
    jsonErr(resp, 401, "not logged in");
    co_return std::nullopt;
  }
  // Held for the whole request: the registry may drop the pool meanwhile.
  std::shared_ptr<imapclient::Pool> pool = poolFor(f.id, f.data);
  // On failure the reply is 503 with the pool's error text; the pool stays registered for later
  // requests.
  auto client = co_await pool->Acquire();
  if (!client) {
    jsonErr(resp, 503, "imap: " + client.error().text());
    co_return std::nullopt;
  }
  // The Lease holds the pool too, so its release still has a pool to return to even if the
  // registry has dropped it.
  co_return Lease(std::move(pool), std::move(client).value());
}

void MailHandler::janitorPass() {
  // Pools are sorted in one walk and worked on afterwards, so no pool call happens while pools_ is
  // being iterated or erased from.
  std::vector<std::shared_ptr<imapclient::Pool>> gone;
  std::vector<imapclient::Pool*> due;
  for (auto it = pools_.begin(); it != pools_.end();) {
    // A session Get no longer finds has its pool dropped and closed.
    if (sessions_.Get(it->first)) {
      due.push_back(it->second.get());
      ++it;
    } else {
      gone.push_back(std::move(it->second));
      it = pools_.erase(it);
    }
  }
  // Raw pointers are enough here because those pools stay in pools_ for the rest of this function.
  for (auto* pool : due) pool->ReapIdle(kMaxIdle);
  for (auto& pool : gone) pool->Close();
}

}  // namespace postvale::handlers
