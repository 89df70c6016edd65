/*
 * Performs one GET on a fresh libcurl handle and turns the outcome into a Response or an HttpErrc.
 * The callbacks share one Transfer with get(): on_header decides whether the body is wanted,
 * on_write checks and collects it, and on_progress asks whether to go on. A callback ends the
 * transfer through its return value and leaves the reason in a flag, which get() reads before it
 * looks at libcurl's own code.
 */
#include "update_notice/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace brindlex::update_notice::http {
namespace {

using vantor::unexpected;

// Lives on the stack of get(), which is enough because curl_easy_perform blocks and runs the
// callbacks before it returns.
struct Transfer {
  const Request* req = nullptr;
  CURL* curl = nullptr;
  Response resp;
  bool collect = false;
  bool too_large = false;
  bool stopped = false;
};

std::optional<std::uint64_t> announced_length(CURL* curl) {
  curl_off_t len = -1;
  // libcurl reports -1 for an unknown length, so an announced length of 0 stays distinct from
  // none.
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) != CURLE_OK || len < 0)
    return std::nullopt;
  return static_cast<std::uint64_t>(len);
}

// At the end of each header block: the status decides whether the body is kept, and
// an announced length over the cap ends the transfer before any body byte.
std::size_t on_header(char* data, std::size_t, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, n);
  // Only the blank line ends a block. An interim answer such as 100 has a block of its own, and
  // the next block overwrites what it set.
  if (line != "\r\n" && line != "\n") return n;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.resp.status);
  t.resp.content_length = announced_length(t.curl);
  t.collect = t.resp.status >= 200 && t.resp.status <= 299;
  if (t.collect && t.req->max_body && t.resp.content_length && *t.resp.content_length > t.req->max_body) {
    t.too_large = true;
    // Any count other than `n` makes libcurl give up the transfer.
    return 0;
  }
  if (t.collect && t.resp.content_length) t.resp.body.reserve(*t.resp.content_length);
  return n;
}

std::size_t on_write(char* data, std::size_t, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  if (!t.collect) return n;  // the body of a refusal is not kept
  // Needed even after the header check, as a chunked answer announces no length. With a cap of
  // 1000 and 900 bytes held, a chunk of 100 fits and one of 101 is refused whole.
  if (t.req->max_body && t.resp.body.size() + n > t.req->max_body) {
    t.too_large = true;
    return 0;
  }
  const vantor::ByteView chunk(reinterpret_cast<const std::uint8_t*>(data), n);
  // The handler sees the chunk before it is stored, so a chunk it refuses is not in the body.
  if (t.req->on_chunk && !t.req->on_chunk(chunk, t.resp.content_length)) {
    t.stopped = true;
    return 0;
  }
  t.resp.body.insert(t.resp.body.end(), chunk.begin(), chunk.end());
  return n;
}

// libcurl calls this about once a second even while nothing arrives.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if ((t.req->cancel && t.req->cancel->load()) || (t.req->keep_going && !t.req->keep_going())) {
    t.stopped = true;
    return 1;
  }
  return 0;
}

// Gets only failures that no callback caused. The total limit and the stall limit both arrive as
// CURLE_OPERATION_TIMEDOUT.
HttpErrc classify(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
      return HttpErrc::connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrc::timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      return HttpErrc::tls;
    case CURLE_FILESIZE_EXCEEDED:
      return HttpErrc::too_large;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return HttpErrc::body_cut;
    default:
      return HttpErrc::other;
  }
}

}  // namespace

const char* to_text(HttpErrc e) {
  switch (e) {
    case HttpErrc::connect: return "connect";
    case HttpErrc::timeout: return "timeout";
    case HttpErrc::tls: return "tls";
    case HttpErrc::too_large: return "too large";
    case HttpErrc::body_cut: return "body cut";
    case HttpErrc::aborted: return "aborted";
    case HttpErrc::other: return "other";
  }
  return "other";
}

// Any completed HTTP answer is a success here, a 404 included, with its body left empty; the
// caller has to look at the status.
vantor::Result<Response, HttpErrc> get(const Request& req) {
  static std::once_flag global_init;
  // Global setup has to happen once before the first handle is made, even when several threads
  // make their first request together.
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return unexpected(HttpErrc::other);
  Transfer t;
  t.req = &req;
  t.curl = curl.get();

  const std::string user_agent = "User-Agent: " + req.user_agent;
  const std::string accept = "Accept: " + req.accept;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  for (const std::string* h : {&user_agent, &accept}) {
    auto* next = curl_slist_append(headers.get(), h->c_str());
    if (!next) return unexpected(HttpErrc::other);
    // Append returns the list's head, which from the second header on is the pointer already held.
    // Without the release, reset would free the very list it is given.
    headers.release();
    headers.reset(next);
  }

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
  // A 3xx answer therefore comes back as it is, with its status and no body.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Together with the empty proxy below, this overrides proxy settings from the environment.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // we run on pool threads
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.stall_limit.count() > 0) {
    // libcurl takes a rate of 0 as no check at all, so a `stall_rate` of 0 is raised to 1.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(std::max<std::uint64_t>(req.stall_rate, 1)));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.stall_limit.count()));
  }
  if (req.cancel || req.keep_going) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    // Progress calls are off by default; without this on_progress would never run.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, nullptr);  // the cap counts the bytes on the wire
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  const CURLcode rc = curl_easy_perform(c);
  // The flags come first: a transfer ended by a callback yields a write or abort code, which
  // classify() would report as `other`.
  if (t.too_large) return unexpected(HttpErrc::too_large);
  if (t.stopped) return unexpected(HttpErrc::aborted);
  if (rc != CURLE_OK) return unexpected(classify(rc));
  return std::move(t.resp);
}

}  // namespace brindlex::update_notice::http
