/*
 * A blocking IMAP client used as the baseline. login opens a TCP socket, puts TLS on it either at
 * once or after STARTTLS, reads the greeting and logs in. command then writes one tagged line and
 * reads lines until its tagged reply. Once ssl_ is set, writeAll and readLine go through it, and
 * before that through the raw descriptor. in_ holds bytes read past the last returned line and
 * carries them between readLine calls. close, which the destructor also runs, frees the TLS object
 * before the descriptor it sits on.
 */
#include "imap_connect/raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace bench {

RawClient::~RawClient() {
  close();
}

void RawClient::close() {
  // Freeing ssl_ first and resetting both members lets close run twice, explicitly and again from
  // the destructor, without a second free.
  if (ssl_ != nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// SSL_write and send may take only part of the buffer, so the loop advances off by each count. Any
// zero or negative result throws.
void RawClient::writeAll(const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    int n = ssl_ != nullptr
                ? SSL_write(ssl_, data.data() + off, static_cast<int>(data.size() - off))
                : static_cast<int>(::send(fd_, data.data() + off, data.size() - off, 0));
    if (n <= 0) throw std::runtime_error("raw: write failed");
    off += static_cast<std::size_t>(n);
  }
}

// Returns one line with its CRLF. Bytes after it stay in in_ for the next call, and more is read
// in chunks of up to 16 KiB only when no full line is buffered. Literal contents are not told
// apart, so each of their lines comes back as a line too.
std::string RawClient::readLine() {
  for (;;) {
    auto end = in_.find("\r\n");
    if (end != std::string::npos) {
      std::string line = in_.substr(0, end + 2);
      in_.erase(0, end + 2);
      return line;
    }
    char buf[16384];
    int n = ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof buf)
                            : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
    if (n <= 0) throw std::runtime_error("raw: read failed");
    in_.append(buf, static_cast<std::size_t>(n));
  }
}

// Tags run b1, b2 and so on. The first line that begins with the tag and a space ends the
// exchange. If the next two bytes are not "OK", it throws with that line, as with "b3 NO ...".
std::string RawClient::command(const std::string& line) {
  // Built by appending: GCC 12 at -O3 warns falsely on "b" + std::string.
  std::string tag("b");
  tag.append(std::to_string(++tag_)).push_back(' ');
  std::string out(tag);
  out.append(line).append("\r\n");
  writeAll(out);
  std::string all;
  for (;;) {
    std::string l = readLine();
    all += l;
    if (l.compare(0, tag.size(), tag) == 0) {
      if (l.compare(tag.size(), 2, "OK") != 0) throw std::runtime_error(std::string("raw: ") + l);
      return all;
    }
  }
}

void RawClient::startTls() {
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  // The handshake's certificate check is made against host_ as well as the context's trust.
  SSL_set1_host(ssl_, host_.c_str());
  if (SSL_connect(ssl_) != 1) throw std::runtime_error("raw: TLS handshake failed");
}

void RawClient::login(int port, bool implicitTls, const std::string& user,
                      const std::string& password) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("raw: connect failed");
  }
  if (implicitTls) startTls();
  // With implicit TLS the greeting is read after the handshake, because it arrives encrypted.
  readLine();  // greeting
  if (!implicitTls) {
    command("STARTTLS");
    // Plaintext buffered after the STARTTLS reply is discarded, so it is never read as part of the
    // TLS stream.
    in_.clear();
    startTls();
  }
  command("LOGIN \"" + user + "\" \"" + password + "\"");
}

}  // namespace bench
