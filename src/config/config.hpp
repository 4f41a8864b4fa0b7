// The service configuration: one YAML file, read once at start, read-only after.
#pragma once

#include <string>
#include <vector>

#include "common/result.hpp"

namespace postvale::config {

struct ServerConfig {
  std::string ListenAddr;
  // Accepted and kept; nothing reads it (sessions are random and in memory).
  std::string SessionSecret;
  bool CookieSecure = false;
};

struct MailServer {
  std::string Name;
  std::string IMAPHost;
  int IMAPPort = 0;
  bool IMAPTLS = false;
  bool TLSSkipVerify = false;
  std::string SMTPHost;
  int SMTPPort = 0;
  bool SMTPStartTLS = false;
};

struct Config {
  ServerConfig Server;
  bool AllowCustomServer = false;
  std::vector<MailServer> MailServers;
  bool AllowInsecurePlaintext = false;
};

// The files tried, in order; the first that can be read is used.
inline const std::vector<std::string> kCandidatePaths = {"config.yaml",
                                                         "/etc/quorvane-postvale/config.yaml"};

// Loads the configuration from the first readable candidate path.
Result<Config> Load();
// Loads from the given candidates (tests use their own paths).
Result<Config> Load(const std::vector<std::string>& candidates);
// Parses YAML text into a Config, applying the listen-address default.
Result<Config> Parse(const std::string& yaml);

}  // namespace postvale::config
