/*
 * Builds the folder list and runs the folder commands on the client's single connection.
 * ListMailboxes sends LIST "" "*" and turns each LIST response into a MailboxInfo as it streams
 * in, decoding the name to UTF-8 and inferring a role from it. It then sends one STATUS (UNSEEN)
 * per folder, one after another, and finally sorts the list with role folders first. inferRole
 * prefers special-use attributes to guesses from the name. CREATE, DELETE and RENAME pass their
 * Status straight through, while GetQuota reads the STORAGE resource of the first QUOTA response
 * that has one and treats any failure as no quota.
 */
#include "imap/folders.hpp"

#include <algorithm>
#include <utility>

#include "imap/client.hpp"
#include "imap/protocol/utf7.hpp"

namespace postvale::imapclient {
namespace {

using protocol::UntaggedData;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // ASCII only: 'A' to 'Z' move up by 32, and every other byte, including the bytes of UTF-8
    // sequences, stays as it is.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool contains(std::string_view s, std::string_view word) {
  return s.find(word) != std::string_view::npos;
}

// With a delimiter, returns the text after its last occurrence, so "inbox/sent items" with "/"
// gives "sent items", and a name without the delimiter is returned whole. When the server gave
// NIL, it cuts at the last '/' or '.', so "inbox.junk" gives "junk".
std::string_view lastLevel(std::string_view name, std::string_view delimiter) {
  std::size_t cut = std::string_view::npos;
  if (!delimiter.empty()) {
    cut = name.rfind(delimiter);
    if (cut != std::string_view::npos) return name.substr(cut + delimiter.size());
    return name;
  }
  cut = name.find_last_of("/.");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

// Folder names in UTF-8; a name the server did not encode canonically is
// kept as sent rather than dropped.
std::string displayName(const std::string& raw) {
  auto decoded = protocol::decodeMailboxName(raw);
  std::string name = decoded ? std::move(*decoded) : raw;
  // INBOX is case-insensitive in IMAP, so any casing of it is shown as "INBOX".
  if (lower(name) == "inbox") return "INBOX";
  return name;
}

}  // namespace

std::string_view inferRole(const std::vector<std::string>& attributes, std::string_view name,
                           std::string_view delimiter) {
  // Attributes are lower-cased before comparison, so "\Sent" and "\SENT" both match. \All maps to
  // archive, the same as \Archive.
  static const std::pair<std::string_view, std::string_view> kAttributeRoles[] = {
      {"\\all", kRoleArchive}, {"\\archive", kRoleArchive}, {"\\drafts", kRoleDrafts},
      {"\\inbox", kRoleInbox}, {"\\junk", kRoleJunk},       {"\\spam", kRoleJunk},
      {"\\sent", kRoleSent},   {"\\trash", kRoleTrash},
  };
  // The first attribute that names a role wins, in the server's attribute order, and no name guess
  // is made after it.
  for (const std::string& attribute : attributes) {
    std::string a = lower(attribute);
    for (const auto& [flag, role] : kAttributeRoles) {
      if (a == flag) return role;
    }
  }
  std::string n = lower(name);
  std::string_view last = lastLevel(n, delimiter);
  if (last == "inbox") return kRoleInbox;
  // These are substring checks tried in this order, so "sent-drafts" counts as sent. A name that
  // matches none of them is an ordinary folder.
  if (contains(last, "sent")) return kRoleSent;
  if (last == "trash" || contains(last, "deleted")) return kRoleTrash;
  if (contains(last, "draft")) return kRoleDrafts;
  if (contains(last, "junk") || contains(last, "spam")) return kRoleJunk;
  if (contains(last, "archive")) return kRoleArchive;
  return kRoleNone;
}

void sortMailboxes(std::vector<MailboxInfo>& mailboxes) {
  const auto& order = roleOrder();
  // A role missing from roleOrder ranks like an ordinary folder.
  auto rank = [&order](const MailboxInfo& m) {
    auto it = order.find(m.Role);
    return it == order.end() ? order.at(kRoleNone) : it->second;
  };
  // Because the sort is stable, names that are equal after lower-casing, such as "Work" and
  // "work", keep the order in which the server listed them.
  std::stable_sort(mailboxes.begin(), mailboxes.end(),
                   [&](const MailboxInfo& a, const MailboxInfo& b) {
                     int ra = rank(a), rb = rank(b);
                     if (ra != rb) return ra < rb;
                     return lower(a.Name) < lower(b.Name);
                   });
}

awaitable<Result<std::vector<MailboxInfo>>> Client::ListMailboxes() {
  std::vector<MailboxInfo> mailboxes;
  // Each LIST response becomes a row as it arrives.
  Connection::UntaggedHandler onList = [&mailboxes](UntaggedData& d) -> awaitable<void> {
    if (auto* l = std::get_if<protocol::ListData>(&d)) {
      MailboxInfo m;
      m.Name = displayName(l->mailbox);
      m.Delimiter = l->delimiter;
      m.Role = std::string(inferRole(l->attributes, m.Name, m.Delimiter));
      mailboxes.push_back(std::move(m));
    }
    co_return;
  };
  auto list = c->command("LIST");
  // An empty reference with the "*" wildcard lists folders at every level of the hierarchy.
  list.string("").string("*");
  if (auto st = co_await c->run(list, std::move(onList)); !st) co_return st.error();

  // A folder STATUS refuses (\Noselect, gone meanwhile) is listed with 0.
  for (MailboxInfo& m : mailboxes) {
    // A fresh counter for each folder keeps one folder's count from leaking into the next.
    std::uint32_t unseen = 0;
    Connection::UntaggedHandler onStatus = [&unseen](UntaggedData& d) -> awaitable<void> {
      if (auto* s = std::get_if<protocol::StatusData>(&d)) {
        for (const auto& [item, value] : s->items) {
          if (item == "UNSEEN") unseen = static_cast<std::uint32_t>(value);
        }
      }
      co_return;
    };
    auto status = c->command("STATUS");
    status.mailbox(m.Name).raw("(UNSEEN)");
    // Any failure of the command, whether NO, BAD or a transport error, is skipped here: m.Unseen
    // keeps its default and the loop goes on to the next folder.
    if (auto st = co_await c->run(status, std::move(onStatus)); st) m.Unseen = unseen;
  }
  sortMailboxes(mailboxes);
  co_return mailboxes;
}

awaitable<Status> Client::CreateFolder(std::string name) {
  auto cmd = c->command("CREATE");
  cmd.mailbox(name);
  co_return co_await c->run(cmd);
}

awaitable<Status> Client::DeleteFolder(std::string name) {
  auto cmd = c->command("DELETE");
  cmd.mailbox(name);
  co_return co_await c->run(cmd);
}

awaitable<Status> Client::RenameFolder(std::string name, std::string newName) {
  auto cmd = c->command("RENAME");
  cmd.mailbox(name).mailbox(newName);
  co_return co_await c->run(cmd);
}

awaitable<std::optional<QuotaInfo>> Client::GetQuota(std::string mailbox) {
  std::optional<QuotaInfo> found;
  Connection::UntaggedHandler onQuota = [&found](UntaggedData& d) -> awaitable<void> {
    auto* q = std::get_if<protocol::QuotaData>(&d);
    // Only the first QUOTA response that carries STORAGE is kept, and later ones are ignored.
    if (q == nullptr || found) co_return;
    for (const auto& r : q->resources) {
      if (r.name == "STORAGE") {
        // Usage and limit are narrowed to 32 bits.
        found = QuotaInfo{q->root, static_cast<std::uint32_t>(r.usage),
                          static_cast<std::uint32_t>(r.limit)};
        break;
      }
    }
    co_return;
  };
  auto cmd = c->command("GETQUOTAROOT");
  cmd.mailbox(mailbox);
  // A server without QUOTA answers BAD; that is "no quota", not an error.
  if (auto st = co_await c->run(cmd, std::move(onQuota)); !st) co_return std::nullopt;
  co_return found;
}

}  // namespace postvale::imapclient
