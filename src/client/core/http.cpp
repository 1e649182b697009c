/*
 * Runs one HTTP request per call on a new libcurl handle and turns the outcome into a Response or
 * a TransportError. perform() sets the options, lets two callbacks gather the body and the reason
 * phrase in a Transfer on its stack, and copies the results out before the handle is freed. An
 * HTTP error status is still an answer here; callers who mind it pass the Response to
 * status_error(). The one thing shared between calls is libcurl's global set-up, done once.
 */
#include "client/core/http.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "client/core/utf8.h"
#include "client/platform/platform.h"

namespace vantrel::core::http {

namespace {

// call_once makes simultaneous first requests wait until the set-up is finished, so no handle is
// created before it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  std::string body;
  std::string reason;
};

// libcurl may deliver a body in many pieces, none of them null-terminated, hence the append with
// an explicit length. Returning anything but the full byte count would make libcurl abort the
// transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->body.append(data, size * count);
  return size * count;
}

// Keeps the reason phrase of the last status line (each redirect has its own).
size_t on_header(char* data, size_t size, size_t count, void* user) {
  // Called once per header line; lines other than a status line are ignored but must still be
  // reported as consumed.
  std::string line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    // "HTTP/1.1 404 Not Found": the reason is what follows the second blank.
    size_t first = line.find(' ');
    // In "HTTP/1.1 404 Not Found" the blanks are at 8 and 12, so the reason starts at 13. "HTTP/2
    // 200" has a single blank and gives an empty reason.
    size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    static_cast<Transfer*>(user)->reason = second == std::string::npos ? "" : line.substr(second + 1);
  }
  return size * count;
}

// Latin-1 bytes as UTF-8 text.
std::string latin1_to_utf8(const std::string& text) {
  std::string out;
  // Latin-1 byte values equal their Unicode code points, so each byte is appended as one. The loop
  // variable is unsigned because a plain char could turn bytes from 0x80 up into negative values.
  for (unsigned char c : text) utf8::append(out, c);
  return out;
}

// Escaping names and values keeps a '&' or '=' inside them from being read as a separator: the
// field ("a b", "1&2") becomes "a%20b=1%262".
std::string form_encode(CURL* curl, const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    char* n = curl_easy_escape(curl, name.data(), static_cast<int>(name.size()));
    char* v = curl_easy_escape(curl, value.data(), static_cast<int>(value.size()));
    // One of the two calls may have succeeded, so both results are released before the throw;
    // curl_free accepts null.
    if (n == nullptr || v == nullptr) {
      curl_free(n);
      curl_free(v);
      throw TransportError("cannot encode the form fields");
    }
    out.append(n).append("=").append(v);
    curl_free(n);
    curl_free(v);
  }
  return out;
}

}  // namespace

Response perform(const Request& request) {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  CURL* curl = handle.get();
  if (curl == nullptr) throw TransportError("cannot start an HTTP request");
  Transfer transfer;
  // Starts empty so that the failure path can tell whether libcurl wrote a detailed message.
  char error[CURL_ERROR_SIZE] = {0};
  const std::string agent = platform::get_user_agent();

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  // Both the first address and redirect targets are held to these two schemes, so neither can lead
  // to a local file or another protocol libcurl supports.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  // An eleventh redirect ends in a TransportError. With following switched off, a 3xx answer is
  // returned as it is.
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // Keeps libcurl from using signals for its time limits, which would disturb a program with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Both limits need positive values: libcurl takes 0 as its own default for connecting and as no
  // limit for the total.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.limits.connect.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limits.total.count()));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // The transfer library reads no environment: give it the store OpenSSL's conventions name.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0')
    curl_easy_setopt(curl, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0')
    curl_easy_setopt(curl, CURLOPT_CAPATH, dir);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  if (request.basic) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(curl, CURLOPT_USERNAME, request.basic->first.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, request.basic->second.c_str());
    // Credentials go to the address asked for only, never to a host a redirect names.
    curl_easy_setopt(curl, CURLOPT_UNRESTRICTED_AUTH, 0L);
  }
  // Declared outside the block because libcurl keeps only a pointer to POSTFIELDS data, unlike its
  // other string options; the text must live until the transfer ends.
  std::string form;
  if (request.form) {
    form = form_encode(curl, *request.form);
    // Setting this option is also what turns the request from a GET into a POST.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
  }

  CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) throw TransportError(*error != '\0' ? std::string(error) : curl_easy_strerror(code));

  Response response;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  char* effective = nullptr;
  // The pointer received belongs to the handle, so the address is copied into the response while
  // the handle is alive.
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  response.url = effective != nullptr ? effective : request.url;
  response.reason = utf8::is_valid(transfer.reason) ? transfer.reason : latin1_to_utf8(transfer.reason);
  response.body = std::move(transfer.body);
  return response;
}

// A status outside 100 to 599 gives nothing, just as 2xx does. A 404 gives "404 Client Error: Not
// Found for url: " and the address that answered.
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
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return scheme;
}

}  // namespace vantrel::core::http
