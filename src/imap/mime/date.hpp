// Dates of message headers (RFC 5322 3.3 and its obsolete forms).
#pragma once

#include <string_view>

#include "imap/records.hpp"

namespace postvale::imapclient::mime {

// Reads "[Day,] d Mon yyyy hh:mm[:ss] zone", with one- or two-digit days,
// two-, three- or four-digit years, numeric or named zones (UT, GMT, the
// North American names, military letters) and comments ignored. The offset
// of the header is kept. Anything unreadable gives the zero time.
Time parseDate(std::string_view text);

}  // namespace postvale::imapclient::mime
