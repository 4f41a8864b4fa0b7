/*
 * Answers the sign-in page's configuration request with a JSON object holding the custom-server
 * flag and only the name of each preset mail server, in configuration order.
 */
#include "handlers/config_handler.hpp"

#include "handlers/json.hpp"

namespace postvale::handlers {

boost::asio::awaitable<void> ConfigHandler::PublicConfig(server::Request&, server::Response& resp) {
  jsonOK(resp, [this](json::Writer& w) {
    w.beginObject();
    w.key("allow_custom_server");
    w.boolean(cfg_.AllowCustomServer);
    w.key("mail_servers");
    w.beginArray();  // [] when there are none, never null
    for (const auto& s : cfg_.MailServers) {
      w.beginObject();
      w.key("name");
      w.string(s.Name);
      w.endObject();
    }
    w.endArray();
    w.endObject();
  });
  co_return;
}

}  // namespace postvale::handlers
