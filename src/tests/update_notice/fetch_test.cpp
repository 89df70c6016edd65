/*
 * Runs the manifest fetch and the package download against a local HTTP server whose responder
 * writes the raw answer, including cut, stalled and oversized ones. The manifest half checks two
 * results that must agree: the returned outcome and the release left in the shared slot. The
 * download half signs one body and serves another of the test's choice, then looks at the bytes,
 * the progress reports or the error. Each run has its own server, so recorded requests belong to
 * that run alone.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http_server.hpp"
#include "signer.hpp"
#include "update_notice/plugin.hpp"

namespace un = brindlex::update_notice;
using un::testing::HttpServer;
using namespace std::chrono_literals;

namespace {

// The slow host's cases use a short limit in place of the real 10 s and 600 s so that
// no test waits that long; the others get a generous one, so a busy machine cannot
// turn their answer into a time-out.
constexpr auto SHORT_LIMIT = 400ms;
constexpr auto LONG_LIMIT = 120s;

// Uses the one limit for both the manifest and the package time-out, so the same helper serves
// both groups of tests.
un::UpdaterSettings settings_for(const HttpServer& s, const std::string& key = "",
                                 std::chrono::milliseconds limit = LONG_LIMIT) {
  un::UpdaterSettings st;
  st.manifest_url = s.base() + "/updates/desktop/latest.json";
  st.public_key = key;
  st.manifest_timeout = limit;
  st.package_timeout = limit;
  return st;
}

// The address and signature in it are only carried along: the fetch tests never download the
// package. Another platform name gives a valid manifest with nothing in it for this one.
std::string manifest(const std::string& version, const std::string& platform = "linux-x86_64") {
  nlohmann::json m = {{"version", version},
                      {"notes", "n"},
                      {"platforms", {{platform, {{"url", "https://h/download/files/x/y"}, {"signature", "c2ln"}}}}}};
  return m.dump();
}

struct FetchCase {
  const char* name;
  std::function<void(int, const std::string&)> respond;
  // A wanted version also means that the slot must hold that release; without one the slot must
  // end up empty.
  std::optional<un::Version> want_version;  // none: see want_failed
  bool want_failed;
  std::chrono::milliseconds limit = LONG_LIMIT;
};

}  // namespace

TEST(ManifestFetch, OutcomesAndSlot) {
  // Three kinds of outcome are told apart. A lower version such as 0.8.5 is still reported, since
  // the fetch does not compare it with an installed one. Answers such as 204, 302, 404 or 500, a
  // missing platform and a pre-release version count as no information. Only a body that is no
  // manifest, a time-out or a dropped connection counts as a failure.
  const FetchCase cases[] = {
      {"no content", [](int fd, auto&) { HttpServer::send_all(fd, "HTTP/1.1 204 No Content\r\n\r\n"); },
       std::nullopt, false},
      {"newer release", [](int fd, auto&) { HttpServer::answer(fd, 200, manifest("0.9.0")); }, un::Version{0, 9, 0},
       false},
      {"lower release still named", [](int fd, auto&) { HttpServer::answer(fd, 200, manifest("0.8.5")); },
       un::Version{0, 8, 5}, false},
      {"top-level url and signature",
       [](int fd, auto&) { HttpServer::answer(fd, 200, R"({"version":"1.0.0","url":"u","signature":"s"})"); },
       un::Version{1, 0, 0}, false},
      {"redirect not followed",
       [](int fd, auto&) { HttpServer::answer(fd, 302, "", "Location: /updates/desktop/latest.json\r\n"); },
       std::nullopt, false},
      {"not found", [](int fd, auto&) { HttpServer::answer(fd, 404, "nope"); }, std::nullopt, false},
      {"server error", [](int fd, auto&) { HttpServer::answer(fd, 500, "oops"); }, std::nullopt, false},
      {"platform missing", [](int fd, auto&) { HttpServer::answer(fd, 200, manifest("0.9.0", "windows-x86_64")); },
       std::nullopt, false},
      {"pre-release version", [](int fd, auto&) { HttpServer::answer(fd, 200, manifest("0.9.0-rc.1")); },
       std::nullopt, false},
      {"not a manifest", [](int fd, auto&) { HttpServer::answer(fd, 200, "<html>"); }, std::nullopt, true},
      {"slower than the limit",
       [](int fd, auto&) {
         // Promises 100 bytes and sends one, so the client has to go on waiting.
         HttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{");
         // Keeps the socket open well past the 400 ms limit. Returning at once would close it, and
         // the row would test a cut body instead of a time-out.
         HttpServer::wait_for_close(fd, 5s);
       },
       std::nullopt, true, SHORT_LIMIT},
      {"connection dropped", [](int, auto&) {}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server(c.respond);
    auto slot = std::make_shared<un::AnnouncedReleaseSlot>();
    slot->put(un::Release{"0.1.0", "left", "over"});  // from an earlier check: never survives
    const un::plugin::FetchHook hook{settings_for(server, "", c.limit), slot};
    const auto outcome = un::plugin::fetch_latest_blocking(hook);
    // Taken once and kept, because both branches below look at it.
    auto left = slot->take();
    if (c.want_version) {
      ASSERT_TRUE(std::holds_alternative<un::Version>(outcome));
      EXPECT_EQ(std::get<un::Version>(outcome), *c.want_version);
      ASSERT_TRUE(left);
      // The slot holds the version as text and the outcome holds it parsed, so the wanted version
      // is converted before comparing.
      EXPECT_EQ(left->version, un::to_text(*c.want_version));
    } else {
      EXPECT_EQ(std::holds_alternative<un::FetchFailed>(outcome), c.want_failed);
      EXPECT_EQ(std::holds_alternative<un::NoInformation>(outcome), !c.want_failed);
      EXPECT_FALSE(left);
    }
    // One request per fetch: no retry after an error. The 302 row points back to this same server,
    // so following it would show up as a second request.
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(ManifestFetch, RequestCarriesOurHeaders) {
  HttpServer server([](int fd, auto&) { HttpServer::send_all(fd, "HTTP/1.1 204 No Content\r\n\r\n"); });
  const un::plugin::FetchHook hook{settings_for(server), std::make_shared<un::AnnouncedReleaseSlot>()};
  (void)un::plugin::fetch_latest_blocking(hook);  // the answer is covered above
  // Guards the index on the next line.
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string head = server.requests()[0];
  EXPECT_TRUE(head.starts_with("GET /updates/desktop/latest.json HTTP/1.1\r\n")) << head;
  // The line breaks on both sides make this match the whole header line, so a longer value would
  // not pass.
  EXPECT_NE(head.find("\r\nUser-Agent: brindlex-desktop\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nAccept: application/json\r\n"), std::string::npos) << head;
}

TEST(ManifestFetch, UnreachableHostFails) {
  un::UpdaterSettings st;
  {
    // Lives only for this block: it obtains a real port, and its destructor closes the listening
    // socket before the fetch starts.
    HttpServer gone([](int, auto&) {});
    st = settings_for(gone);
  }  // its port is closed now
  const un::plugin::FetchHook hook{st, std::make_shared<un::AnnouncedReleaseSlot>()};
  EXPECT_TRUE(std::holds_alternative<un::FetchFailed>(un::plugin::fetch_latest_blocking(hook)));
}

namespace {

using DErr = un::plugin::DownloadErrc;
// 64 * 2^20 = 67108864 bytes, the largest body that is still accepted.
constexpr std::uint64_t CAP = 64ull << 20;

struct DownloadRun {
  vantor::Result<vantor::Bytes, DErr> result;
  // Bytes received so far and the announced total, which is absent when the answer has no
  // Content-Length.
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> progress;
  std::string head;
};

// The signature covers body_for_signature and always names 0.9.0, whatever the responder sends and
// whatever version is announced. Passing a different body or version is how a test produces a
// signature error.
DownloadRun download(const std::string& body_for_signature, std::function<void(int, const std::string&)> respond,
                     const std::string& version = "0.9.0", std::chrono::milliseconds limit = LONG_LIMIT) {
  // A new signer for each run; its public half goes into the settings below, so the key and the
  // signature match.
  un::testing::TestSigner signer;
  HttpServer server(std::move(respond));
  const auto st = settings_for(server, signer.embedded_key(), limit);
  const un::Release rel{version, server.base() + "/download/files/0.9.0/pkg.tar.gz",
                        signer.sign_release(vantor::as_bytes(body_for_signature), "0.9.0")};
  // The error is only a starting value that the download's result replaces. The run exists before
  // the call because the progress callback appends to it.
  DownloadRun run{vantor::unexpected(DErr::network), {}, {}};
  run.result = un::plugin::download_package(st, rel, [&](std::uint64_t got, std::optional<std::uint64_t> total) {
    run.progress.emplace_back(got, total);
  });
  // If no request arrived the head stays empty, as back() must not be called on an empty list.
  if (!server.requests().empty()) run.head = server.requests().back();
  return run;
}

}  // namespace

TEST(PackageDownload, VerifiedBytesAndProgressPerQuarterMebibyte) {
  // 600000 bytes pass two steps of 262144 (262144 and 524288) and end before the third at 786432,
  // hence two reports.
  const std::string body(600000, 'p');
  auto run = download(body, [&](int fd, auto&) { HttpServer::answer(fd, 200, body); });
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.result->size(), body.size());
  ASSERT_EQ(run.progress.size(), 2u);  // past 262144 and past 524288
  // A report comes with the first chunk that reaches a step, so the count may lie beyond it; the
  // test gives a range and not an exact number.
  EXPECT_GE(run.progress[0].first, 262144u);
  EXPECT_LT(run.progress[0].first, 524288u);
  EXPECT_GE(run.progress[1].first, 524288u);
  EXPECT_EQ(run.progress[0].second, std::optional<std::uint64_t>(600000));
  EXPECT_NE(run.head.find("\r\nAccept: application/octet-stream\r\n"), std::string::npos);
  EXPECT_NE(run.head.find("\r\nUser-Agent: brindlex-desktop\r\n"), std::string::npos);
}

TEST(PackageDownload, WithoutContentLengthTotalsAreAbsent) {
  // Passes 262144 but not 524288, so one report is due.
  const std::string body(300000, 'q');
  auto run = download(body, [&](int fd, auto&) {
    // Without a length, the closing of the connection marks the end of the body.
    HttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    HttpServer::send_all(fd, body);
  });
  ASSERT_TRUE(run.result);
  ASSERT_EQ(run.progress.size(), 1u);
  EXPECT_FALSE(run.progress[0].second);
}

TEST(PackageDownload, CapIsExactly64MiB) {
  // Exactly at the cap and correctly signed, so this size must still be accepted.
  const std::string exact(CAP, 'x');
  auto ok = download(exact, [&](int fd, auto&) { HttpServer::answer(fd, 200, exact); });
  EXPECT_TRUE(ok.result);

  struct Case { const char* name; std::function<void(int, const std::string&)> respond; };
  // The cap has to hold in two ways. The first row announces one byte too many but sends only
  // "short", so it must be refused by its header; reading on would end in a cut body. The second
  // announces nothing and sends the cap plus one byte, which only counting the received bytes can
  // catch.
  const Case too_large[] = {
      {"announced", [](int fd, auto&) {
         HttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(CAP + 1) + "\r\n\r\nshort");
       }},
      {"unannounced", [&](int fd, auto&) {
         HttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
         HttpServer::send_all(fd, exact);
         HttpServer::send_all(fd, "y");
       }},
  };
  for (const auto& c : too_large) {
    SCOPED_TRACE(c.name);
    auto run = download(exact, c.respond);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(), DErr::too_large);
  }
}

TEST(PackageDownload, FailuresMapToNetworkOrSignature) {
  const std::string body(1000, 'b');
  struct Case {
    const char* name;
    // What the signature is made over; it differs from the served body in the signature row only.
    std::string signed_body;
    std::function<void(int, const std::string&)> respond;
    DErr want;
    std::chrono::milliseconds limit = LONG_LIMIT;
  };
  const Case cases[] = {
      {"not found", body, [](int fd, auto&) { HttpServer::answer(fd, 404, "no"); }, DErr::network},
      {"redirect", body, [](int fd, auto&) { HttpServer::answer(fd, 301, "", "Location: /elsewhere\r\n"); },
       DErr::network},
      {"cut body", body,
       [&](int fd, auto&) {
         HttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
         // Half of the announced 1000 bytes; the server then closes, and the short body must be a
         // network error and not a signature error.
         HttpServer::send_all(fd, body.substr(0, 500));
       },
       DErr::network},
      {"slower than the limit", body,
       [&](int fd, auto&) {
         HttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nbb");
         // Holds the connection open after two bytes so that the short limit runs out, not the
         // data.
         HttpServer::wait_for_close(fd, 5s);
       },
       DErr::network, SHORT_LIMIT},
      {"signature over other bytes", body + "!", [&](int fd, auto&) { HttpServer::answer(fd, 200, body); },
       DErr::signature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = download(c.signed_body, c.respond, "0.9.0", c.limit);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(), c.want);
  }
  // Signed for 0.9.0 but announced as 0.9.1.
  auto other = download(body, [&](int fd, auto&) { HttpServer::answer(fd, 200, body); }, "0.9.1");
  // The bytes and their signature match here, so the refusal comes from the version alone: a good
  // signature for one release cannot be used to announce another.
  ASSERT_FALSE(other.result);
  EXPECT_EQ(other.result.error(), DErr::signature);
}
