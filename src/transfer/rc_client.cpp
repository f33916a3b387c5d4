/*
 * Sends JSON calls to a daemon over HTTP with libcurl and turns each answer, refusal or broken
 * exchange into a result. Call borrows a handle from the idle pool or makes one, lets Exchange do
 * the request without holding the lock, and puts the handle back. Cancel sets a flag that Call
 * reads before starting and that libcurl's progress callback reads during an exchange. Only an
 * exchange that ended without an answer is marked kUnreachable; a cancelled one is not, so callers
 * can tell a stop from a lost daemon.
 */
#include "transfer/rc_client.h"

#include <curl/curl.h>

#include <mutex>

#include <fmt/format.h>

namespace ferrix::transfer {
namespace {

using nlohmann::json;

// libcurl may deliver the body in several pieces, none ended by a null byte. Returning any other
// count than it passed would make the transfer fail.
size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Called by the client about once a second and on every bit of traffic.
int AbortWhenCancelled(void* cancelled, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return makes curl_easy_perform end with CURLE_ABORTED_BY_CALLBACK, which Exchange
  // reports as "stopped".
  return static_cast<const std::atomic<bool>*>(cancelled)->load() ? 1 : 0;
}

// Clients may be constructed on several threads, and the global setup has to be finished before a
// handle is made.
void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

RcClient::RcClient(RcEndpoint endpoint) : endpoint_(std::move(endpoint)) { InitCurl(); }

RcClient::~RcClient() {
  // Handles lent to a running Call are not in the pool, so every Call must have returned before
  // destruction.
  for (void* c : idle_) curl_easy_cleanup(static_cast<CURL*>(c));
}

base::Result<json> RcClient::Call(std::string_view method, const json& params,
                                  std::chrono::milliseconds timeout) {
  if (cancelled_) return base::Err("calling {}: stopped", method);
  CURL* c = nullptr;
  {
    // The lock covers only the pool, so exchanges run in parallel. The pool grows to the largest
    // number of calls that were under way together.
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      c = static_cast<CURL*>(idle_.back());
      idle_.pop_back();
    }
  }
  if (!c) c = curl_easy_init();
  if (!c) return base::Err("calling {}: no HTTP client", method);
  auto result = Exchange(c, method, params, std::max<long>(0, static_cast<long>(timeout.count())));
  std::lock_guard lock(mutex_);
  idle_.push_back(c);
  return result;
}

base::Result<json> RcClient::Exchange(void* handle, std::string_view method, const json& params,
                                      long timeout_ms) {
  CURL* c = static_cast<CURL*>(handle);
  curl_easy_reset(c);  // keeps the connection, drops the last call's options

  const std::string url = fmt::format("{}/{}", endpoint_.base_url, method);
  const std::string body = params.dump();
  std::string answer;
  char error[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for timeouts, which does not work with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps this pointer without copying the text, so `body` must live until the transfer
  // ends; the same holds for `headers`.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
  curl_easy_setopt(c, CURLOPT_USERNAME, endpoint_.user.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, endpoint_.password.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  // The progress callback is off by default; without this line Cancel could not end a running
  // exchange.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, AbortWhenCancelled);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &cancelled_);
  curl_blob ca{};
  if (!endpoint_.ca_pem.empty()) {
    ca.data = const_cast<char*>(endpoint_.ca_pem.data());
    ca.len = endpoint_.ca_pem.size();
    ca.flags = CURL_BLOB_COPY;
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
  }
  const CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  // The buffer is a local of this call, while the handle goes back to the pool and outlives it.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  if (rc == CURLE_ABORTED_BY_CALLBACK) return base::Err("calling {}: stopped", method);
  if (rc != CURLE_OK) {
    return base::Err(base::ErrorCode::kUnreachable, "calling {}: {}", method,
                     error[0] ? error : curl_easy_strerror(rc));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

  // Parsing without exceptions gives a discarded value for text that is not JSON. That matters
  // only for status 200: an error page in another format is still reported by its status.
  json parsed = json::parse(answer, nullptr, false);
  if (status == 401) {
    return base::Err("calling {}: the daemon refused the user name or password (HTTP 401)", method);
  }
  if (status != 200) {
    if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_string()) {
      return base::Err("{}", parsed["error"].get<std::string>());
    }
    return base::Err("calling {}: HTTP status {}", method, status);
  }
  if (parsed.is_discarded()) return base::Err("calling {}: the answer is not JSON", method);
  return parsed;
}

}  // namespace ferrix::transfer
