// Sign-in cost and session memory.
//
// 1. A full sign-in (POST /api/login until the reply, over loopback HTTP)
//    beside the bare Connect + LOGIN + LOGOUT of the IMAP layer, against the
//    same Dovecot, as medians and a ratio.
// 2. Resident memory of this process with 1,000 signed-in sessions (no
//    connections), then with 100 sessions each holding one pooled,
//    logged-in IMAP connection.
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "imap/connect.hpp"
#include "server/http_server.hpp"
#include "server/server.hpp"
#include "support/peers.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace postvale;

namespace {

long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One sign-in over a fresh HTTP connection; returns the session id.
std::string signIn(unsigned short port, const std::string& user, const std::string& password) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::string body =
      R"({"username":")" + user + R"(","password":")" + password + R"(","server_name":"Bench"})";
  std::string req = "POST /api/login HTTP/1.1\r\nHost: b\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  asio::write(s, asio::buffer(req));
  asio::streambuf buf;
  boost::system::error_code ec;
  asio::read(s, buf, ec);  // until the server closes
  std::string reply(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  if (reply.rfind("HTTP/1.1 200", 0) != 0) {
    std::fprintf(stderr, "sign-in failed:\n%s\n", reply.c_str());
    std::exit(1);
  }
  auto at = reply.find("postvale_session=");
  return reply.substr(at + 17, 64);
}

template <class F>
auto onIo(asio::io_context& io, F f) {
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto result = task.get_future();
  asio::post(io, [&task] { task(); });
  return result.get();
}

asio::awaitable<double> bareSignIn(std::string host, std::uint16_t port, std::string password) {
  auto t0 = Clock::now();
  // Named arguments: g++ 12 destroys a temporary passed by value to a
  // coroutine inside co_await twice.
  std::string user = "bench-bare";
  auto c = co_await imapclient::Connect(host, port, false, user, password, false, true);
  if (c) co_await (*c)->Close();
  co_return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Takes one pooled connection for session `id` and gives it back, leaving
// it logged in and idle in the session's pool.
asio::awaitable<bool> holdOneConnection(handlers::MailHandler& mail, std::string id) {
  boost::beast::http::fields fields;
  fields.set(boost::beast::http::field::cookie, "postvale_session=" + id);
  server::Request req;
  req.reset("GET", "/api/mailboxes", &fields, "127.0.0.1:1");
  server::Response resp;
  auto lease = co_await mail.acquire(req, resp);
  co_return lease.has_value();
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 200;
  const testing::DovecotPeer& d = testing::dovecot();

  config::Config cfg;
  cfg.MailServers = {{"Bench", d.host, d.imapPort, false, true, "127.0.0.1", 1, true}};
  asio::io_context io(1);
  auto work = asio::make_work_guard(io);
  server::Options options;
  // Every attempt comes from 127.0.0.1: a limiter clock that jumps a minute
  // per attempt keeps the bucket full without changing the work per request.
  options.limiterClock = [t = Clock::time_point{}]() mutable {
    return t += std::chrono::minutes(1);
  };
  auto tree = server::New(cfg, io.get_executor(), options);
  server::HttpServer http(io.get_executor(), tree->root);
  if (!http.Listen("127.0.0.1:0")) return 1;
  unsigned short port = http.localEndpoint().port();
  asio::co_spawn(io, http.Serve(), asio::detached);
  std::thread ioThread([&] { io.run(); });

  std::vector<double> api, bare;
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    signIn(port, "bench" + std::to_string(i), d.password);
    api.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());

    std::promise<double> p;
    asio::co_spawn(io, bareSignIn(d.host, d.imapPort, d.password),
                   [&](std::exception_ptr, double ms) { p.set_value(ms); });
    bare.push_back(p.get_future().get());
  }
  double a = medianMs(api), b = medianMs(bare);
  std::printf("sign-in (%d runs, STARTTLS to loopback Dovecot)\n", count);
  std::printf("  POST /api/login, median        %8.3f ms\n", a);
  std::printf("  Connect+LOGIN+LOGOUT, median   %8.3f ms\n", b);
  std::printf("  ratio api/bare                 %8.2f\n", a / b);

  // Memory: sessions first, then one pooled connection for 100 of them.
  long before = rssKiB();
  std::vector<std::string> ids;
  for (int i = 0; i < 1000; ++i) ids.push_back(signIn(port, "mem" + std::to_string(i), d.password));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // detached LOGOUTs finish
  long withSessions = rssKiB();
  for (int i = 0; i < 100; ++i) {
    std::promise<bool> p;
    asio::co_spawn(io, holdOneConnection(*tree->mail, ids[i]),
                   [&](std::exception_ptr, bool ok) { p.set_value(ok); });
    if (!p.get_future().get()) {
      std::fprintf(stderr, "no pooled connection for session %d\n", i);
      return 1;
    }
  }
  long withPools = rssKiB();
  std::printf("resident memory of the process\n");
  std::printf("  before                         %8ld KiB\n", before);
  std::printf("  + 1,000 sessions               %8ld KiB  (%.2f KiB per session)\n", withSessions,
              (withSessions - before) / 1000.0);
  std::printf("  + 100 pooled connections       %8ld KiB  (%.2f KiB per connection)\n", withPools,
              (withPools - withSessions) / 100.0);
  std::fflush(stdout);
  std::_Exit(0);  // the io thread serves forever; nothing to tear down
}
