// What the JSON API adds to the IMAP exchange behind three reading requests:
// the first page of a 2,000-message INBOX, a 30 KB multipart message, and a
// 35-folder list. Each request is timed through the whole server (HTTP on
// loopback, pooled IMAP connection, JSON) beside a minimal raw IMAP client
// that sends the same commands to the same Dovecot over TLS and reads the
// answers without parsing them. Prints medians and their ratio.
//
// Needs the test Dovecot: PV_TEST_PEERS names its env file (bench/mail_api/run
// starts one).
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "imap/connect.hpp"
#include "server/http_server.hpp"
#include "server/server.hpp"
#include "support/peers.hpp"
#include "support/run.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using postvale::testing::dovecot;

constexpr int kInbox = 2000;
// 30 numbered folders are created in seed, and main's list adds the other 5 names.
constexpr int kFolders = 35;  // INBOX, Drafts, Sent, Trash, Junk and 30 more

// The day, hour and minute cycle with i. For example, i = 30 gives "Mon, 3 Jan 2024 06:30:00
// +0100".
std::string numbered(int i) {
  char date[64];
  std::snprintf(date, sizeof date, "Mon, %d Jan 2024 %02d:%02d:00 +0100", i % 28 + 1, i % 24,
                i % 60);
  return std::string("Date: ") + date + "\r\nFrom: Sender " + std::to_string(i) + " <s" +
         std::to_string(i) +
         "@example.org>\r\nTo: bench@example.org\r\nSubject: " + "=?utf-8?q?Message_n=C2=B0_" +
         std::to_string(i) + "?=\r\nMessage-ID: <" + std::to_string(i) +
         "@bench>\r\n\r\nBody of message " + std::to_string(i) + ".\r\n";
}

// About 30 KB: plain and HTML alternatives and a base64 attachment.
std::string multipart() {
  std::string text, html, att;
  for (int i = 0; i < 60; ++i) {
    text += "Line " + std::to_string(i) + " of the plain text body, with some words in it.\r\n";
    html += "<p>Line " + std::to_string(i) + " of the <b>HTML</b> body.</p>\r\n";
  }
  static const char* kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The attachment has 310 lines of 76 base64 characters plus CRLF, which is 24180 bytes.
  for (int line = 0; line < 310; ++line) {
    for (int i = 0; i < 76; ++i) att += kB64[(line * 7 + i * 13) % 64];
    att += "\r\n";
  }
  return "Date: Tue, 14 Jan 2025 09:30:00 +0100\r\nFrom: Anna <anna@example.org>\r\n"
         "To: Ben <ben@example.net>\r\nSubject: A larger message\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=outer\r\n\r\n--outer\r\n"
         "Content-Type: multipart/alternative; boundary=inner\r\n\r\n--inner\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\n" +
         text + "--inner\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html +
         "--inner--\r\n--outer\r\nContent-Type: application/octet-stream\r\n"
         "Content-Disposition: attachment; filename=\"data.bin\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" +
         att + "--outer--\r\n";
}

// Creates Folder 1 to Folder 30, appends the multipart message to Folder 1 first so it is message
// 1 there, then appends 2000 messages to INBOX. Each command gets 60 seconds as runTask's third
// argument, a failure throws, and the result of Close is ignored.
void seed(const std::string& user) {
  asio::io_context io;
  postvale::imapclient::ConnectionOptions o;
  o.extraTrustPem = postvale::testing::readFile(dovecot().certPath);
  auto c = postvale::testing::runTask(
      io, postvale::imapclient::Connect(dovecot().host, dovecot().imapsPort, true, user,
                                        dovecot().password, false, false, o));
  if (!c) throw std::runtime_error(c.error().text());
  auto& conn = *(*c)->c;
  auto run = [&](postvale::imapclient::protocol::CommandBuilder& cmd) {
    auto st = postvale::testing::runTask(io, conn.run(cmd), std::chrono::seconds(60));
    if (!st) throw std::runtime_error(st.error().text());
  };
  for (int i = 1; i <= kFolders - 5; ++i) {
    auto cmd = conn.command("CREATE");
    cmd.mailbox("Folder " + std::to_string(i));
    run(cmd);
  }
  const std::string big = multipart();
  auto cmd = conn.command("APPEND");
  cmd.mailbox("Folder 1").literal(big);
  run(cmd);
  for (int i = 1; i <= kInbox; ++i) {
    auto a = conn.command("APPEND");
    a.mailbox("INBOX").literal(numbered(i));
    run(a);
  }
  std::printf("seeded: %d messages in INBOX, %d folders, a %zu-byte multipart message\n", kInbox,
              kFolders, big.size());
  (void)postvale::testing::runTask(io, (*c)->Close());
}

