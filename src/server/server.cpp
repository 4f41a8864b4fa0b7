/*
 * Wires the tree in dependency order: the store first, because the sign-in and mail handlers take
 * a reference to it, then the delete hook that tells the mail handler about each removed session,
 * then the router whose fallback serves the embedded files. Routes call member functions through
 * raw pointers to objects owned by the same tree, and the root wraps the router in CSRF protection
 * and that in security headers.
 */
#include "server/server.hpp"

#include "handlers/middleware.hpp"
#include "webui/file_server.hpp"

namespace postvale::server {
namespace {

// A route handler calling `method` of `object`, which outlives the tree.
template <class Object>
Handler bind(Object* object, boost::asio::awaitable<void> (Object::*method)(Request&, Response&)) {
  return [object, method](Request& req, Response& resp) { return (object->*method)(req, resp); };
}

}  // namespace

std::unique_ptr<Tree> New(const config::Config& cfg, boost::asio::any_io_executor executor,
                          Options options) {
  auto tree = std::make_unique<Tree>();
  tree->store = std::make_unique<session::Store>(executor, cfg.Server.CookieSecure,
                                                 std::move(options.sessionClock));
  tree->auth = std::make_unique<handlers::AuthHandler>(cfg, *tree->store, options.imap);
  tree->mail = std::make_unique<handlers::MailHandler>(cfg, *tree->store, executor, options.imap);
  tree->config = std::make_unique<handlers::ConfigHandler>(cfg);
  tree->limiter =
      std::make_unique<handlers::LoginRateLimiter>(executor, std::move(options.limiterClock));
  tree->store->SetOnDelete(
      [mail = tree->mail.get()](const std::string& id) { mail->OnSessionDelete(id); });

  // Every path no route names is answered from the embedded files.
  tree->router = std::make_unique<Router>(webui::FileServer(webui::FS()));
  Router& r = *tree->router;
  auto* auth = tree->auth.get();
  r.add("GET", "/api/config", bind(tree->config.get(), &handlers::ConfigHandler::PublicConfig));
  // Only the login route passes through the rate limiter.
  r.add("POST", "/api/login", tree->limiter->Wrap(bind(auth, &handlers::AuthHandler::Login)));
  r.add("POST", "/api/logout", bind(auth, &handlers::AuthHandler::Logout));
  auto* mail = tree->mail.get();
  r.add("GET", "/api/mailboxes", bind(mail, &handlers::MailHandler::ListMailboxes));
  r.add("GET", "/api/messages", bind(mail, &handlers::MailHandler::ListMessages));
  r.add("GET", "/api/messages/search", bind(mail, &handlers::MailHandler::SearchMessages));
  // A request for "/api/messages/search" never reaches this route: the router tries the literal
  // "search" child before the {seq} wildcard.
  r.add("GET", "/api/messages/{seq}", bind(mail, &handlers::MailHandler::GetMessage));
  r.add("GET", "/api/messages/{seq}/attachment/{index}",
        bind(mail, &handlers::MailHandler::GetAttachment));
  r.add("GET", "/api/quota", bind(mail, &handlers::MailHandler::GetQuota));

  // handler() captures the router's address, which stays valid because the tree owns the router.
  tree->root =
      handlers::SecurityHeaders(handlers::CSRFProtect(tree->router->handler(), *tree->store));
  return tree;
}

}  // namespace postvale::server
