// The test peers started by tests/support/dovecot/start, as described by the
// env file it writes. A test that needs them and finds no file fails.
#pragma once

#include <cstdint>
#include <string>

namespace postvale::testing {

struct DovecotPeer {
  std::string host;
  std::uint16_t imapPort = 0;   // plain text with STARTTLS
  std::uint16_t imapsPort = 0;  // implicit TLS
  std::string password;         // accepted for every user name
  std::string certPath;         // the server's self-signed certificate (PEM)
  std::string logPath;          // the server's log
};

// Reads the file named by PV_TEST_PEERS (else the build's test-peers.env).
// Throws std::runtime_error naming the file when it is missing or incomplete,
// so that the calling test fails with that text.
const DovecotPeer& dovecot();

// A user name never used before in this test run: a fresh, empty mailbox.
std::string freshUser(const std::string& prefix = "u");

// The whole content of a file; throws when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace postvale::testing
