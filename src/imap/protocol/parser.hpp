// Parsing of one complete IMAP server response (as cut by ResponseFramer)
// into the values of response.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "imap/protocol/response.hpp"

namespace postvale::imapclient::protocol {

// Parenthesised lists nested deeper than this are refused.
inline constexpr int kMaxDepth = 32;

// `frame` is exactly one response: its line(s) with the final CRLF and every
// embedded literal. Untagged responses this layer does not know come back as
// std::monostate in Response::data. Errors read "imap: parse error: ...".
Result<Response> parseResponse(std::string_view frame);

// Helpers for the raw arguments of a response code.
// "[UIDNEXT 4392]" -> 4392; nullopt when the arguments are not one number.
std::optional<std::uint64_t> codeNumber(const ResponseCode& code);
// "[CAPABILITY IMAP4rev1 IDLE]" -> {"IMAP4rev1", "IDLE"};
// "[PERMANENTFLAGS (\Seen \*)]" -> {"\Seen", "\*"}: the words of the arguments
// with parentheses removed, as sent (no case change).
std::vector<std::string> codeWords(const ResponseCode& code);

}  // namespace postvale::imapclient::protocol
