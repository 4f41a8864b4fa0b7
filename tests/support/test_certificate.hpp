// A self-signed certificate for loopback TLS peers in tests, made once per
// process (names localhost and 127.0.0.1).
#pragma once

#include <string>

namespace postvale::testing {

struct TestCertificate {
  std::string certificatePem;
  std::string privateKeyPem;
};

const TestCertificate& testCertificate();

}  // namespace postvale::testing
