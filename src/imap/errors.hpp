// Sentinel errors of the IMAP layer, compared by identity: err.is(ErrAuthFailed)
// holds through any number of wrappings.
#pragma once

#include "common/error.hpp"

namespace postvale::imapclient {

// Wrapped into every error of Connect's LOGIN step.
inline const Error ErrAuthFailed("imap authentication failed");
// Returned by Pool::Acquire once the pool is closed.
inline const Error ErrPoolClosed("imap pool closed");

}  // namespace postvale::imapclient
