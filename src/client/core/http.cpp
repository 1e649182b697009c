/*
 * Performs one blocking HTTP or HTTPS request through libcurl, which is loaded at run time, and
 * returns a Response or throws a TransportError. perform() sets up an easy handle, lets on_body
 * and on_header fill a Transfer while curl runs, and then builds the Response from that and from
 * what the handle reports. An HTTP error status does not throw; status_error turns it into a text
 * on request. The table of curl functions is shared by all requests, while the handle and buffers
 * belong to one call.
 */
#include "client/core/http.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <memory>

#include "client/core/utf8.h"
#include "client/platform/platform.h"
#include "engine/utils/shared_library.h"

namespace vantrel::core::http {

namespace {

// The transfer library's functions, loaded at the first request: most runs of the program
// (every engine process among them) make none.
struct Curl {
  // The types come from curl's own header, so calls through these pointers are checked against its
  // declarations. load_curl fills the fields by position, so both lists must keep the same order.
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_easy_escape) easy_escape;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_free) free;
};

Curl load_curl() {
  using engine::utils::SharedLibrary;
  // The table holds plain pointers into the library, so the library object is static and does not
  // end with this call.
  static const SharedLibrary library(VANTREL_CURL_LIBRARY, "the HTTP library");
  Curl api{VANTREL_FUNCTION(library, curl_global_init), VANTREL_FUNCTION(library, curl_easy_init),
           VANTREL_FUNCTION(library, curl_easy_setopt), VANTREL_FUNCTION(library, curl_easy_perform),
           VANTREL_FUNCTION(library, curl_easy_getinfo), VANTREL_FUNCTION(library, curl_easy_strerror),
           VANTREL_FUNCTION(library, curl_easy_escape), VANTREL_FUNCTION(library, curl_easy_cleanup),
           VANTREL_FUNCTION(library, curl_free)};
  // Curl's global setup must come before the first easy handle. Here it is part of initialising
  // the static in curl_api, so concurrent first requests wait for it.
  api.global_init(CURL_GLOBAL_DEFAULT);
  return api;
}

// The loaded library; a TransportError when it cannot be loaded (tried again next time).
const Curl& curl_api() {
  try {
    // When load_curl throws, the static stays uninitialised and the next call runs the initialiser
    // again, which is what makes the retry work.
    static const Curl api = load_curl();
    return api;
  } catch (const engine::utils::SharedLibraryError& e) {
    throw TransportError(e.what());
  }
}

struct Transfer {
  std::string body;
  std::string reason;
};

// Curl may deliver a body in several pieces, so each is appended. Returning a count other than the
// one received would make curl abort the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->body.append(data, size * count);
  return size * count;
}

// Keeps the reason phrase of the last status line (each redirect has its own).
size_t on_header(char* data, size_t size, size_t count, void* user) {
  std::string line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    // "HTTP/1.1 404 Not Found": the reason is what follows the second blank.
    size_t first = line.find(' ');
    // In "HTTP/1.1 404 Not Found" the blanks are at 8 and 12, so the reason starts at 13. A line
    // with one blank, such as "HTTP/2 404", gives an empty reason, which also clears the one an
    // earlier redirect left.
    size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    static_cast<Transfer*>(user)->reason = second == std::string::npos ? "" : line.substr(second + 1);
  }
  return size * count;
}

// Latin-1 bytes as UTF-8 text.
std::string latin1_to_utf8(const std::string& text) {
  std::string out;
  // Latin-1 byte values are the code points themselves, so 0xE9 becomes U+00E9. The loop variable
  // is unsigned because a plain char can make such bytes negative.
  for (unsigned char c : text) utf8::append(out, c);
  return out;
}

