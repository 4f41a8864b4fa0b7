// One logged-in IMAP connection as the pool lends it out.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "imap/connection.hpp"
#include "imap/mime/walk.hpp"
#include "imap/records.hpp"

namespace postvale::imapclient {

class Client {
 public:
  using Clock = std::chrono::steady_clock;

  // `connection` may be null for a Client that never had a network
  // connection (tests of code that only passes clients around).
  explicit Client(std::unique_ptr<Connection> connection) : c(std::move(connection)) {}

  // LOGOUT; every outcome is ignored. The connection is closed afterwards.
  awaitable<void> Close();

  // --- Reading operations. Each selects the folder it works on itself. ---
  // Folders (folders.cpp). ListMailboxes: every folder with its role and
  // unseen count, in display order; empty when the server lists none.
  awaitable<Result<std::vector<MailboxInfo>>> ListMailboxes();
  awaitable<Status> CreateFolder(std::string name);
  awaitable<Status> DeleteFolder(std::string name);
  awaitable<Status> RenameFolder(std::string name, std::string newName);
  // The STORAGE quota of `mailbox`'s root; nullopt for every failure.
  awaitable<std::optional<QuotaInfo>> GetQuota(std::string mailbox);
  // Listing and search (listing.cpp). Rows are built as FETCH data arrives.
  awaitable<Result<MessageList>> ListMessages(std::string folder, std::uint32_t limit,
                                              std::uint32_t beforeUID, std::uint64_t sinceModSeq);
  // The page below beforeUID in the folder ListMessages has just opened
  // (Messages and HasMore filled).
  awaitable<Result<MessageList>> listMessagesBefore(std::uint32_t limit, std::uint32_t beforeUID);
  // Zero times mean no date criterion; empty result when nothing matched.
  awaitable<Result<std::vector<MessageSummary>>> SearchMessages(std::string folder,
                                                                std::string text, std::string from,
                                                                Time since, Time before,
                                                                bool unseenOnly);
  // Content (content.cpp). Both fetch BODY[], which sets \Seen.
  awaitable<Result<MessageFull>> GetMessage(std::string folder, std::uint32_t seq);
  awaitable<Result<mime::ExtractedAttachment>> GetAttachment(std::string folder, std::uint32_t seq,
                                                             std::int64_t index);

  // In the authenticated state, no folder selected, when Connect returns it.
  std::unique_ptr<Connection> c;
  // When the client last went back into its pool; the epoch until then.
  Clock::time_point lastUsed{};
};

}  // namespace postvale::imapclient
