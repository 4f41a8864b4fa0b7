// Literals, 8-bit data and streamed FETCH results against the private Dovecot.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "imap/connect.hpp"
#include "imap/protocol/utf7.hpp"
#include "support/peers.hpp"
#include "support/run.hpp"

namespace postvale::imapclient {
namespace {

namespace asio = boost::asio;
using namespace postvale::testing;
using protocol::UntaggedData;

// Each test logs in over implicit TLS as a fresh user, so counts such as lastExists reflect only
// that test's appends.
struct ExchangeTest : ::testing::Test {
  asio::io_context io;
  std::unique_ptr<Client> client;
  Connection* c = nullptr;

  void SetUp() override {
    ConnectionOptions o;
    o.extraTrustPem = readFile(dovecot().certPath);
    auto r = runTask(io, Connect(dovecot().host, dovecot().imapsPort, true, freshUser("x"),
                                 dovecot().password, false, false, o));
    ASSERT_TRUE(r.ok()) << r.error().text();
    client = std::move(*r);
    c = client->c.get();
  }

  void append(const std::string& folder, const std::string& message) {
    auto cmd = c->command("APPEND");
    // The message goes as a literal, so CRLF, quotes and 8-bit bytes are sent unchanged, without
    // quoting.
    cmd.mailbox(folder).literal(message);
    auto st = runTask(io, c->run(cmd));
    ASSERT_TRUE(st.ok()) << st.error().text();
  }

