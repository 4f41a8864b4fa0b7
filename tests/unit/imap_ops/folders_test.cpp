/*
 * Tests folder handling in two layers. inferRole and sortMailboxes are checked as plain functions
 * on hand-built inputs. ListMailboxes, the create, rename and delete calls, and GetQuota are run
 * against scripted server replies, checking the commands on the wire and what is returned.
 * ListMailboxes combines the two: it runs LIST, then one STATUS per folder, and returns rows with
 * a role and an unseen count, sorted by the same rules sortMailboxes is shown to follow.
 */
#include "imap/folders.hpp"

#include "ops_fixture.hpp"

namespace postvale::imapclient {
namespace {

using namespace postvale::testing;

// A recognised special-use attribute decides the role, and the first one in the server's order
// wins, in any case. Only when no attribute is recognised is the last level of the name tried. The
// rows show that sent, spam and archive match anywhere in that level ("Consent forms",
// "SpamAssassin"), while trash and inbox need a whole known name ("Trash Bin" and "Inboxes" give
// no role).
TEST(InferRole, AttributesFirstThenTheLastLevelOfTheName) {
  struct Case {
    std::vector<std::string> attributes;
    std::string name;
    std::string delimiter;
    std::string role;
  };
  // \Flagged and \Noselect carry no role, so the third attribute in the \Drafts row is skipped
  // over and "Drafts" is found from the name.
  const Case cases[] = {
      // Special-use attributes, in the server's order, any case.
      {{"\\HasNoChildren", "\\Sent"}, "Stuff", "/", "sent"},
      {{"\\Junk", "\\Trash"}, "Bin", "/", "junk"},
      {{"\\Trash", "\\Junk"}, "Bin", "/", "trash"},
      {{"\\ALL"}, "Everything", "/", "archive"},
      {{"\\archive"}, "x", "/", "archive"},
      {{"\\Drafts"}, "Entw\xC3\xBCrfe", "/", "drafts"},
      {{"\\Inbox"}, "Posteingang", "/", "inbox"},
      {{"\\Spam"}, "Unwanted", "/", "junk"},
      {{"\\Noselect", "\\HasChildren", "\\Flagged"}, "Drafts", "/", "drafts"},
      {{"\\Sent"}, "Trash", "/", "sent"},
      // Names: only the last level counts.
      {{}, "INBOX.Sent Messages", ".", "sent"},
      {{}, "Deleted Items", "/", "trash"},
      {{}, "Trash Bin", "/", ""},
      {{}, "Projects/Consent forms", "/", "sent"},
      {{}, "INBOX.Trash", ".", "trash"},
      {{}, "Trash/Old", "/", ""},
      {{}, "x.Trash", "/", ""},  // the delimiter is "/", so "x.trash" is the last level
      {{}, "inbox", "/", "inbox"},
      {{}, "Old/Inbox", "/", "inbox"},
      {{}, "Inboxes", "/", ""},
      {{}, "Sent Drafts", "/", "sent"},  // sent is tested before draft
      {{}, "Junk E-mail", "/", "junk"},
      {{}, "SpamAssassin", "/", "junk"},
      {{}, "My Archive", "/", "archive"},
      {{}, "Projects", "/", ""},
      // NIL delimiter: cut after the later of "/" and ".".
      {{}, "Archive/2023", "", ""},
      {{}, "Archive", "", "archive"},
      {{}, "Mail.Spam", "", "junk"},
      {{}, "a.b/Drafts", "", "drafts"},
      {{}, "a/b.Trash", "", "trash"},
  };
  for (const Case& c : cases) {
    // Case has no name member, so the folder name doubles as the trace label.
    SCOPED_TRACE(c.name + " delimiter '" + c.delimiter + "'");
    EXPECT_EQ(inferRole(c.attributes, c.name, c.delimiter), c.role);
  }
}

// Expected order: inbox, sent, drafts, archive, junk, trash, then folders without a role. Within a
// rank, names are compared case-insensitively, and equal names keep their input order. "_x"
// sorting before "news" shows the names are folded to lower case ('_' is 0x5F, 'n' is 0x6E);
// folding to upper case would put 'N' (0x4E) first. "Work" comes before "work-old" because a
// prefix sorts first.
TEST(SortMailboxes, RolesInRankThenNamesWithoutCaseKeepingTies) {
  std::vector<MailboxInfo> list = {
      {"work-old", "/", "", 0},
      {"news", "/", "", 1},
      {"Trash", "/", "trash", 0},
      {"Work", "/", "", 0},
      {"News", "/", "", 2},
      {"zz", "/", "archive", 0},
      {"Sent", "/", "sent", 0},
      {"INBOX", "/", "inbox", 0},
      {"Junk", "/", "junk", 0},
      {"Drafts", "/", "drafts", 0},
      {"Another Sent", "/", "sent", 0},
      {"_x", "/", "", 0},
  };
  sortMailboxes(list);
  std::vector<std::string> names;
  std::vector<std::uint32_t> unseen;
  for (const auto& m : list) {
    names.push_back(m.Name);
    unseen.push_back(m.Unseen);
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"INBOX", "Another Sent", "Sent", "Drafts", "zz", "Junk",
                                      "Trash", "_x", "news", "News", "Work", "work-old"}));
  // 'news' (1) and 'News' (2) kept the order they came in.
  EXPECT_EQ(unseen[8], 1u);
  EXPECT_EQ(unseen[9], 2u);
}