std::string form_encode(CURL* curl, const std::vector<std::pair<std::string, std::string>>& fields) {
  const Curl& api = curl_api();
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    char* n = api.easy_escape(curl, name.data(), static_cast<int>(name.size()));
    char* v = api.easy_escape(curl, value.data(), static_cast<int>(value.size()));
    // One of the two may have been allocated although the other failed, so both are released
    // before the throw; curl_free ignores null.
    if (n == nullptr || v == nullptr) {
      api.free(n);
      api.free(v);
      throw TransportError("cannot encode the form fields");
    }
    out.append(n).append("=").append(v);
    api.free(n);
    api.free(v);
  }
  return out;
}

}  // namespace

Response perform(const Request& request) {
  const Curl& api = curl_api();
  std::unique_ptr<CURL, decltype(Curl::easy_cleanup)> handle(api.easy_init(), api.easy_cleanup);
  CURL* curl = handle.get();
  if (curl == nullptr) throw TransportError("cannot start an HTTP request");
  Transfer transfer;
  char error[CURL_ERROR_SIZE] = {0};
  const std::string agent = platform::get_user_agent();

  api.easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  api.easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  api.easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  api.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // curl_easy_setopt is variadic and converts nothing, so numeric options have to be passed as
  // long, here and in the casts below.
  api.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  api.easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  api.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.limits.connect.count()));
  api.easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limits.total.count()));
  api.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // The transfer library reads no environment: give it the store OpenSSL's conventions name.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0')
    api.easy_setopt(curl, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0')
    api.easy_setopt(curl, CURLOPT_CAPATH, dir);
  api.easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  api.easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  api.easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  api.easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  if (request.basic) {
    api.easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    api.easy_setopt(curl, CURLOPT_USERNAME, request.basic->first.c_str());
    api.easy_setopt(curl, CURLOPT_PASSWORD, request.basic->second.c_str());
    // Credentials go to the address asked for only, never to a host a redirect names.
    api.easy_setopt(curl, CURLOPT_UNRESTRICTED_AUTH, 0L);
  }
  // Curl keeps only a pointer to the POST data, so form is declared outside the block to last
  // through the transfer. A form that is present but empty still makes the request a POST, with an
  // empty body.
  std::string form;
  if (request.form) {
    form = form_encode(curl, *request.form);
    api.easy_setopt(curl, CURLOPT_POSTFIELDS, form.c_str());
    api.easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
  }

  CURLcode code = api.easy_perform(curl);
  // Curl does not fill the error buffer for every failure. It starts zeroed, so an empty one means
  // falling back to the general text for the code.
  if (code != CURLE_OK) throw TransportError(*error != '\0' ? std::string(error) : api.easy_strerror(code));

  Response response;
  api.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  char* effective = nullptr;
  api.easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  // The effective URL is the last address reached after redirects. Its memory belongs to the
  // handle, so it is copied before the handle is cleaned up.
  response.url = effective != nullptr ? effective : request.url;
  response.reason = utf8::is_valid(transfer.reason) ? transfer.reason : latin1_to_utf8(transfer.reason);
  response.body = std::move(transfer.body);
  return response;
}

// Gives nothing for 2xx and for codes outside 100 to 599. A 3xx counts as an error here, for
// instance a redirect that was not followed.
std::optional<std::string> status_error(const Response& response) {
  const long s = response.status;
  const char* kind = nullptr;
  if (s >= 100 && s < 200) kind = "Informational response";
  else if (s >= 300 && s < 400) kind = "Redirection";
  else if (s >= 400 && s < 500) kind = "Client Error";
  else if (s >= 500 && s < 600) kind = "Server Error";
  if (kind == nullptr) return std::nullopt;
  return std::to_string(s) + " " + kind + ": " + response.reason + " for url: " + response.url;
}

std::string scheme_of(const std::string& url) {
  size_t colon = url.find("://");
  if (colon == std::string::npos) return "";
  std::string scheme = url.substr(0, colon);
  for (char& c : scheme) {
    // A "://" further along an address, say in its query, is no scheme: the "/" or "?" before it
    // fails this test and the result is empty. Letters are lowered, so "HTTPS" compares equal to
    // "https".
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return scheme;
}

}  // namespace vantrel::core::http
