// A plain HTTP GET for the filter's newsgroup search, over libcurl.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>

namespace korvant {

struct HttpGetRequest {
  std::string url;
  std::string userAgent;
  long timeoutMs = 20000;         // the whole request, connection included
  size_t maxBytes = size_t{4} << 20;  // a longer body counts as a failure
  const std::atomic<bool>* cancel = nullptr;  // when it turns true the request ends as failed
};

// The response body of a 2xx answer; nullopt on any failure (connection, status,
// time-out, oversized body). Redirects are not followed.
std::optional<std::string> HttpGet(const HttpGetRequest& request);

}  // namespace korvant
