/*
 * Handles sign-in and sign-out over HTTP. Login decodes the JSON body, picks a preset or custom
 * server, and proves the credentials by opening an IMAP connection, which it then closes in the
 * background. Only after that does it store the credentials and server settings in a new session
 * and set the session and CSRF cookies. Logout deletes the session when the request carries one
 * and clears the cookie either way.
 */
#include "handlers/auth.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "handlers/json.hpp"
#include "imap/connect.hpp"

namespace postvale::handlers {

namespace asio = boost::asio;

namespace {

// Maps each JSON key to the field it fills; note that smtp_starttls fills SMTPStart.
Status decodeLogin(std::string_view body, loginRequest& r) {
  return DecodeJSON(body, {
                              {"username", &r.Username},
                              {"password", &r.Password},
                              {"server_name", &r.ServerName},
                              {"imap_host", &r.IMAPHost},
                              {"imap_port", &r.IMAPPort},
                              {"imap_tls", &r.IMAPTLS},
                              {"tls_skip_verify", &r.TLSSkipVerify},
                              {"smtp_host", &r.SMTPHost},
                              {"smtp_port", &r.SMTPPort},
                              {"smtp_starttls", &r.SMTPStart},
                          });
}

// The preset named exactly as asked, or a server named "custom" from the
// user's own settings, taken as they are.
Result<config::MailServer> chooseServer(const config::Config& cfg, const loginRequest& r) {
  // A non-empty server_name always selects a preset by exact match, even when custom host fields
  // are also sent; those fields are then ignored.
  if (!r.ServerName.empty()) {
    for (const auto& s : cfg.MailServers) {
      if (s.Name == r.ServerName) return s;
    }
    return Error("unknown server: " + r.ServerName);
  }
  if (!cfg.AllowCustomServer) return Error("no server selected and custom servers are disabled");
  // This positional initialisation follows MailServer's member order. Reordering that struct would
  // shift these values between fields of the same type without a compile error.
  return config::MailServer{"custom",        r.IMAPHost, r.IMAPPort, r.IMAPTLS,
                            r.TLSSkipVerify, r.SMTPHost, r.SMTPPort, r.SMTPStart};
}

// Owns the client in its frame until LOGOUT is done.
asio::awaitable<void> closeClient(std::unique_ptr<imapclient::Client> client) {
  // Taking the client by value keeps it alive in this frame after Login has returned, until Close
  // completes.
  co_await client->Close();
}

void writeStatusOK(server::Response& resp) {
  jsonOK(resp, [](json::Writer& w) {
    w.beginObject();
    w.key("status");
    w.string("ok");
    w.endObject();
  });
}

}  // namespace

AuthHandler::AuthHandler(const config::Config& cfg, session::Store& sessions,
                         imapclient::ConnectionOptions imapOptions)
    : cfg_(cfg), sessions_(sessions), imapOptions_(std::move(imapOptions)) {}

asio::awaitable<void> AuthHandler::Login(server::Request& req, server::Response& resp) {
  auto body = co_await req.readBody(kMaxLoginBody);
  loginRequest r;
  // A body that readBody cannot deliver within kMaxLoginBody and a body that does not decode both
  // get the same 400.
  if (!body || !decodeLogin(*body, r)) {
    jsonErr(resp, 400, "invalid request body");
    co_return;
  }
  auto server = chooseServer(cfg_, r);
  if (!server) {
    // The chooseServer text is sent to the client unchanged, for example: unknown server: X.
    jsonErr(resp, 400, server.error().text());
    co_return;
  }
  auto client = co_await imapclient::Connect(server->IMAPHost, server->IMAPPort, server->IMAPTLS,
                                             r.Username, r.Password, cfg_.AllowInsecurePlaintext,
                                             server->TLSSkipVerify, imapOptions_);
  if (!client) {
    // `is` compares by identity along the cause chain, so only an error built on ErrAuthFailed
    // gives 401; every other connection failure gives 502.
    if (client.error().is(imapclient::ErrAuthFailed)) {
      jsonErr(resp, 401, "authentication failed");
    } else {
      jsonErr(resp, 502, "could not reach mail server");
    }
    co_return;
  }
  // The test connection is not kept; its LOGOUT need not delay the reply.
  asio::co_spawn(co_await asio::this_coro::executor, closeClient(std::move(client).value()),
                 asio::detached);

  session::Data d;
  d.Username = std::move(r.Username);
  d.Password = std::move(r.Password);
  // Server settings are copied from the chosen entry, not from the request, so request fields
  // cannot override a preset's host or TLS flags.
  d.IMAPHost = server->IMAPHost;
  d.IMAPPort = server->IMAPPort;
  d.IMAPTLS = server->IMAPTLS;
  d.IMAPTLSSkipVerify = server->TLSSkipVerify;
  d.SMTPHost = server->SMTPHost;
  d.SMTPPort = server->SMTPPort;
  d.SMTPStart = server->SMTPStartTLS;
  std::string id = sessions_.Create(std::move(d));
  sessions_.SetCookie(resp, id);
  // The CSRF token is read back from the store right after Create, since the store holds the token
  // for the new session.
  sessions_.SetCSRFCookie(resp, sessions_.Get(id)->CSRFToken);
  writeStatusOK(resp);
}

asio::awaitable<void> AuthHandler::Logout(server::Request& req, server::Response& resp) {
  session::Found f = sessions_.FromRequest(req);
  // The deletion hook closes the session's IMAP pool before the reply.
  if (f.found) sessions_.Delete(f.id);
  // The cookie is cleared even when no session was found, so Logout always replies ok.
  sessions_.ClearCookie(resp);
  writeStatusOK(resp);
  co_return;
}

}  // namespace postvale::handlers
