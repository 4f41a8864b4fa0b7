/*
 * Unit tests for the configuration reader. Parse turns YAML text into a config that the tests
 * check field by field, and Load tries a list of paths in order and parses the first one it can
 * open. The tests fix the defaults for absent or ignored keys, a "parse config: " prefix on every
 * refused document, and the exact text and error code when no path can be read. The ConfigLoad
 * fixture gives each test a scratch directory named after the process id, made in SetUp and
 * removed in TearDown.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace postvale::config {
namespace {

namespace fs = std::filesystem;

// The document holds a top-level key the reader does not know and an unknown per-server key, and
// it still has to parse, so unknown keys are ignored rather than refused.
TEST(ConfigParse, FullFile) {
  auto c = Parse(R"(
server:
  listen_addr: "127.0.0.1:9000"
  session_secret: s3cret
  cookie_secure: true
allow_custom_server: yes
mail_servers:
  - name: Work
    imap_host: imap.example.com
    imap_port: 993
    imap_tls: true
    tls_skip_verify: false
    smtp_host: smtp.example.com
    smtp_port: 587
    smtp_starttls: true
    colour: blue
  - name: work
allow_insecure_plaintext: true
misspelt_key: 1
)");
  // ASSERT stops the test before the dereferences below if parsing failed, and puts the error text
  // into the failure message.
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->Server.ListenAddr, "127.0.0.1:9000");
  EXPECT_EQ(c->Server.SessionSecret, "s3cret");
  EXPECT_TRUE(c->Server.CookieSecure);
  EXPECT_TRUE(c->AllowCustomServer);
  EXPECT_TRUE(c->AllowInsecurePlaintext);
  ASSERT_EQ(c->MailServers.size(), 2u);
  const MailServer& s = c->MailServers[0];
  EXPECT_EQ(s.Name, "Work");
  EXPECT_EQ(s.IMAPHost, "imap.example.com");
  EXPECT_EQ(s.IMAPPort, 993);
  EXPECT_TRUE(s.IMAPTLS);
  EXPECT_FALSE(s.TLSSkipVerify);
  EXPECT_EQ(s.SMTPHost, "smtp.example.com");
  EXPECT_EQ(s.SMTPPort, 587);
  EXPECT_TRUE(s.SMTPStartTLS);
  // Names that differ only in case are both kept. The second entry gives only a name, so its port
  // stays 0.
  EXPECT_EQ(c->MailServers[1].Name, "work");
  EXPECT_EQ(c->MailServers[1].IMAPPort, 0);
}

// Each document must parse and leave every checked field at its default: listen address ":8080"
// and all flags false. Empty text, a lone comment, a misspelt server key, an empty listen address,
// a null section and a null list all count as absent.
TEST(ConfigParse, DefaultsAndIgnoredKeys) {
  const char* docs[] = {"",
                        "# only a comment\n",
                        "mail_servers:\n  - name: A\n",
                        "server:\n  listen_adr: ':9999'\n",
                        "server:\n  listen_addr: ''\n",
                        "server:\n",
                        "mail_servers: ~\n"};
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    auto c = Parse(doc);
    ASSERT_TRUE(c.ok()) << c.error().text();
    EXPECT_EQ(c->Server.ListenAddr, ":8080");
    EXPECT_FALSE(c->Server.CookieSecure);
    EXPECT_FALSE(c->AllowCustomServer);
    EXPECT_FALSE(c->AllowInsecurePlaintext);
  }
}

// Each document must be refused: a word, a quoted string, a float or a too-large number where an
// integer port is wanted, an unknown or quoted word where a boolean is wanted, a mapping where a
// list is wanted, a list where a mapping or string is wanted, a bare scalar as the whole document,
// and unbalanced YAML.
TEST(ConfigParse, WrongTypesRefused) {
  const char* docs[] = {
      "mail_servers:\n  - imap_port: abc\n",  "mail_servers:\n  - imap_port: \"993\"\n",
      "mail_servers:\n  - imap_port: 99.5\n", "mail_servers:\n  - imap_port: 99999999999\n",
      "allow_custom_server: maybe\n",         "allow_custom_server: \"true\"\n",
      "mail_servers:\n  name: A\n",           "server: [1, 2]\n",
      "server:\n  listen_addr: [a]\n",        "just text\n",
      "server: {listen_addr: ':1'\n",  // not YAML
  };
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    auto c = Parse(doc);
    ASSERT_FALSE(c.ok());
    // rfind from position 0 only matches at the start, so a result of 0 means the text begins with
    // the prefix.
    EXPECT_EQ(c.error().text().rfind("parse config: ", 0), 0u) << c.error().text();
  }
}

class ConfigLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps the directories of test processes running at the same time apart.
    dir_ = fs::temp_directory_path() / ("pv-config-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text) {
    auto p = dir_ / name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its path reaches Load.
    std::ofstream(p) << text;
    return p.string();
  }
  fs::path dir_;
};

// When no candidate opens, the message lists every path tried inside brackets, separated by
// spaces, followed by the open error of the last one. The code is kept as std::errc so callers can
// test for a missing file.
TEST_F(ConfigLoad, NoCandidateReadable) {
  std::string a = (dir_ / "missing.yaml").string();
  std::string b = (dir_ / "also-missing.yaml").string();
  auto c = Load({a, b});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), "config file not found (tried [" + a + " " + b + "]): open " + b +
                                  ": no such file or directory");
  EXPECT_EQ(c.error().code(), std::errc::no_such_file_or_directory);
}

// Only the first path that opens is parsed. A broken first file fails the whole load even though a
// good one follows, so parse errors do not make Load move on to the next path.
TEST_F(ConfigLoad, FirstReadableWinsEvenIfBroken) {
  std::string bad = write("bad.yaml", "mail_servers:\n  - imap_port: abc\n");
  std::string good = write("good.yaml", "server:\n  listen_addr: ':1'\n");
  auto c = Load({bad, good});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text().rfind("parse config: ", 0), 0u);
  // A directory cannot be read, so the search moves on.
  auto d = Load({dir_.string(), good});
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(d->Server.ListenAddr, ":1");
}

}  // namespace
}  // namespace postvale::config
