// Helpers of listing and search: the folder's HIGHESTMODSEQ, opening a
// folder, and the search criteria as they go on the wire.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "imap/connection.hpp"
#include "imap/protocol/command.hpp"
#include "imap/protocol/response.hpp"
#include "imap/records.hpp"

namespace postvale::imapclient {

// The HIGHESTMODSEQ response code among the untagged status responses of a
// SELECT or EXAMINE; 0 when none carries it (the server was not asked to
// enable CONDSTORE, so only servers that report it unasked give one).
std::uint64_t extractHighestModSeq(const std::vector<protocol::StatusResponse>& responses);

struct OpenedFolder {
  std::uint32_t exists = 0;
  std::uint64_t highestModSeq = 0;
};

// EXAMINE (readOnly) or SELECT of `folder`; the server's error unwrapped.
awaitable<Result<OpenedFolder>> openFolder(Connection& c, const std::string& folder, bool readOnly);

struct SearchCriteria {
  std::string text;
  std::string from;
  Time since;  // zero time: none
  Time before;
  bool unseenOnly = false;
};

// "5-Mar-2024": RFC 3501 search date, in the time's own zone.
std::string searchDate(const Time& t);

// Appends the criteria in their fixed order (SINCE/BEFORE or ON, FROM, TEXT,
// UNSEEN); ALL when there is none.
void appendCriteria(protocol::CommandBuilder& cmd, const SearchCriteria& criteria);

}  // namespace postvale::imapclient
