/*
 * Each Error holds one immutable node through a shared pointer, so copies keep the same identity
 * for `is`. `wrap` and the cause constructor store a copy of the cause in the node, and `code` and
 * `is` follow that chain from the outer error inward.
 */
#include "common/error.hpp"

namespace postvale {

Error::Error(std::string text) : node_(std::make_shared<Node>(Node{std::move(text), {}, {}})) {}

Error::Error(std::string text, const Error& cause)
    : node_(std::make_shared<Node>(Node{std::move(text), std::make_shared<Error>(cause), {}})) {}

Error Error::wrap(std::string_view context, const Error& cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.text().size());
  text.append(context).append(": ").append(cause.text());
  return Error(std::move(text), cause);
}

Error Error::fromCode(const std::error_code& ec) {
  Error e(ec.message());
  // The cast is allowed because the node was created just above and is not yet shared with any
  // other Error.
  std::const_pointer_cast<Node>(e.node_)->code = ec;
  return e;
}

std::error_code Error::code() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->node_->code) return e->node_->code;
  }
  return {};
}

bool Error::is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

}  // namespace postvale
