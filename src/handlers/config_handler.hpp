// The public part of the configuration, for the sign-in page: whether users
// may name their own server, and the preset names. Hosts and ports stay here.
#pragma once

#include "config/config.hpp"
#include "server/handler.hpp"

namespace postvale::handlers {

class ConfigHandler {
 public:
  explicit ConfigHandler(const config::Config& cfg) : cfg_(cfg) {}
  boost::asio::awaitable<void> PublicConfig(server::Request& req, server::Response& resp);

 private:
  const config::Config& cfg_;
};

}  // namespace postvale::handlers
