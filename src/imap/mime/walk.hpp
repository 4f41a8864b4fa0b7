// The walk over a message's MIME structure: bodies and attachment list for
// the reader, and one part's content for a download. Both number the parts
// the same way, so an attachment's Index always names the part it was
// listed as. Pure functions, safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "imap/records.hpp"

namespace postvale::imapclient::mime {

// Fills MessageID and InReplyTo from the header when still empty,
// References, TextBody, HTMLBody and Attachments of `m` from the raw message.
// A message that cannot be parsed becomes its own text body.
void parseMIME(std::string_view raw, MessageFull& m);

struct ExtractedAttachment {
  std::string Content;  // transfer encoding removed
  std::string Filename;
  std::string ContentType;  // lower case, no parameters
};

// The part listed under `index` by parseMIME. Errors: "parse: ..." for a
// message that cannot be parsed, "attachment index N not found".
Result<ExtractedAttachment> extractAttachment(std::string_view raw, std::int64_t index);

// "attachment<index><ext>" with the extension known for `mediaType`
// (lower case), ".bin" for others.
std::string contentTypeFilename(std::string_view mediaType, std::int64_t index);

}  // namespace postvale::imapclient::mime
