// The same IMAP exchanges done the plainest way: a blocking socket, OpenSSL
// directly and hand-written commands. The baseline the benchmark compares
// the connection layer with.
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace bench {

class RawClient {
 public:
  // ctx verifies the server; host is checked against its certificate.
  RawClient(SSL_CTX* ctx, std::string host) : ctx_(ctx), host_(std::move(host)) {}
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Connect, TLS (implicit or STARTTLS), greeting and LOGIN. Throws on failure.
  void login(int port, bool implicitTls, const std::string& user, const std::string& password);
  // Sends one command line and reads up to and including its tagged answer;
  // returns the bytes read.
  std::string command(const std::string& line);
  void close();

 private:
  void startTls();
  std::string readLine();
  void writeAll(const std::string& data);

  SSL_CTX* ctx_;
  std::string host_;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string in_;
  int tag_ = 0;
};

}  // namespace bench