// STATUS is sent for each LISTed folder in LIST order, even the \Noselect one. The lower-case
// "inbox" goes out as INBOX unquoted. The modified UTF-7 name is sent back unchanged but is
// returned decoded to UTF-8. A NIL delimiter becomes an empty string.
TEST_F(OpsTest, ListMailboxesAsksStatusPerFolderAndKeepsFoldersStatusRefuses) {
  start({
      readCommand(),
      send("* LIST (\\HasNoChildren) \"/\" \"Projects\"\r\n"
           "* LIST (\\HasNoChildren \\Trash) \"/\" Bin\r\n"
           "* LIST (\\Noselect \\HasChildren) NIL \"Archive\"\r\n"
           "* LIST (\\HasNoChildren) \"/\" inbox\r\n"
           "* LIST () \"/\" \"Entw&APw-rfe\"\r\n"),
      ok("List completed"),
      readCommand(),
      send("* STATUS Projects (UNSEEN 4)\r\n"),
      ok(),
      readCommand(),
      send("* STATUS Bin (UNSEEN 0)\r\n"),
      ok(),
      readCommand(),
      send("$TAG NO [CANNOT] Mailbox isn't selectable\r\n"),
      readCommand(),
      send("* STATUS INBOX (UNSEEN 7)\r\n"),
      ok(),
      readCommand(),
      send("* STATUS \"Entw&APw-rfe\" (UNSEEN 2)\r\n"),
      ok(),
  });
  auto r = run(client->ListMailboxes());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(commands(), (std::vector<std::string>{
                            "A2 LIST \"\" \"*\"",
                            "A3 STATUS \"Projects\" (UNSEEN)",
                            "A4 STATUS \"Bin\" (UNSEEN)",
                            "A5 STATUS \"Archive\" (UNSEEN)",
                            "A6 STATUS INBOX (UNSEEN)",
                            "A7 STATUS \"Entw&APw-rfe\" (UNSEEN)",
                        }));
  struct Row {
    std::string name, delimiter, role;
    std::uint32_t unseen;
  };
  // Rows come back sorted, so the order differs from LIST's order.
  const Row want[] = {
      {"INBOX", "/", "inbox", 7}, {"Archive", "", "archive", 0},  // STATUS refused: listed with 0
      {"Bin", "/", "trash", 0},   {"Entw\xC3\xBCrfe", "/", "", 2}, {"Projects", "/", "", 4},
  };
  ASSERT_EQ(r->size(), std::size(want));
  for (std::size_t i = 0; i < r->size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ((*r)[i].Name, want[i].name);
    EXPECT_EQ((*r)[i].Delimiter, want[i].delimiter);
    EXPECT_EQ((*r)[i].Role, want[i].role);
    EXPECT_EQ((*r)[i].Unseen, want[i].unseen);
  }
}

