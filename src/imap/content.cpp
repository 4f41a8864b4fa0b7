// Opening a message and downloading one of its parts. Both fetch the whole
// message; the MIME walk over it runs on the worker pool, since a large
// message would otherwise hold every other connection on the io thread.
#include <utility>

#include "common/workers.hpp"
#include "imap/client.hpp"
#include "imap/listing.hpp"
#include "imap/mime/envelope.hpp"

namespace postvale::imapclient {
namespace {

using protocol::UntaggedData;

// FETCH `seq` with `items`: the first response for that message, or nullopt
// when none came. Later responses for it (a flag update) are not used.
awaitable<Result<std::optional<protocol::FetchData>>> fetchOne(Connection& c, std::uint32_t seq,
                                                               const char* items) {
  std::optional<protocol::FetchData> message;
  Connection::UntaggedHandler onFetch = [&message, seq](UntaggedData& d) -> awaitable<void> {
    auto* f = std::get_if<protocol::FetchData>(&d);
    if (f != nullptr && f->seq == seq && !message) message = std::move(*f);
    co_return;
  };
  auto cmd = c.command("FETCH");
  cmd.number(seq).raw(items);
  if (auto st = co_await c.run(cmd, std::move(onFetch)); !st) co_return st.error();
  co_return message;
}

// The BODY[] content of a fetch, "" when it carried none.
std::string wholeBody(protocol::FetchData& f) {
  for (auto& body : f.bodies) {
    if (body.section.empty() && !body.origin) return body.content ? std::move(*body.content) : "";
  }
  return {};
}

}  // namespace

awaitable<Result<MessageFull>> Client::GetMessage(std::string folder, std::uint32_t seq) {
  // Read-write: fetching BODY[] marks the message seen, as opening it should.
  if (auto opened = co_await openFolder(*c, folder, false); !opened) co_return opened.error();
  auto fetched = co_await fetchOne(*c, seq, "(ENVELOPE FLAGS RFC822.SIZE UID BODY[])");
  if (!fetched) co_return fetched.error();
  if (!*fetched) co_return Error("message " + std::to_string(seq) + " not found");
  auto build = [f = std::move(**fetched)] { return mime::buildMessage(f); };
  co_return co_await offload(std::move(build));
}

awaitable<Result<mime::ExtractedAttachment>> Client::GetAttachment(std::string folder,
                                                                   std::uint32_t seq,
                                                                   std::int64_t index) {
  if (auto opened = co_await openFolder(*c, folder, false); !opened) co_return opened.error();
  auto fetched = co_await fetchOne(*c, seq, "(BODY[])");
  if (!fetched) co_return fetched.error();
  if (!*fetched) co_return Error("message not found");
  auto extract = [raw = wholeBody(**fetched), index] {
    return mime::extractAttachment(raw, index);
  };
  co_return co_await offload(std::move(extract));
}

}  // namespace postvale::imapclient
