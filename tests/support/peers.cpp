/*
 * Loads the test peer settings from a key=value env file once per process, and offers helpers for
 * unique user names and whole-file reads.
 */
#include "support/peers.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace postvale::testing {
namespace {

DovecotPeer load() {
  const char* env = std::getenv("PV_TEST_PEERS");
  std::string path = env != nullptr && *env != '\0' ? env : PV_DEFAULT_TEST_PEERS;
  std::ifstream in(path);
  if (!in) {
    throw std::runtime_error("test peers env file " + path +
                             " is missing: run the tests through ctest (fixture dovecot)");
  }
  std::map<std::string, std::string> values;
  std::string line;
  // Each line splits at its first '=', so values may contain '='; lines without one are skipped,
  // and a repeated key keeps its last value.
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // A key that is absent or has an empty value throws, naming both the file and the key.
  auto get = [&](const std::string& key) {
    auto it = values.find(key);
    if (it == values.end() || it->second.empty()) {
      throw std::runtime_error("test peers env file " + path + " lacks " + key);
    }
    return it->second;
  };
  DovecotPeer peer;
  peer.host = get("PV_IMAP_HOST");
  peer.imapPort = static_cast<std::uint16_t>(std::stoi(get("PV_IMAP_PORT")));
  peer.imapsPort = static_cast<std::uint16_t>(std::stoi(get("PV_IMAPS_PORT")));
  peer.password = get("PV_IMAP_PASSWORD");
  peer.certPath = get("PV_IMAP_CERT");
  peer.logPath = get("PV_IMAP_LOG");
  return peer;
}

}  // namespace

const DovecotPeer& dovecot() {
  // If load throws, the static stays uninitialised and the next call reads the file again.
  static const DovecotPeer peer = load();
  return peer;
}

std::string freshUser(const std::string& prefix) {
  static std::atomic<int> counter{0};
  auto now = std::chrono::system_clock::now().time_since_epoch();
  std::ostringstream name;
  // Process id, clock microseconds and a per-process counter together keep names apart across runs
  // and within one microsecond.
  name << prefix << '-' << ::getpid() << '-'
       << std::chrono::duration_cast<std::chrono::microseconds>(now).count() << '-' << ++counter;
  return name.str();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace postvale::testing
