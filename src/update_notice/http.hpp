#pragma once
// One blocking HTTP GET through libcurl, bounded in every way the update host could
// abuse: no redirect followed, no proxy, one total time limit, an optional limit on
// rate over a time (a stalled or trickling body), TLS verified, and a byte cap checked against the announced length before the body and against the
// bytes as they come. Call it from the blocking pool only.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "util/bytes.hpp"
#include "util/result.hpp"

namespace brindlex::update_notice::http {

enum class HttpErrc {
  connect,     // no connection, name resolution
  timeout,     // the total time limit passed, or nothing came for the stall limit
  tls,         // the secure channel failed
  too_large,   // announced or received more than the cap
  body_cut,    // the body ended before its announced length, or broke off
  aborted,     // the chunk handler or the caller stopped the transfer
  other,
};
const char* to_text(HttpErrc e);

struct Request {
  std::string url;
  std::string user_agent;
  std::string accept;
  std::chrono::milliseconds timeout{10'000};
  std::uint64_t max_body = 0;  // 0: no cap
  // Slower than `stall_rate` bytes a second for `stall_limit`: timeout. 0: no bound.
  std::chrono::seconds stall_limit{0};
  std::uint64_t stall_rate = 1;
  // Set from another thread: the transfer ends (aborted) within about a second.
  const std::atomic<bool>* cancel = nullptr;
  // Asked about once a second, data or not; false ends the transfer (aborted).
  std::function<bool()> keep_going;
  // Each body chunk with the announced total (none without a usable Content-Length);
  // false stops the transfer (aborted). Only called for a status in 200-299.
  std::function<bool(vantor::ByteView chunk, std::optional<std::uint64_t> total)> on_chunk;
};

struct Response {
  long status = 0;
  vantor::Bytes body;  // collected only for a status in 200-299
  std::optional<std::uint64_t> content_length;
};

vantor::Result<Response, HttpErrc> get(const Request& req);

}  // namespace brindlex::update_notice::http
