// Builds the handler tree once at start-up: the session store, the route
// table and the middleware layers around it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "config/config.hpp"
#include "server/handler.hpp"
#include "server/router.hpp"
#include "session/store.hpp"

namespace postvale::server {

// Every object of the tree; lives for the whole process.
struct Tree {
  std::unique_ptr<session::Store> store;
  std::unique_ptr<Router> router;
  // Security headers around the CSRF check around the router.
  Handler root;
};

// Builds the tree over `cfg` (which must outlive it), running its background
// tasks on `executor`. `clock` is the session store's (tests move time).
std::unique_ptr<Tree> New(const config::Config& cfg, boost::asio::any_io_executor executor,
                          session::Clock clock = {});

}  // namespace postvale::server