  void select(const std::string& folder) {
    auto cmd = c->command("SELECT");
    cmd.mailbox(folder);
    auto st = runTask(io, c->run(cmd));
    ASSERT_TRUE(st.ok()) << st.error().text();
  }
};

TEST_F(ExchangeTest, NonAsciiFolderNamesRoundTripThroughModifiedUtf7) {
  // The name mixes non-ASCII bytes, the hierarchy separator and a literal ampersand, which
  // modified UTF-7 must also escape.
  const std::string name = "Entw\xC3\xBCrfe/\xE6\x97\xA5\xE6\x9C\xAC & Co";
  auto create = c->command("CREATE");
  create.mailbox(name);
  auto st = runTask(io, c->run(create));
  ASSERT_TRUE(st.ok()) << st.error().text();

  std::vector<std::string> raw;
  auto list = c->command("LIST");
  list.string("").string("*");
  // Raw wire names are collected first, so both the encoded form and its decoding can be checked.
  st = runTask(io, c->run(list, [&](UntaggedData& d) -> awaitable<void> {
    if (auto* l = std::get_if<protocol::ListData>(&d)) raw.push_back(l->mailbox);
    co_return;
  }));
  ASSERT_TRUE(st.ok()) << st.error().text();
  std::vector<std::string> decoded;
  for (const auto& r : raw) {
    auto d = protocol::decodeMailboxName(r);
    ASSERT_TRUE(d.ok()) << r;
    decoded.push_back(*d);
  }
  EXPECT_NE(std::find(decoded.begin(), decoded.end(), name), decoded.end());
  // The exact encoded form is checked, not just a successful round trip.
  EXPECT_NE(std::find(raw.begin(), raw.end(), "Entw&APw-rfe/&ZeVnLA- &- Co"), raw.end());

  // The encoded name is accepted where a folder is expected.
  append(name, "Subject: in a folder\r\n\r\nhi\r\n");
  select(name);
  // SELECT with the same UTF-8 name must find the one message appended to it.
  EXPECT_EQ(c->lastExists(), 1u);
}

TEST_F(ExchangeTest, EightBitMessagesComeBackByteExact) {
  std::string message =
      "From: a@example.org\r\nSubject: =?utf-8?q?caf=C3=A9?=\r\n"
      "Content-Type: text/plain; charset=iso-8859-1\r\n"
      "Content-Transfer-Encoding: 8bit\r\n\r\n";
  // Every byte from 0x80 to 0xFF, then a quote, a literal-like "{5}" and a backslash, all of which
  // a quoted string would have to escape.
  for (int b = 0x80; b <= 0xFF; ++b) message.push_back(static_cast<char>(b));
  message += "\r\n\"quoted\" {5}\r\n\\backslash\r\n";
  append("INBOX", message);
  select("INBOX");

  std::optional<std::string> body;
  auto fetch = c->command("FETCH");
  fetch.raw("1").raw("(BODY.PEEK[])");
  auto st = runTask(io, c->run(fetch, [&](UntaggedData& d) -> awaitable<void> {
    if (auto* f = std::get_if<protocol::FetchData>(&d); f && !f->bodies.empty()) {
      // Only the first body section is kept; BODY.PEEK[] requests the whole message without
      // setting the seen flag.
      body = f->bodies.front().content;
    }
    co_return;
  }));
  ASSERT_TRUE(st.ok()) << st.error().text();
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, message);
}

TEST_F(ExchangeTest, FetchResultsStreamThroughABoundedQueue) {
  constexpr int kMessages = 300;
  // 300 messages far exceed the 20-slot queue, so the reader must block many times.
  for (int i = 1; i <= kMessages; ++i) {
    append("INBOX",
           "Subject: message " + std::to_string(i) + "\r\n\r\nbody " + std::to_string(i) + "\r\n");
  }
  select("INBOX");
  ASSERT_EQ(c->lastExists(), static_cast<std::uint32_t>(kMessages));

  // The shape the listing code uses: the reader hands each message to a
  // queue of 20 as it arrives, a separate consumer takes them out.
  using Channel = asio::experimental::channel<void(boost::system::error_code, std::uint32_t)>;
  // async_send suspends once 20 items are waiting, which makes the FETCH reader wait for the
  // consumer.
  Channel queue(io, 20);
  bool commandDone = false;
  int seenBeforeDone = 0;
  std::vector<std::uint32_t> uids;
  auto consumer = [&]() -> awaitable<int> {
    for (;;) {
      auto [ec, uid] = co_await queue.async_receive(asio::as_tuple(asio::use_awaitable));
      // UID 0 is the end marker the producer sends after the command finishes.
      if (ec || uid == 0) co_return 0;  // 0: the producer is done
      if (!commandDone) ++seenBeforeDone;
      uids.push_back(uid);
      // A slow consumer: the reader must wait, not buffer everything.
      asio::steady_timer pause(io, std::chrono::microseconds(200));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  };
  std::optional<int> consumerDone;
  // The consumer runs alongside the producer on the same io_context; its result lands in
  // consumerDone.
  spawnInto(io, consumer(), consumerDone);

  auto fetch = c->command("FETCH");
  fetch.raw("1:*").raw("(UID ENVELOPE)");
  auto producer = [&]() -> awaitable<Status> {
    Status st = co_await c->run(fetch, [&](UntaggedData& d) -> awaitable<void> {
      if (auto* f = std::get_if<protocol::FetchData>(&d)) {
        co_await queue.async_send(boost::system::error_code{}, f->uid.value_or(0),
                                  asio::as_tuple(asio::use_awaitable));
      }
    });
    // commandDone is set only after run() returns, so seenBeforeDone counts what was consumed
    // while the FETCH was still in progress.
    commandDone = true;
    co_await queue.async_send(boost::system::error_code{}, 0u, asio::as_tuple(asio::use_awaitable));
    co_return st;
  };
  auto st = runTask(io, producer());
  ASSERT_TRUE(st.ok()) << st.error().text();
  // Lets the consumer empty whatever the queue still held when the producer finished.
  drain(io, std::chrono::milliseconds(200));
  ASSERT_EQ(uids.size(), static_cast<std::size_t>(kMessages));
  // UIDs should come out in order because the channel is first in, first out, and FETCH 1:*
  // returns messages in sequence.
  EXPECT_TRUE(std::is_sorted(uids.begin(), uids.end()));
  // Everything but what the queue held at the end reached the consumer
  // while the command was still running.
  EXPECT_GE(seenBeforeDone, kMessages - 21);
}

}  // namespace
}  // namespace postvale::imapclient
