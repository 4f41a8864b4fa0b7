// Builds the handler tree once at start-up: the session store, the sign-in,
// configuration and mail handlers, the login rate limiter, the route table
// and the middleware layers around it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "config/config.hpp"
#include "handlers/auth.hpp"
#include "handlers/config_handler.hpp"
#include "handlers/mail.hpp"
#include "handlers/rate_limiter.hpp"
#include "imap/connection.hpp"
#include "server/handler.hpp"
#include "server/router.hpp"
#include "session/store.hpp"

namespace postvale::server {

// Every object of the tree; lives for the whole process.
struct Tree {
  std::unique_ptr<session::Store> store;
  std::unique_ptr<handlers::AuthHandler> auth;
  std::unique_ptr<handlers::MailHandler> mail;
  std::unique_ptr<handlers::ConfigHandler> config;
  std::unique_ptr<handlers::LoginRateLimiter> limiter;
  std::unique_ptr<Router> router;
  // Security headers around the CSRF check around the router.
  Handler root;
};

// What tests replace: the clocks, and the IMAP connection settings (their
// own certificate authority, short time limits).
struct Options {
  session::Clock sessionClock;
  handlers::MonotonicClock limiterClock;
  imapclient::ConnectionOptions imap;
};

// Builds the tree over `cfg` (which must outlive it), running its background
// tasks on `executor`.
std::unique_ptr<Tree> New(const config::Config& cfg, boost::asio::any_io_executor executor,
                          Options options = {});

}  // namespace postvale::server
