/*
 * Sends one JSON document by HTTP POST and sorts the result into success, a failure worth retrying
 * or a final one. It makes a single attempt; repeating it is left to the caller, guided by
 * Retryable.
 */
#include "notify/webhook.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace ferrix::notify {
namespace {

// libcurl treats any count other than the one it passed in as a write error, so the full size is
// reported although the answer is dropped.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

PostOutcome PostJson(const std::string& url, std::string_view body, std::string_view signature,
                     std::chrono::milliseconds timeout) {
  static std::once_flag once;
  // The global setup must run once, before any handle is made, even when several threads post at
  // the same time.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  PostOutcome out;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) {
    out.Error = "could not start an HTTP request";
    out.Retryable = true;
    return out;
  }
  curl_slist* raw = curl_slist_append(nullptr, "Content-Type: application/json");
  // An empty value removes the header, so libcurl does not wait for a 100-continue before a larger
  // body.
  raw = curl_slist_append(raw, "Expect:");
  raw = curl_slist_append(raw, "User-Agent: Ferrix-Webhook");
  const std::string sig = fmt::format("X-Ferrix-Signature: {}", signature);
  if (!signature.empty()) raw = curl_slist_append(raw, sig.c_str());
  std::unique_ptr<curl_slist, ListDeleter> headers(raw);

  CURL* c = easy.get();
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for timeouts, which does not go well with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl keeps only this pointer, so body must live until the transfer ends. A string_view need
  // not end in a null, hence the explicit size.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    out.Error = error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(rc));
    out.Retryable = true;
    return out;
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  out.StatusCode = status;
  if (status < 200 || status > 299) {
    out.Error = fmt::format("the receiver answered HTTP {}", status);
    // A 503 may pass and is retried; a 404, or a 302 that is not followed, is final.
    out.Retryable = status == 408 || status == 429 || status >= 500;
  }
  return out;
}

}  // namespace ferrix::notify
