/*
 * Checks that wrapping an Error prefixes its text while is() still finds a cause by identity, and
 * that code() finds an error code through the chain.
 */
#include "common/error.hpp"

#include <gtest/gtest.h>

namespace postvale {
namespace {

TEST(Error, WrapKeepsCauseRecognisable) {
  const Error sentinel("imap authentication failed");
  Error inner(sentinel.text() + ": NO bad password", sentinel);
  // wrap prefixes "login: " to the inner text.
  Error outer = Error::wrap("login", inner);
  EXPECT_EQ(outer.text(), "login: imap authentication failed: NO bad password");
  EXPECT_TRUE(outer.is(sentinel));
  EXPECT_TRUE(outer.is(inner));
  // Identity, not equal text.
  EXPECT_FALSE(outer.is(Error("imap authentication failed")));
  EXPECT_FALSE(Error("other").is(sentinel));
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), inner.text());
}

TEST(Error, CodeFoundThroughChain) {
  Error e = Error::wrap("imap connect h:1",
                        Error::fromCode(std::make_error_code(std::errc::connection_refused)));
  EXPECT_EQ(e.code(), std::make_error_code(std::errc::connection_refused));
  // An Error made from text alone carries an empty error_code.
  EXPECT_EQ(Error("x").code(), std::error_code());
}

}  // namespace
}  // namespace postvale
