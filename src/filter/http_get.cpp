/*
 * Fetches one URL by HTTP or HTTPS GET through libcurl and returns the body only when the transfer
 * succeeds with a 2xx status. HttpGet initialises curl once per process and configures an easy
 * handle from the request. Two callbacks steer the transfer: AppendBody collects the body up to
 * maxBytes, and CancelWhenAsked polls the caller's flag; either one aborting yields nullopt.
 */
#include "filter/http_get.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace korvant {

namespace {

void InitCurlOnce() {
  static std::once_flag once;
  // curl_global_init must run before any handle and is not thread-safe; call_once guards it across
  // filter threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Body {
  std::string text;
  size_t maxBytes = 0;
};

// With maxBytes 4194304 and 4194000 bytes stored, a 500-byte chunk would pass the cap, so nothing
// is appended.
size_t AppendBody(char* data, size_t size, size_t count, void* userData) {
  auto* body = static_cast<Body*>(userData);
  const size_t bytes = size * count;
  if (body->text.size() + bytes > body->maxBytes) return 0;  // curl ends the transfer with an error
  body->text.append(data, bytes);
  return bytes;
}

// Called by curl about once a second even while nothing arrives; non-zero aborts.
int CancelWhenAsked(void* userData, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancel = static_cast<const std::atomic<bool>*>(userData);
  return cancel->load() ? 1 : 0;
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

}  // namespace

std::optional<std::string> HttpGet(const HttpGetRequest& request) {
  InitCurlOnce();
  // The deleter frees the handle on every early return below.
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::nullopt;
  Body body;
  body.maxBytes = request.maxBytes;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_USERAGENT, request.userAgent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, request.timeoutMs);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, request.timeoutMs);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // many filter threads; no SIGALRM games
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  if (request.cancel != nullptr) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &CancelWhenAsked);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(request.cancel));
  }
  if (curl_easy_perform(h) != CURLE_OK) return std::nullopt;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // FAILONERROR already fails 4xx and 5xx; this also rejects 1xx and unfollowed 3xx answers.
  if (status < 200 || status >= 300) return std::nullopt;
  return std::move(body.text);
}

}  // namespace korvant
