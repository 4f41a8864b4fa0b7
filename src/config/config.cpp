/*
 * Turns YAML text into a Config. Parse loads the document and readConfig walks it, filling fields
 * through read overloads that keep the default when a key is absent or null and throw TypeError on
 * a wrong type. Parse turns TypeError and yaml-cpp exceptions into an Error. Load tries candidate
 * paths in order and returns the parse of the first file it can read, so a file that reads but
 * fails to parse ends the search. If no file can be read, Load reports every path tried, with the
 * last read error as the cause.
 */
#include "config/config.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>

namespace postvale::config {
namespace {

// A conversion failure: the message names the line and what was expected.
struct TypeError {
  std::string message;
};

[[noreturn]] void fail(const YAML::Node& node, const std::string& want) {
  std::string value = node.IsScalar() ? node.Scalar() : (node.IsMap() ? "a mapping" : "a sequence");
  throw TypeError{"line " + std::to_string(node.Mark().line + 1) + ": cannot read " +
                  (node.IsScalar() ? "\"" + value + "\"" : value) + " as " + want};
}

// Quoted scalars are text: "8080" is not a number and "true" not a boolean.
bool isPlainScalar(const YAML::Node& node) {
  return node.IsScalar() && node.Tag() != "!";
}

void read(const YAML::Node& node, std::string& out) {
  // An absent or null key leaves out untouched, so the field keeps its struct default.
  if (!node || node.IsNull()) return;
  if (!node.IsScalar()) fail(node, "text");
  out = node.Scalar();
}

void read(const YAML::Node& node, bool& out) {
  if (!node || node.IsNull()) return;
  bool value;
  if (!isPlainScalar(node) || !YAML::convert<bool>::decode(node, value)) fail(node, "a boolean");
  out = value;
}

void read(const YAML::Node& node, int& out) {
  if (!node || node.IsNull()) return;
  long long value;
  // Decoding into long long and then range-checking makes an out-of-range value such as 3000000000
  // an error instead of a wrapped int.
  if (!isPlainScalar(node) || !YAML::convert<long long>::decode(node, value) ||
      value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
    fail(node, "an integer");
  }
  out = static_cast<int>(value);
}

void requireMap(const YAML::Node& node) {
  if (!node.IsMap()) fail(node, "a mapping");
}

MailServer readMailServer(const YAML::Node& node) {
  MailServer s;
  // A null list entry (a bare "-") yields a MailServer with every default, including an empty
  // Name, and is still appended.
  if (node.IsNull()) return s;
  requireMap(node);
  read(node["name"], s.Name);
  read(node["imap_host"], s.IMAPHost);
  read(node["imap_port"], s.IMAPPort);
  read(node["imap_tls"], s.IMAPTLS);
  read(node["tls_skip_verify"], s.TLSSkipVerify);
  read(node["smtp_host"], s.SMTPHost);
  read(node["smtp_port"], s.SMTPPort);
  read(node["smtp_starttls"], s.SMTPStartTLS);
  return s;
}

Config readConfig(const YAML::Node& root) {
  Config c;
  // An empty document gives a default Config. Keys this function does not read are ignored without
  // error.
  if (!root || root.IsNull()) return c;
  requireMap(root);
  if (auto server = root["server"]; server && !server.IsNull()) {
    requireMap(server);
    read(server["listen_addr"], c.Server.ListenAddr);
    read(server["session_secret"], c.Server.SessionSecret);
    read(server["cookie_secure"], c.Server.CookieSecure);
  }
  read(root["allow_custom_server"], c.AllowCustomServer);
  if (auto servers = root["mail_servers"]; servers && !servers.IsNull()) {
    if (!servers.IsSequence()) fail(servers, "a list");
    for (const auto& s : servers) c.MailServers.push_back(readMailServer(s));
  }
  read(root["allow_insecure_plaintext"], c.AllowInsecurePlaintext);
  return c;
}

// Reads a whole file; a directory or unreadable file is an error like a missing one.
Result<std::string> readFile(const std::string& path) {
  auto osError = [&](int err) {
    std::string msg = std::generic_category().message(err);
    // The system message gets a lowercase first letter and the errno is kept as the cause, so
    // code() on the result returns it; for example: open x: no such file or directory.
    if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
    Error cause = Error::fromCode(std::error_code(err, std::generic_category()));
    return Error("open " + path + ": " + msg, cause);
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return osError(errno);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Opening a directory read-only succeeds on Linux, then read fails with EISDIR and takes this
    // path.
    if (n < 0) {
      // A read interrupted by a signal is retried instead of being treated as a failure.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return osError(err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

Result<Config> Parse(const std::string& yaml) {
  Config c;
  try {
    c = readConfig(YAML::Load(yaml));
  } catch (const TypeError& e) {
    return Error("parse config: " + e.message);
  } catch (const YAML::Exception& e) {
    return Error(std::string("parse config: ") + e.what());
  }
  // The default is applied after parsing, so an absent listen_addr and an empty one both become
  // :8080.
  if (c.Server.ListenAddr.empty()) c.Server.ListenAddr = ":8080";
  return c;
}

Result<Config> Load(const std::vector<std::string>& candidates) {
  std::optional<Error> last;
  for (const auto& path : candidates) {
    auto data = readFile(path);
    // Only a read failure moves on to the next path; a readable file that fails to parse is
    // returned as that error.
    if (!data) {
      last = data.error();
      continue;
    }
    return Parse(*data);
  }
  std::string tried = "[";
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i) tried += ' ';
    tried += candidates[i];
  }
  tried += ']';
  // With no candidates the cause is a plain text error and tried prints as [].
  Error cause = last ? *last : Error("no candidate paths");
  return Error("config file not found (tried " + tried + "): " + cause.text(), cause);
}

Result<Config> Load() {
  return Load(kCandidatePaths);
}

}  // namespace postvale::config
