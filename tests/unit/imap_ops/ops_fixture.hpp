// A Client logged in to the scripted fake server, for tests of the reading
// operations: each test scripts the server's answers after LOGIN and checks
// the commands that went over the wire.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "imap/connect.hpp"
#include "support/fake_imap_server.hpp"
#include "support/run.hpp"

namespace postvale::imapclient {

struct OpsTest : ::testing::Test {
  boost::asio::io_context io;
  testing::FakeImapServer server{io.get_executor()};
  std::unique_ptr<Client> client;

  // Connects with `afterLogin` as the rest of the server's script.
  void start(std::vector<testing::ScriptStep> afterLogin) {
    std::vector<testing::ScriptStep> script = {
        testing::send("* OK [CAPABILITY IMAP4rev1] ready\r\n"), testing::readCommand(),
        testing::ok("logged in")};
    script.insert(script.end(), afterLogin.begin(), afterLogin.end());
    server.addConnection(std::move(script));
    ConnectionOptions o;
    o.limits.command = std::chrono::seconds(5);
    auto r = testing::runTask(
        io, Connect("127.0.0.1", server.port(), false, "joe", "secret", true, false, o));
    ASSERT_TRUE(r.ok()) << r.error().text();
    client = std::move(*r);
  }

  // The commands after LOGIN.
  std::vector<std::string> commands() const {
    const auto& all = server.received();
    return all.empty() ? all : std::vector<std::string>(all.begin() + 1, all.end());
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return testing::runTask(io, std::move(task));
  }
};

// One untagged FETCH of the summary items.
inline std::string fetchLine(std::uint32_t seq, std::uint32_t uid, const std::string& date,
                             const std::string& subject = "s") {
  return "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) +
         " FLAGS (\\Seen) RFC822.SIZE 100 ENVELOPE (\"" + date + "\" \"" + subject +
         "\" ((\"Al\" NIL \"al\" \"example.org\")) NIL NIL NIL NIL NIL NIL \"<id@x>\"))\r\n";
}

}  // namespace postvale::imapclient
