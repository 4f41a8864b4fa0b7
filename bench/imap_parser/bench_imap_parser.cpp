// Throughput of ResponseFramer + parseResponse over a recorded-style FETCH
// stream: 2,000 summary responses (ENVELOPE FLAGS RFC822.SIZE UID) as Dovecot
// writes them, with varied subjects and addresses, some of them literals.
// Prints MB/s and responses/s, best of several runs.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "imap/protocol/framer.hpp"
#include "imap/protocol/parser.hpp"

namespace proto = postvale::imapclient::protocol;

namespace {

// kMessages is the number of FETCH responses generated. kRuns is how many times each measurement
// repeats, and only the fastest run is kept.
constexpr int kMessages = 2000;
constexpr int kRuns = 15;

// Small deterministic generator so every run measures the same bytes.
struct Rng {
  // A fixed nonzero seed and xorshift steps, with a fresh Rng for each makeStream call, so every
  // call builds byte-identical output.
  std::uint64_t s = 0x9e3779b97f4a7c15u;
  std::uint32_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<std::uint32_t>(s);
  }
  // N is deduced from the array, so pick always indexes within it.
  template <class T, std::size_t N>
  const T& pick(const T (&a)[N]) {
    return a[next() % N];
  }
};

// Some names carry backslash-escaped quotes, which exercise escapes inside quoted strings.
const char* const kNames[] = {"Anna Berg",
                              "Jo\\\"e\\\" Miller",
                              "=?UTF-8?Q?J=C3=BCrgen_M=C3=BCller?=",
                              "Support Team",
                              "Li Wei",
                              "=?ISO-8859-1?Q?Fran=E7ois?="};
const char* const kMailboxes[] = {"anna",   "joe.miller", "juergen", "noreply",
                                  "li.wei", "f.dupont",   "billing", "team-updates"};
const char* const kHosts[] = {"example.org", "mail.example.com", "lists.example.net",
                              "corp.example", "example.de"};
const char* const kSubjects[] = {
    "Re: Quarterly report",
    "Meeting tomorrow at 10",
    "=?UTF-8?B?R3LDvMOfZSBhdXMgQmVybGlu?=",
    "[dev] Build failed on main (#4821)",
    "Your invoice 2024-03 is ready",
    "Fwd: \\\"Quoted\\\" title with \\\\ backslash",
    "",
    "=?UTF-8?Q?Caf=C3=A9_et_cr=C3=A8me?= for the weekend outing with everyone on the team",
};
const char* const kFlags[] = {
    "", "\\Seen", "\\Seen \\Answered", "\\Seen \\Flagged", "$Forwarded \\Seen", "\\Recent"};

// Builds one address as name, NIL route, mailbox and host. With withName false it gives, for
// example, (NIL NIL "anna" "example.org").
std::string address(Rng& rng, bool withName) {
  std::string a = "(";
  if (withName) {
    a += "\"";
    a += rng.pick(kNames);
    a += "\"";
  } else {
    a += "NIL";
  }
  a += " NIL \"";
  a += rng.pick(kMailboxes);
  a += "\" \"";
  a += rng.pick(kHosts);
  a += "\")";
  return a;
}

// A count of 0 gives NIL instead of an empty list. A name is present when next() % 3 is nonzero,
// so about two addresses in three have one.
std::string addressList(Rng& rng, int count) {
  if (count == 0) return "NIL";
  std::string l = "(";
  for (int i = 0; i < count; ++i) l += address(rng, rng.next() % 3 != 0);
  l += ")";
  return l;
}

// Appends every piece; plain appends also keep g++ 12's -Wrestrict false
// positive on chained operator+ away.
template <class... Parts>
void add(std::string& s, const Parts&... parts) {
  (s.append(parts), ...);
}

// The order of rng calls fixes the bytes, so reordering the appends changes the stream.
std::string makeStream() {
  Rng rng;
  std::string s;
  for (int seq = 1; seq <= kMessages; ++seq) {
    // Example: seq 2 gives UID 1006.
    const std::uint32_t uid = 1000 + static_cast<std::uint32_t>(seq) * 3;
    add(s, "* ", std::to_string(seq), " FETCH (UID ", std::to_string(uid), " FLAGS (",
        rng.pick(kFlags), ") RFC822.SIZE ", std::to_string(1000 + rng.next() % 200000),
        " ENVELOPE (\"Tue, ", std::to_string(1 + rng.next() % 28), " Mar 2024 09:12:44 +0100\" ");
    // Every tenth subject is sent as a literal: {n}, CRLF, then n bytes. The size is counted in
    // bytes, so each two-byte UTF-8 character counts as 2.
    if (seq % 10 == 0) {
      // Dovecot sends a subject with 8-bit bytes or line breaks as a literal.
      std::string subject =
          "Gr\xc3\xbc\xc3\x9f"
          "e aus M\xc3\xbcnchen #";
      subject.append(std::to_string(seq));
      add(s, "{", std::to_string(subject.size()), "}\r\n", subject);
    } else {
      add(s, "\"", rng.pick(kSubjects), "\"");
    }
    // The same From list is reused as sender and reply-to. To then has 1 to 3 addresses, Cc 0 to 2
    // (0 becomes NIL), and Bcc is always NIL.
    const std::string from = addressList(rng, 1);
    add(s, " ", from, " ", from, " ", from, " ", addressList(rng, 1 + rng.next() % 3), " ",
        addressList(rng, rng.next() % 3), " NIL ");
    // Every fourth message gets an In-Reply-To that names the previous sequence number.
    if (seq % 4 == 0) {
      add(s, "\"<parent.", std::to_string(seq - 1), "@example.org>\"");
    } else {
      add(s, "NIL");
    }
    add(s, " \"<", std::to_string(uid), ".abc", std::to_string(rng.next()),
        "@example.org>\"))\r\n");
  }
  // The tagged completion closes the stream. It is framed and parsed too, but not counted as FETCH
  // data.
  add(s, "a7 OK Fetch completed (0.014 + 0.000 + 0.013 secs).\r\n");
  return s;
}