// The untagged LIST row before the NO is dropped, and the [SERVERBUG] code is stripped from the
// error text.
TEST_F(OpsTest, ListMailboxesFailureReturnsTheServerTextAndNothingElse) {
  start({readCommand(), send("* LIST () \"/\" A\r\n$TAG NO [SERVERBUG] Internal error\r\n")});
  auto r = run(client->ListMailboxes());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Internal error");
  EXPECT_EQ(commands().size(), 1u);  // no STATUS after a failed LIST
}

// CreateFolder encodes the UTF-8 name as modified UTF-7, RenameFolder turns "inbox" into INBOX,
// and a NO is returned with only its text.
TEST_F(OpsTest, FolderOperationsSendTheNamesAsGivenAndPassRefusalsOn) {
  start({readCommand(), ok(), readCommand(), ok(), readCommand(),
         send("$TAG NO [ALREADYEXISTS] Mailbox already exists\r\n")});
  EXPECT_TRUE(run(client->CreateFolder("Caf\xC3\xA9/New")).ok());
  EXPECT_TRUE(run(client->RenameFolder("inbox", "Old")).ok());
  auto st = run(client->DeleteFolder("Old"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "Mailbox already exists");
  EXPECT_EQ(commands(), (std::vector<std::string>{"A2 CREATE \"Caf&AOk-/New\"",
                                                  "A3 RENAME INBOX \"Old\"", "A4 DELETE \"Old\""}));
}

// The result is the first STORAGE resource in arrival order, across QUOTA lines: MESSAGE-only
// roots are passed over, and root c after b is ignored. An empty root name is accepted. Any failed
// command gives no quota, even when a STORAGE line arrived before the NO.
TEST_F(OpsTest, QuotaIsTheFirstStorageResourceAndNoneOnEveryFailure) {
  struct Case {
    const char* name;
    std::vector<ScriptStep> answer;
    std::optional<QuotaInfo> want;
  };
  const Case cases[] = {
      {"storage",
       {send("* QUOTAROOT INBOX \"User quota\"\r\n"
             "* QUOTA \"User quota\" (STORAGE 120 10240)\r\n"),
        ok()},
       QuotaInfo{"User quota", 120, 10240}},
      {"message only, then storage under another root",
       {send("* QUOTAROOT INBOX a b\r\n* QUOTA a (MESSAGE 3 100)\r\n"
             "* QUOTA b (MESSAGE 3 100 STORAGE 5 50)\r\n* QUOTA c (STORAGE 9 90)\r\n"),
        ok()},
       QuotaInfo{"b", 5, 50}},
      {"empty root name", {send("* QUOTA \"\" (STORAGE 1 2)\r\n"), ok()}, QuotaInfo{"", 1, 2}},
      {"message only", {send("* QUOTA \"User quota\" (MESSAGE 3 100)\r\n"), ok()}, std::nullopt},
      {"no quota extension", {send("$TAG BAD Unknown command\r\n")}, std::nullopt},
      {"refused after data",
       {send("* QUOTA r (STORAGE 1 2)\r\n$TAG NO Quota root does not exist\r\n")},
       std::nullopt},
      {"connection dropped", {closeConnection()}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case's answer is prefixed with the step that reads the GETQUOTAROOT command.
    std::vector<ScriptStep> script = {readCommand()};
    script.insert(script.end(), c.answer.begin(), c.answer.end());
    start(script);
    auto q = run(client->GetQuota("INBOX"));
    ASSERT_EQ(q.has_value(), c.want.has_value());
    if (q) {
      EXPECT_EQ(q->Root, c.want->Root);
      EXPECT_EQ(q->Used, c.want->Used);
      EXPECT_EQ(q->Max, c.want->Max);
    }
    // The command is checked even for the dropped connection, so it is sent before any reply is
    // read.
    EXPECT_EQ(commands().back(), "A2 GETQUOTAROOT INBOX");
  }
}

}  // namespace
}  // namespace postvale::imapclient
