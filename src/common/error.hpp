// Errors are values: a text, plus an optional cause that stays recognisable
// through any number of wrappings ("select INBOX: imap: connection closed").
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace postvale {

class Error {
 public:
  // A new error with the given text and no cause.
  explicit Error(std::string text);
  // An error whose full text is `text` and whose cause is `cause` (Go's %w):
  // the caller formats the text, the cause stays reachable by `is`.
  Error(std::string text, const Error& cause);

  // "context: cause text", with `cause` kept as the cause.
  static Error wrap(std::string_view context, const Error& cause);
  // An error carrying an operating-system or library error code.
  static Error fromCode(const std::error_code& ec);

  const std::string& text() const { return node_->text; }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return node_->cause.get(); }
  // The error code this error or one of its causes was made from, if any.
  std::error_code code() const;
  // True when `target` is this error or any cause in its chain, compared by
  // identity: a sentinel matches only itself, not an error of equal text.
  bool is(const Error& target) const;

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
    std::error_code code;
  };
  std::shared_ptr<const Node> node_;
};

}  // namespace postvale