template <class F>
double best(F&& work) {
  // The start of 1e9 seconds ensures the first run always replaces it.
  double bestSeconds = 1e9;
  for (int i = 0; i < kRuns; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    work();
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    bestSeconds = std::min(bestSeconds, d.count());
  }
  return bestSeconds;
}

// A reading session: 100 whole messages of 64 KiB as BODY[] literals.
std::string makeBodyStream() {
  // This 74-byte line is repeated while the body still fits in 65536 bytes: 885 lines give 65490
  // bytes, and an 886th would make 65564.
  std::string line = "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod.\r\n";
  std::string body;
  while (body.size() + line.size() <= 65536) body += line;
  std::string s;
  for (int seq = 1; seq <= 100; ++seq) {
    add(s, "* ", std::to_string(seq), " FETCH (UID ", std::to_string(seq * 7),
        " FLAGS (\\Seen) BODY[] {", std::to_string(body.size()), "}\r\n", body, ")\r\n");
  }
  add(s, "a8 OK Fetch completed.\r\n");
  return s;
}

// Frames and parses `stream` as the connection sees it, in 16 KiB reads;
// returns the number of FETCH responses parsed.
std::size_t frameAndParse(const std::string& stream) {
  proto::ResponseFramer framer;
  std::size_t start = 0;
  std::size_t received = 0;
  std::size_t fetched = 0;
  // Each outer pass adds up to 16384 bytes, as one socket read would, and min clamps the last pass
  // at the stream's end.
  while (received < stream.size()) {
    received = std::min(stream.size(), received + 16384);
    for (;;) {
      // The framer sees only bytes received so far. A response cut by a chunk boundary comes back
      // not Complete, which breaks out to read the next chunk, while start stays at its first
      // byte.
      const auto st = framer.next(std::string_view(stream).substr(start, received - start));
      if (st.kind != proto::FrameStatus::Kind::Complete) break;
      // Each complete frame is parsed in place from the same string, and start then moves past it.
      auto r = proto::parseResponse(std::string_view(stream).substr(start, st.bytes));
      if (!r.ok()) {
        std::printf("parse error: %s\n", r.error().text().c_str());
        std::exit(1);
      }
      if (std::holds_alternative<proto::FetchData>(r->data)) ++fetched;
      start += st.bytes;
    }
  }
  return fetched;
}

}  // namespace

int main() {
#ifndef NDEBUG
  std::puts(
      "note: built without NDEBUG (a debug build); configure with -DCMAKE_BUILD_TYPE=Release");
#endif
  const std::string stream = makeStream();
  const double mb = static_cast<double>(stream.size()) / 1e6;
  std::size_t responses = 0;
  std::size_t fetched = 0;  // checked below, so the work is not optimised away

  // This pass frames the whole stream at once and counts every complete frame, the tagged
  // completion included.
  const double frameOnly = best([&] {
    proto::ResponseFramer framer;
    std::string_view rest = stream;
    responses = 0;
    for (;;) {
      const auto st = framer.next(rest);
      if (st.kind != proto::FrameStatus::Kind::Complete) break;
      rest.remove_prefix(st.bytes);
      ++responses;
    }
  });
  const double both = best([&] { fetched = frameAndParse(stream); });

  std::printf("envelope stream: %d FETCH responses, %.2f MB\n", kMessages, mb);
  std::printf("  framer only:     %8.1f MB/s  %10.0f responses/s\n", mb / frameOnly,
              static_cast<double>(responses) / frameOnly);
  std::printf("  framer + parser: %8.1f MB/s  %10.0f responses/s  (best of %d, %.2f ms)\n",
              mb / both, static_cast<double>(responses) / both, kRuns, both * 1e3);

  const std::string bodies = makeBodyStream();
  const double bodyMb = static_cast<double>(bodies.size()) / 1e6;
  std::size_t bodyFetched = 0;
  const double bodyBoth = best([&] { bodyFetched = frameAndParse(bodies); });
  std::printf("body stream: 100 BODY[] literals of 64 KiB, %.2f MB\n", bodyMb);
  std::printf("  framer + parser: %8.1f MB/s  %10.0f responses/s  (best of %d, %.2f ms)\n",
              bodyMb / bodyBoth, 101 / bodyBoth, kRuns, bodyBoth * 1e3);
  // The exit code is 0 only when the two full passes counted 2000 and 100 FETCH responses.
  return fetched == static_cast<std::size_t>(kMessages) && bodyFetched == 100 ? 0 : 1;
}
