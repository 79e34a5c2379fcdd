#include "update/update.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "app/config.h"
#include "update/internal.h"
#include "util/json.h"

namespace vandrel::update {

std::string service_url = VANDREL_UPDATE_URL;
long timeout_ms = 10000;

namespace {

// A service that sends more than this is not answering the question.
constexpr size_t kMaxBody = 64 * 1024;

std::mutex cache_mu;
std::string websiteVersion;  // empty until the service named a version

struct ServiceAnswer {
  std::string version;
  VANDREL_JSON_FIELDS(ServiceAnswer, version)
};

struct Response {
  bool available = false;
  VANDREL_JSON_FIELDS(Response, available)
};

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

size_t Collect(char* data, size_t size, size_t count, void* out) {
  auto* body = static_cast<std::string*>(out);
  size_t n = size * count;
  if (body->size() + n > kMaxBody) return 0;  // aborts the transfer
  body->append(data, n);
  return n;
}

// Asks the service for its release version; the HTTP status is not examined.
util::Result<std::string> AskService() {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK) return util::Error(curl_easy_strerror(init));
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return util::Error("cannot create an HTTP client");
  std::string url = fmt::format("{}?target=version&versionold={}", service_url, app::AppVersion);
  std::string body;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, "vandrel-application");
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) return util::Error(fmt::format("update check: {}", curl_easy_strerror(rc)));
  ServiceAnswer answer;
  VANDREL_TRY(util::DecodeJson(body, answer));
  return answer.version;
}

}  // namespace

void ForgetReleaseVersion() {
  std::lock_guard lock(cache_mu);
  websiteVersion.clear();
}

app::HandlerResult JsonRetrieve(util::Db& db, std::string_view payload) {
  return app::HandleRequest<util::EmptyRecord>(
      db, "UPDATE RETREVE", payload, [](util::Tx&, util::EmptyRecord&) -> util::Result<Response> {
        // A build without a service knows of no newer release.
        if (service_url.empty()) return Response{false};
        std::string release;
        {
          std::lock_guard lock(cache_mu);
          release = websiteVersion;
        }
        if (release.empty()) {
          // Asked without the lock: two requests at once may both ask, neither waits on the other.
          auto asked = AskService();
          if (!asked) return asked.error();
          release = *asked;
          std::lock_guard lock(cache_mu);
          websiteVersion = release;
        }
        return Response{release != app::AppVersion};
      });
}

}  // namespace vandrel::update
