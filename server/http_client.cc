/*
 * Makes one blocking GET with libcurl and returns the status and body. A reply with any HTTP
 * status, 404 included, is a success; an error means that no complete reply was received.
 */
#include "server/http_client.h"

#include <curl/curl.h>

#include <mutex>

namespace ov::server {

namespace {
size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  // libcurl aborts the transfer when the count returned differs from the bytes it passed.
  return size * n;
}
}  // namespace

Result<ClientReply> httpGet(const std::string& url, std::chrono::milliseconds timeout) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* c = curl_easy_init();
  if (c == nullptr) return fail("client HTTP non disponibile");
  ClientReply reply;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Any proxy set in the environment is bypassed.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    std::string msg = cat("Get \"", url, "\": ", curl_easy_strerror(rc));
    curl_easy_cleanup(c);
    return fail(msg);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  reply.status = static_cast<int>(status);
  curl_easy_cleanup(c);
  return reply;
}

}  // namespace ov::server
