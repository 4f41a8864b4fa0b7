// Modified UTF-7 of IMAP folder names (RFC 3501 section 5.1.3).
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace postvale::imapclient::protocol {

// UTF-8 to modified UTF-7. Bytes that are not valid UTF-8 are encoded as
// U+FFFD, so any input gives a valid name.
std::string encodeMailboxName(std::string_view utf8);

// Modified UTF-7 to UTF-8. Input that is not in the canonical form the
// encoder writes is an error (the caller then keeps the raw name), so that
// encodeMailboxName(decodeMailboxName(x)) == x whenever decoding succeeds.
Result<std::string> decodeMailboxName(std::string_view name);

}  // namespace postvale::imapclient::protocol