// A minimal IMAP client over TLS: writes a command, reads until its tagged
// line, skipping literals by their byte count. No parsing.
class RawImap {
 public:
  // Connects to the IMAPS port, turns off Nagle so small commands go out at once, does the TLS
  // handshake and reads the greeting before logging in. io_ and ctx_ are declared before stream_,
  // so both exist when it is built from them.
  RawImap(const std::string& user) : ctx_(asio::ssl::context::tls_client), stream_(io_, ctx_) {
    ctx_.set_verify_mode(asio::ssl::verify_none);
    tcp::resolver r(io_);
    asio::connect(stream_.next_layer(),
                  r.resolve(dovecot().host, std::to_string(dovecot().imapsPort)));
    stream_.next_layer().set_option(tcp::no_delay(true));
    stream_.handshake(asio::ssl::stream_base::client);
    readUntil("*");  // greeting
    exchange("LOGIN \"" + user + "\" \"" + dovecot().password + "\"");
  }

  // Sends one command and returns the number of bytes of its answer.
  std::size_t exchange(const std::string& command) {
    // Tags run r1, r2 and so on. The trailing space in the prefix keeps r1 from matching r10.
    std::string tag = "r" + std::to_string(++tag_);
    std::string line = tag + " " + command + "\r\n";
    asio::write(stream_, asio::buffer(line));
    return readUntil(tag + " ");
  }

 private:
  // Returns the byte count of every line and literal read, up to and including the first line that
  // starts with prefix. A tagged line must continue with OK or this throws. The "*" prefix of the
  // greeting is exempt.
  std::size_t readUntil(const std::string& prefix) {
    std::size_t total = 0;
    for (;;) {
      std::size_t eol;
      while ((eol = buf_.find("\r\n")) == std::string::npos) fill();
      std::string line = buf_.substr(0, eol + 2);
      buf_.erase(0, eol + 2);
      total += line.size();
      // A literal: skip its bytes, then the line goes on.
      while (line.size() > 3 && line[line.size() - 3] == '}') {
        std::size_t open = line.rfind('{');
        std::size_t n = std::stoul(line.substr(open + 1));
        while (buf_.size() < n) fill();
        buf_.erase(0, n);
        total += n;
        while ((eol = buf_.find("\r\n")) == std::string::npos) fill();
        line = buf_.substr(0, eol + 2);
        buf_.erase(0, eol + 2);
        total += line.size();
      }
      if (line.rfind(prefix, 0) == 0) {
        if (prefix != "*" && line.compare(prefix.size(), 2, "OK") != 0) {
          throw std::runtime_error("raw: " + line);
        }
        return total;
      }
    }
  }
  void fill() {
    char chunk[65536];
    // Blocks until at least one decrypted byte arrives. A read error throws.
    std::size_t n = stream_.read_some(asio::buffer(chunk));
    buf_.append(chunk, n);
  }

  asio::io_context io_;
  asio::ssl::context ctx_;
  asio::ssl::stream<tcp::socket> stream_;
  std::string buf_;
  int tag_ = 0;
};

