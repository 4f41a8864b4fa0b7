// Connect + LOGIN and EXAMINE + FETCH of 50 envelopes through the IMAP
// connection layer, each beside the same exchange done by a minimal raw
// client (blocking socket, OpenSSL, hand-written commands) against the same
// Dovecot. Prints medians in microseconds and the ratio ours / raw.
//
// Run through bench/imap_connect/run, which starts and stops the Dovecot.
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "imap/connect.hpp"
#include "imap_connect/raw_client.hpp"
#include "support/peers.hpp"
#include "support/run.hpp"

namespace {

using namespace postvale;
using namespace postvale::imapclient;
using Clock = std::chrono::steady_clock;

// Reads the second field of /proc/self/statm, the resident set in pages, and scales it by the page
// size. For example, 3000 pages of 4096 bytes give 3000 * 4 = 12000 KiB. If the file won't open or
// two fields aren't read, the result is 0.
long residentKiB() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Takes the vector by value so sorting leaves the caller's samples in order. For an even count it
// picks the upper middle value: with 50 samples that is index 25, the 26th smallest. It needs at
// least one sample.
double medianMicros(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// CPU time of the calling thread only, user plus system, in microseconds. Seconds and microseconds
// are summed separately, so a microsecond total above one million still adds up correctly.
double cpuMicros() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Wall time, and this process's CPU time spent (the client side alone: the
// server's work is not counted, and neither is waiting on a loaded machine).
struct Sample {
  // Each timed call pushes one entry to each vector, so both always hold the same number of
  // samples.
  std::vector<double> wall, cpu;
};

// The wall clock starts before the CPU reading and stops after it, so the wall interval encloses
// the CPU one. f runs on this thread, which is the only work RUSAGE_THREAD counts.
template <class F>
void timeIt(Sample& s, F&& f) {
  auto start = Clock::now();
  double cpu = cpuMicros();
  f();
  s.cpu.push_back(cpuMicros() - cpu);
  s.wall.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
}

// A ratio above 1 means the connection layer is slower. For example, medians of 3000 and 2000 us
// print 1.50.
void report(const char* what, const Sample& ours, const Sample& raw) {
  double o = medianMicros(ours.wall), r = medianMicros(raw.wall);
  double oc = medianMicros(ours.cpu), rc = medianMicros(raw.cpu);
  std::printf(
      "%-30s wall: ours %8.0f us raw %8.0f us ratio %.2f | client cpu: ours %6.0f us raw "
      "%6.0f us ratio %.2f\n",
      what, o, r, o / r, oc, rc, oc / rc);
}

// A failed Status ends the process with exit code 1 after naming the step, so no times are printed
// for an exchange that did not succeed.
void check(const Status& st, const char* what) {
  if (!st) {
    std::fprintf(stderr, "%s: %s\n", what, st.error().text().c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = argc > 1 ? std::atoi(argv[1]) : 50;
  const auto& peer = testing::dovecot();
  boost::asio::io_context io;
  ConnectionOptions options;
  options.extraTrustPem = testing::readFile(peer.certPath);

  // The raw client trusts the system store plus the same certificate file given to the layer, and
  // it requires peer verification.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_default_verify_paths(ctx);
  SSL_CTX_load_verify_locations(ctx, peer.certPath.c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

  const std::string user = testing::freshUser("bench");

  // Picks the port by TLS mode, runs Connect to completion on io and exits on failure, so callers
  // always get a logged-in Client.
  auto ourLogin = [&](bool implicitTls) {
    auto r = testing::runTask(io, Connect(peer.host, implicitTls ? peer.imapsPort : peer.imapPort,
                                          implicitTls, user, peer.password, false, false, options));
    if (!r) {
      std::fprintf(stderr, "connect: %s\n", r.error().text().c_str());
      std::exit(1);
    }
    return std::move(*r);
  };

  std::printf("bench_imap_connect: %d iterations, Dovecot on %s, medians\n", iterations,
              peer.host.c_str());
  for (bool implicitTls : {false, true}) {
    Sample ours, raw;
    for (int i = 0; i < iterations; ++i) {
      std::unique_ptr<Client> client;
      // Only connect and login are timed. The Close that follows is not.
      timeIt(ours, [&] { client = ourLogin(implicitTls); });
      testing::runTask(io, client->Close());
      // A new RawClient each round puts its socket connect inside the timed part, just as
      // Connect's is. LOGOUT is sent untimed, and the destructor closes the socket at the end of
      // the round.
      bench::RawClient rc(ctx, peer.host);
      timeIt(raw, [&] {
        rc.login(implicitTls ? peer.imapsPort : peer.imapPort, implicitTls, user, peer.password);
      });
      rc.command("LOGOUT");
    }
    report(implicitTls ? "Connect+LOGIN, implicit TLS" : "Connect+LOGIN, STARTTLS", ours, raw);
  }

  // 50 messages to fetch.
  auto client = ourLogin(true);
  Connection& c = *client->c;
  // Appends 50 messages with distinct From, Subject and Message-ID headers, so FETCH 1:50 has at
  // least 50 messages to return envelopes for.
  for (int i = 1; i <= 50; ++i) {
    auto cmd = c.command("APPEND");
    cmd.mailbox("INBOX").literal("From: Sender " + std::to_string(i) +
                                 " <s@example.org>\r\nTo: r@example.org\r\nSubject: message " +
                                 std::to_string(i) +
                                 "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <" +
                                 std::to_string(i) + "@example.org>\r\n\r\nbody\r\n");
    check(testing::runTask(io, c.run(cmd)), "append");
  }
  bench::RawClient rc(ctx, peer.host);
  // One raw login over implicit TLS is reused for every timed round.
  rc.login(peer.imapsPort, true, user, peer.password);

  Sample ours, raw;
  for (int i = 0; i < iterations; ++i) {
    int envelopes = 0;
    // Each round reopens INBOX read-only with EXAMINE and then fetches, and both commands fall
    // inside the timed region.
    timeIt(ours, [&] {
      auto examine = c.command("EXAMINE");
      examine.mailbox("INBOX");
      check(testing::runTask(io, c.run(examine)), "examine");
      auto fetch = c.command("FETCH");
      fetch.raw("1:50").raw("(ENVELOPE)");
      check(testing::runTask(io, c.run(fetch,
                                       [&](protocol::UntaggedData& d) -> awaitable<void> {
                                         if (auto* f = std::get_if<protocol::FetchData>(&d)) {
                                           envelopes += f->envelope.has_value();
                                         }
                                         co_return;
                                       })),
            "fetch");
    });
    // Checked outside the timed part, so a short answer stops the benchmark instead of giving a
    // fast but wrong time.
    if (envelopes != 50) {
      std::fprintf(stderr, "expected 50 envelopes, got %d\n", envelopes);
      return 1;
    }
    // The raw side sends the same two commands but only reads to each tagged OK, without parsing.
    timeIt(raw, [&] {
      rc.command("EXAMINE INBOX");
      rc.command("FETCH 1:50 (ENVELOPE)");
    });
  }
  report("EXAMINE + FETCH 50 envelopes", ours, raw);
  rc.command("LOGOUT");
  testing::runTask(io, client->Close());

  // Memory of idle logged-in connections (TLS), from the resident set.
  constexpr int kIdle = 100;
  long before = residentKiB();
  std::vector<std::unique_ptr<Client>> idle;
  // Every idle connection logs in as its own fresh user. All stay open in idle until the second
  // reading.
  for (int i = 0; i < kIdle; ++i) {
    auto r =
        testing::runTask(io, Connect(peer.host, peer.imapsPort, true, testing::freshUser("idle"),
                                     peer.password, false, false, options));
    if (!r) {
      std::fprintf(stderr, "idle connect %d: %s\n", i, r.error().text().c_str());
      return 1;
    }
    idle.push_back(std::move(*r));
  }
  long after = residentKiB();
  // The growth includes all memory the process gained during the connects. For example, 51200 KiB
  // over 100 connections prints 512.0.
  std::printf("%-30s %.1f KiB per connection (%d connections, resident set)\n",
              "idle logged-in TLS connection", double(after - before) / kIdle, kIdle);
  // All clients are closed before the raw client's SSL context is freed.
  for (auto& c : idle) testing::runTask(io, c->Close());
  SSL_CTX_free(ctx);
  return 0;
}
