// Role inference and display order of the folder list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "imap/records.hpp"

namespace postvale::imapclient {

// The role of a folder: the first special-use attribute that names one, else
// a guess from the last level of its name. "" for an ordinary folder.
// `delimiter` is "" when the server gave NIL.
std::string_view inferRole(const std::vector<std::string>& attributes, std::string_view name,
                           std::string_view delimiter);

// Role folders first (inbox, sent, drafts, archive, junk, trash), then by
// lower-cased name; equal names keep their order.
void sortMailboxes(std::vector<MailboxInfo>& mailboxes);

}  // namespace postvale::imapclient
