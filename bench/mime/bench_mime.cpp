// Throughput of the MIME walk on a large message: a ~16 MB multipart/mixed
// with a long quoted-printable Latin-1 text part, an HTML part and six
// base64 attachments. Measures parseMIME (bodies and attachment list) and
// extractAttachment of the last part, which walks the whole message again.
// Prints MB/s of raw message bytes, best of several runs.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "imap/mime/walk.hpp"

namespace mime = postvale::imapclient::mime;
using postvale::imapclient::MessageFull;

namespace {

// Number of timed runs per measurement; bestSeconds keeps the fastest, so a slow first run or an
// interrupted run does not count.
constexpr int kRuns = 7;

// Xorshift generator with a fixed seed, so every run builds byte-identical attachments and timings
// stay comparable between runs.
struct Rng {
  std::uint64_t s = 0x9e3779b97f4a7c15u;
  std::uint32_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<std::uint32_t>(s);
  }
};

std::string base64Lines(std::size_t bytes, Rng& rng) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters per three input bytes, rounded up: 1600 KiB is 1,638,400 bytes, which gives
  // 546,134 groups and 2,184,536 characters. No padding is written; the characters are random
  // alphabet letters, not the encoding of any real data.
  std::size_t chars = (bytes + 2) / 3 * 4;
  // A CRLF follows every 76th character, keeping lines at 76 columns; the reserve counts those
  // breaks plus the final CRLF so the string is not reallocated while it grows.
  out.reserve(chars + chars / 76 * 2 + 2);
  for (std::size_t i = 0; i < chars; ++i) {
    out += kAlphabet[rng.next() % 64];
    if (i % 76 == 75) out += "\r\n";
  }
  return out + "\r\n";
}

// Latin-1 prose, quoted-printable, soft line breaks within 76 columns.
std::string quotedPrintableText(std::size_t paragraphs) {
  const std::string sentence =
      "Gr=FC=DFe aus K=F6ln: die Stra=DFenbahn f=E4hrt wieder p=FCnktlich, und das Caf=E9 am "
      "Ring hat ge=F6ffnet. ";
  std::string out;
  for (std::size_t p = 0; p < paragraphs; ++p) {
    std::string para;
    for (int i = 0; i < 6; ++i) para += sentence;
    std::size_t pos = 0;
    // Each pass emits at most 74 characters plus the soft break "=", so no line passes 75 columns;
    // a tail of 75 characters or fewer is written as it is.
    while (para.size() - pos > 75) {
      std::size_t cut = pos + 74;
      // An escape is three characters, "=" and two hex digits. When one starts one or two
      // characters before the cut, the cut moves back to its "=" so the whole escape goes to the
      // next line.
      if (para[cut - 1] == '=') {
        cut -= 1;  // never split an escape
      } else if (para[cut - 2] == '=') {
        cut -= 2;
      }
      out.append(para, pos, cut - pos);
      out += "=\r\n";
      pos = cut;
    }
    out.append(para, pos);
    out += "\r\n\r\n";
  }
  return out;
}

std::string buildMessage() {
  Rng rng;
  std::string m =
      "Date: Tue, 14 Jan 2025 09:30:00 +0100\r\n"
      "From: Anna Berg <anna@example.org>\r\n"
      "To: Ben Carter <ben@example.net>\r\n"
      "Subject: =?ISO-8859-1?Q?Quartalsbericht_mit_Anh=E4ngen?=\r\n"
      "Message-ID: <bench-1@example.org>\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"outer-boundary\"\r\n\r\n"
      "--outer-boundary\r\n"
      "Content-Type: multipart/alternative; boundary=\"alt-boundary\"\r\n\r\n"
      "--alt-boundary\r\n"
      "Content-Type: text/plain; charset=ISO-8859-1\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
  // The long text part is 6,000 paragraphs, each made of six copies of the sentence.
  m += quotedPrintableText(6000);
  m += "--alt-boundary\r\nContent-Type: text/html; charset=utf-8\r\n\r\n";
  for (int i = 0; i < 5000; ++i) m += "<p>Paragraph with <b>some</b> markup and a link.</p>\r\n";
  m += "--alt-boundary--\r\n";
  const char* const types[] = {"application/pdf", "image/jpeg",      "image/png",
                               "application/zip", "application/pdf", "application/octet-stream"};
  // One generator runs through all six attachments, so each gets different content of about 2.2
  // million bytes of base64 lines.
  for (int i = 0; i < 6; ++i) {
    m += "--outer-boundary\r\nContent-Type: ";
    m += types[i];
    m += "; name=\"file" + std::to_string(i) + "\"\r\n";
    m += "Content-Disposition: attachment; filename=\"file" + std::to_string(i) + "\"\r\n";
    m += "Content-Transfer-Encoding: base64\r\n\r\n";
    m += base64Lines(1600 * 1024, rng);
  }
  m += "--outer-boundary--\r\n";
  return m;
}

template <class F>
double bestSeconds(F&& f) {
  // Any real run beats the 1e9-second starting value, so the result is the minimum over the kRuns
  // runs.
  double best = 1e9;
  for (int i = 0; i < kRuns; ++i) {
    auto start = std::chrono::steady_clock::now();
    f();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

}  // namespace

int main() {
  const std::string raw = buildMessage();
  // Size in MiB (1,048,576 bytes), used as the numerator of every MB/s figure, so rates count raw
  // message bytes per second, not decoded ones.
  const double mb = static_cast<double>(raw.size()) / (1024.0 * 1024.0);

  MessageFull probe;
  // An untimed parse checks that the generated message has the expected shape. It also supplies
  // the last attachment's index and the body sizes for the report.
  mime::parseMIME(raw, probe);
  std::size_t attachments = probe.Attachments ? probe.Attachments->size() : 0;
  if (attachments == 0 || probe.TextBody.empty()) {
    std::fprintf(stderr, "bench_mime: the generated message did not parse as expected\n");
    return 1;
  }
  // The last attachment sits at the end of the message, so extracting it walks past every earlier
  // part.
  const std::int64_t last = probe.Attachments->back().Index;

  // Each timed lambda adds to sink and the checksum line prints it, so every timed result is used
  // after the timing.
  std::size_t sink = 0;
  double parse = bestSeconds([&] {
    MessageFull m;
    mime::parseMIME(raw, m);
    sink += m.TextBody.size();
  });
  double extract = bestSeconds([&] {
    auto a = mime::extractAttachment(raw, last);
    sink += a ? a->Content.size() : 0;
  });

  // The report labels this request for index 1000 as the walk with no part read; sink adds one
  // only if a part comes back.
  double walkOnly = bestSeconds([&] {
    auto a = mime::extractAttachment(raw, 1000);
    sink += a ? 1 : 0;
  });

  std::printf("message: %.1f MB, text body %.1f MB, html %.1f MB, %zu attachments\n", mb,
              probe.TextBody.size() / 1048576.0, probe.HTMLBody.size() / 1048576.0, attachments);
  // MB/s divides the MiB count by the best time in seconds; times are printed in milliseconds.
  std::printf("parseMIME:                   %8.1f ms  %7.1f MB/s\n", parse * 1e3, mb / parse);
  std::printf("extractAttachment (last #%lld): %6.1f ms  %7.1f MB/s\n",
              static_cast<long long>(last), extract * 1e3, mb / extract);
  std::printf("structure only (no part read): %5.1f ms  %7.1f MB/s\n", walkOnly * 1e3,
              mb / walkOnly);
  std::printf("(best of %d runs; checksum %zu)\n", kRuns, sink);
  return 0;
}
