// Process entry: banner, configuration, handler tree, then serve until the
// listener fails. No command-line options, no signal handling.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "config/config.hpp"
#include "server/http_server.hpp"
#include "server/server.hpp"

namespace {

// One line on standard error behind the local date and time, then exit 1.
[[noreturn]] void fatal(const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::fprintf(stderr, "%s%s\n", stamp, text.c_str());
  std::exit(1);
}

}  // namespace

int main() {
  using namespace postvale;
  std::printf("Quorvane Postvale %s (Build %s) starting...\n", POSTVALE_VERSION, POSTVALE_BUILD);
  std::fflush(stdout);

  auto cfg = config::Load();
  if (!cfg) fatal("config: " + cfg.error().text());

  boost::asio::io_context ioc(1);
  auto tree = server::New(*cfg, ioc.get_executor());
  server::HttpServer http(ioc.get_executor(), tree->root, server::Limits{});

  const std::string& addr = cfg->Server.ListenAddr;
  std::printf("Listening on %s\n", addr.c_str());
  std::fflush(stdout);
  if (Status s = http.Listen(addr); !s) fatal(s.error().text());

  boost::asio::co_spawn(ioc, http.Serve(), [](std::exception_ptr e, Status s) {
    if (e) fatal("http: serve stopped by an exception");
    fatal(s ? "http: server closed" : s.error().text());
  });
  ioc.run();
  return 1;
}
