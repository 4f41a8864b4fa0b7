// Rows and message records built from FETCH data: envelope texts decoded,
// addresses formatted, flags read.
#pragma once

#include <string>
#include <vector>

#include "imap/protocol/response.hpp"
#include "imap/records.hpp"

namespace postvale::imapclient::mime {

// The first address as "Name <box@host>" or "box@host"; "" for an empty list.
// The display name goes in as decoded, without quoting, even with a comma.
std::string formatAddress(const std::vector<protocol::Address>& addresses);
// Every address as formatAddress writes it, joined by ", ".
std::string formatAddresses(const std::vector<protocol::Address>& addresses);

// A list row from a FETCH of ENVELOPE, FLAGS, RFC822.SIZE and UID. Without an
// envelope, Subject and From stay empty and Date is the zero time.
MessageSummary buildSummary(const protocol::FetchData& fetch);

// The whole message from a FETCH that also carried BODY[]: the summary, the
// envelope's recipients and ids, then the MIME walk over the body when there
// is one. CPU work proportional to the message: run it off the io thread.
MessageFull buildMessage(const protocol::FetchData& fetch);

}  // namespace postvale::imapclient::mime