// The whole server on its own io thread, and one keep-alive HTTP client.
class Api {
 public:
  explicit Api(const std::string& user) {
    postvale::server::Options options;
    options.imap.extraTrustPem = postvale::testing::readFile(dovecot().certPath);
    // The server tree and the HTTP server both run on ioc_. Listening on port 0 lets the system
    // pick a free loopback port, which localEndpoint reports later.
    tree_ = postvale::server::New(cfg_, ioc_.get_executor(), options);
    http_ = std::make_unique<postvale::server::HttpServer>(ioc_.get_executor(), tree_->root);
    if (auto st = http_->Listen("127.0.0.1:0"); !st) throw std::runtime_error(st.error().text());
    asio::co_spawn(ioc_, http_->Serve(), asio::detached);
    // ioc_ runs on this thread until the destructor stops it. work_ keeps run from returning while
    // no request is pending.
    io_ = std::thread([this] { ioc_.run(); });
    postvale::session::Data d;
    d.Username = user;
    d.Password = dovecot().password;
    d.IMAPHost = dovecot().host;
    d.IMAPPort = dovecot().imapsPort;
    d.IMAPTLS = true;
    d.ExpiresAt = std::chrono::system_clock::now() + std::chrono::hours(1);
    std::promise<std::string> id;
    // The session is created on the io thread, and this thread blocks on the future. The
    // by-reference captures stay valid because get waits for the lambda to run.
    asio::post(ioc_, [&] { id.set_value(tree_->store->Create(d)); });
    session_ = id.get_future().get();
    // client_ uses only blocking calls, so clientIo_ is never run.
    client_.connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), http_->localEndpoint().port()));
    client_.set_option(tcp::no_delay(true));
  }
  ~Api() {
    // Stops the loop and joins the thread before the members it uses are destroyed.
    work_.reset();
    ioc_.stop();
    io_.join();
  }

  // One GET; returns the body size. Throws unless 200.
  std::size_t get(const std::string& target) {
    // HTTP/1.1 keeps the connection open by default, so every get reuses the one socket with the
    // session cookie.
    std::string req = "GET " + target +
                      " HTTP/1.1\r\nHost: bench\r\nCookie: postvale_session=" + session_ +
                      "\r\n\r\n";
    asio::write(client_, asio::buffer(req));
    http::response_parser<http::string_body> p;
    // Lifts the parser's default body size limit, so large JSON bodies are read whole.
    p.body_limit(boost::none);
    // buffer_ persists across calls, so bytes read beyond one response remain for the next read.
    http::read(client_, buffer_, p);
    if (p.get().result_int() != 200) {
      throw std::runtime_error(target + ": " + std::to_string(p.get().result_int()) + " " +
                               p.get().body());
    }
    return p.get().body().size();
  }

 private:
  postvale::config::Config cfg_;
  // A concurrency hint of 1 matches the single thread that runs it.
  asio::io_context ioc_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::unique_ptr<postvale::server::Tree> tree_;
  std::unique_ptr<postvale::server::HttpServer> http_;
  std::thread io_;
  std::string session_;
  asio::io_context clientIo_;
  tcp::socket client_{clientIo_};
  boost::beast::flat_buffer buffer_;
};

// Our IMAP layer alone: a Client of its own, each operation run to the end.
class Layer {
 public:
  explicit Layer(const std::string& user) {
    postvale::imapclient::ConnectionOptions o;
    o.extraTrustPem = postvale::testing::readFile(dovecot().certPath);
    auto c = postvale::testing::runTask(
        io_, postvale::imapclient::Connect(dovecot().host, dovecot().imapsPort, true, user,
                                           dovecot().password, false, false, o));
    if (!c) throw std::runtime_error(c.error().text());
    client_ = std::move(*c);
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    // Each awaitable runs to completion on io_ before the call returns.
    return postvale::testing::runTask(io_, std::move(task));
  }
  postvale::imapclient::Client& client() { return *client_; }

