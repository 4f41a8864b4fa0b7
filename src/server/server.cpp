#include "server/server.hpp"

#include "handlers/middleware.hpp"
#include "webui/file_server.hpp"

namespace postvale::server {

std::unique_ptr<Tree> New(const config::Config& cfg, boost::asio::any_io_executor executor,
                          session::Clock clock) {
  auto tree = std::make_unique<Tree>();
  tree->store =
      std::make_unique<session::Store>(executor, cfg.Server.CookieSecure, std::move(clock));

  // Every path no route names is answered from the embedded files.
  tree->router = std::make_unique<Router>(webui::FileServer(webui::FS()));
  [[maybe_unused]] Router& r = *tree->router;
  // API routes, one line each: r.add("GET", "/api/messages/{seq}", ...);

  tree->root =
      handlers::SecurityHeaders(handlers::CSRFProtect(tree->router->handler(), *tree->store));
  return tree;
}

}  // namespace postvale::server
