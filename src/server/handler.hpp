// The one shape of every HTTP handler and middleware layer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "server/request.hpp"
#include "server/response.hpp"

namespace postvale::server {

using Handler = std::function<boost::asio::awaitable<void>(Request&, Response&)>;

}  // namespace postvale::server