 private:
  asio::io_context io_;
  std::unique_ptr<postvale::imapclient::Client> client_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Alternates the three, so that drift in the machine's load hits all alike.
void compare(const char* name, int rounds, const std::function<std::size_t()>& api,
             const std::function<void()>& layer, const std::function<std::size_t()>& raw) {
  std::size_t apiBytes = 0, rawBytes = 0;
  // Five untimed warm-up rounds. The byte counts printed come from the last of them.
  for (int i = 0; i < 5; ++i) {
    apiBytes = api();
    layer();
    rawBytes = raw();
  }
  std::vector<double> a, l, r;
  // Each round times the three one after another. Shared timestamps make each end point the next
  // start, so no gap is left out.
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    api();
    auto t1 = Clock::now();
    layer();
    auto t2 = Clock::now();
    raw();
    auto t3 = Clock::now();
    a.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    l.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    r.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
  }
  // Example: api 1300 us and raw 1000 us print 1.30 (+30 %). The layer's operations return no
  // bytes, so only the API and raw sizes are shown.
  double ma = median(a), ml = median(l), mr = median(r);
  std::printf(
      "%-32s api %6.0f us  imap layer %6.0f us  raw imap %6.0f us  api/raw %.2f (+%.0f %%)  "
      "[%zu B json, %zu B imap]\n",
      name, ma, ml, mr, ma / mr, (ma / mr - 1) * 100, apiBytes, rawBytes);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  try {
    const std::string user = postvale::testing::freshUser("bench");
    // Seeding finishes before any of the three clients connects, and all three use that one seeded
    // user.
    seed(user);
    Api api(user);
    Layer layer(user);
    RawImap raw(user);
    std::printf("medians of %d rounds each, API, IMAP layer and raw exchange alternating\n",
                rounds);
    {
      // The HTTP front alone, for scale: an endpoint without IMAP work.
      std::vector<double> t;
      for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        api.get("/api/config");
        t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      std::printf("%-32s api %6.0f us\n", "GET /api/config (no IMAP)", median(t));
    }

    compare(
        "GET /api/messages (50 of 2,000)", rounds, [&] { return api.get("/api/messages"); },
        [&] { (void)layer.run(layer.client().ListMessages("INBOX", 50, 0, 0)); },
        [&] {
          // Fetches the last 50 sequence numbers, 1951 to 2000 of the 2000 seeded messages.
          return raw.exchange("EXAMINE INBOX") +
                 raw.exchange("FETCH 1951:2000 (ENVELOPE FLAGS RFC822.SIZE UID)");
        });
    compare(
        "GET /api/messages/1 (30 KB)", rounds,
        [&] { return api.get("/api/messages/1?folder=Folder%201"); },
        [&] { (void)layer.run(layer.client().GetMessage("Folder 1", 1)); },
        [&] {
          // BODY[] comes back as a literal, and readUntil skips it while still counting its bytes.
          return raw.exchange("SELECT \"Folder 1\"") +
                 raw.exchange("FETCH 1 (ENVELOPE FLAGS RFC822.SIZE UID BODY[])");
        });
    // The raw side lists and asks STATUS of each folder, as the API does.
    std::vector<std::string> folders = {"INBOX", "Drafts", "Sent", "Trash", "Junk"};
    for (int i = 1; i <= kFolders - 5; ++i) folders.push_back("Folder " + std::to_string(i));
    // Each raw round here is 36 exchanges, one LIST and 35 STATUS, so it runs half as many rounds:
    // 100 with the default 200.
    compare(
        "GET /api/mailboxes (35 folders)", rounds / 2, [&] { return api.get("/api/mailboxes"); },
        [&] { (void)layer.run(layer.client().ListMailboxes()); },
        [&] {
          std::size_t n = raw.exchange("LIST \"\" \"*\"");
          for (const auto& f : folders) n += raw.exchange("STATUS \"" + f + "\" (UNSEEN)");
          return n;
        });
  } catch (const std::exception& e) {
    // Any setup or exchange error ends the run with exit code 1 and its message.
    std::fprintf(stderr, "bench_mail_api: %s\n", e.what());
    return 1;
  }
  return 0;
}
