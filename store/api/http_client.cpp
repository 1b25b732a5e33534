/*
 * Makes the HTTP calls to the report service through libcurl. post first runs
 * check_service_address, which also does the one-time curl and OpenSSL set-up, then configures an
 * easy handle with verified TLS, basic authentication, time limits and headers. A body, when
 * given, is streamed from a FILE by read_body, and the answer is gathered by collect_body into a
 * string capped at 1 MiB. Every failure becomes an HttpError that carries a status only for
 * answers of 400 and above.
 */
#include "store/api/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

namespace kelvorine {

namespace {

// Responses of the service are small JSON values; anything longer is not one of them.
constexpr size_t MAX_RESPONSE_BYTES = size_t{1} << 20;

void initialize_curl_once() {
  // curl_global_init is thread-safe in the libcurl versions we build against, but running it
  // once keeps its cost out of every request. It is never undone: requests may still be running
  // on detached threads when the process exits.
  //
  // OpenSSL is initialised first, without its exit-time clean-up: that clean-up frees the
  // library's global state while a detached registration or upload thread may still be inside a
  // TLS call, which crashed programs that exited during a request.
  static const CURLcode INITIALIZED = [] {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    OPENSSL_init_ssl(0, nullptr);
    return curl_global_init(CURL_GLOBAL_DEFAULT);
  }();
  (void)INITIALIZED;
}

// Unset and empty count alike as absent, so an empty CURL_CA_BUNDLE still lets SSL_CERT_FILE
// apply.
std::optional<std::string> nonempty_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlStringDeleter {
  void operator()(char* text) const { curl_free(text); }
};
struct CurlEasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// Copies one part of a parsed URL, such as the scheme or host, and frees curl's copy. Returns
// nothing when curl reports the part missing or fails.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  CurlString owned(text);
  return std::string(owned.get());
}

bool is_loopback_host(const std::string& host) {
  if (strcasecmp(host.c_str(), "localhost") == 0) return true;
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr v6;
    const std::string inner = host.substr(1, host.size() - 2);
    return inet_pton(AF_INET6, inner.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

struct Collected {
  std::string body;
  bool too_long = false;
};

// libcurl's write callback, called per received chunk of size * count bytes. The cap is checked
// before appending: with 1,048,000 bytes held, a 1,000-byte chunk would reach 1,049,000, which is
// over 1,048,576.
size_t collect_body(char* data, size_t size, size_t count, void* user) {
  auto* collected = static_cast<Collected*>(user);
  const size_t bytes = size * count;
  if (collected->body.size() + bytes > MAX_RESPONSE_BYTES) {
    collected->too_long = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  collected->body.append(data, bytes);
  return bytes;
}

// libcurl's read callback fills curl's buffer from the file's current position. A 0 return at end
// of file ends the body, and a read error aborts the transfer instead of sending a short body.
size_t read_body(char* buffer, size_t size, size_t count, void* user) {
  std::FILE* file = static_cast<std::FILE*>(user);
  const size_t bytes = std::fread(buffer, 1, size * count, file);
  if (bytes == 0 && std::ferror(file)) return CURL_READFUNC_ABORT;
  return bytes;
}

HttpError no_status(std::string message) { return HttpError{std::nullopt, std::move(message)}; }

}  // namespace

// CURL_CA_BUNDLE wins over SSL_CERT_FILE, and the directory is read on its own; fields left empty
// leave curl on its default store.
CertificateTrust CertificateTrust::from_environment() {
  CertificateTrust trust;
  trust.ca_file = nonempty_environment("CURL_CA_BUNDLE");
  if (!trust.ca_file) trust.ca_file = nonempty_environment("SSL_CERT_FILE");
  trust.ca_directory = nonempty_environment("SSL_CERT_DIR");
  return trust;
}

// Parses with curl's own URL API, so the verdict matches how the request will read the address. A
// scheme curl cannot report equals neither string and is refused; plain http also needs a host
// that is_loopback_host accepts.
Status check_service_address(std::string_view address) {
  initialize_curl_once();
  const std::string text(address);
  std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return Error("The report-service address " + text + " is not a valid URL");
  }
  const std::optional<std::string> scheme = url_part(url.get(), CURLUPART_SCHEME);
  const std::optional<std::string> host = url_part(url.get(), CURLUPART_HOST);
  if (scheme == "https") return ok_status();
  if (scheme == "http") {
    if (host && is_loopback_host(*host)) return ok_status();
    return Error("Refusing to send report-service credentials over plain HTTP to " + text +
                 ": use an https:// address (plain http:// is accepted only for a loopback address)");
  }
  return Error("The report-service address " + text + " is neither an https:// nor an http:// address");
}

HttpResult<std::string> post(const ServiceAccess& access, const PostRequest& request) {
  // Repeating the check on each call keeps every request under the https-or-loopback rule and
  // ensures the one-time global set-up has run before curl_easy_init.
  if (Status address = check_service_address(request.url); !address) return no_status(address.error().message());

  std::unique_ptr<CURL, CurlEasyDeleter> curl(curl_easy_init());
  if (!curl) return no_status("Failed to set up an HTTP request");
  CURL* handle = curl.get();

  char error_text[CURL_ERROR_SIZE] = {};
  Collected collected;
  curl_slist* raw_headers = curl_slist_append(nullptr, "Accept: application/json");
  // No "Expect: 100-continue" round trip before the body; no form content type either.
  raw_headers = curl_slist_append(raw_headers, "Expect:");
  // An empty value after the colon removes the header curl would otherwise add, so a bodiless
  // request sends no Content-Type.
  raw_headers = curl_slist_append(raw_headers, request.body != nullptr ? "Content-Type: application/octet-stream"
                                                                        : "Content-Type:");
  std::unique_ptr<curl_slist, CurlListDeleter> headers(raw_headers);
  if (!headers) return no_status("Failed to set up an HTTP request");

  // Declares what remains from the current position: a 10,000-byte file already read to 4,000
  // declares 6,000. Curl then sends a length matching what read_body supplies.
  curl_off_t body_length = 0;
  if (request.body != nullptr) {
    struct stat info;
    const long position = std::ftell(request.body);
    if (fstat(fileno(request.body), &info) != 0 || position < 0) {
      return no_status("Failed to read the size of the report archive");
    }
    body_length = static_cast<curl_off_t>(info.st_size) - position;
  }

  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  // Only these schemes may be used and redirects are not followed, so a 3xx answer ends as an
  // unexpected status below.
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);  // time limits without SIGALRM: we run on our own threads
  // Never: verbose output would print the authorization header.
  curl_easy_setopt(handle, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);

  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (access.trust.ca_file) curl_easy_setopt(handle, CURLOPT_CAINFO, access.trust.ca_file->c_str());
  if (access.trust.ca_directory) curl_easy_setopt(handle, CURLOPT_CAPATH, access.trust.ca_directory->c_str());

  // Basic authentication puts the key and secret into every request, which is why plain HTTP is
  // refused off the loopback.
  curl_easy_setopt(handle, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(handle, CURLOPT_USERNAME, access.credentials.access_key.c_str());
  curl_easy_setopt(handle, CURLOPT_PASSWORD, access.credentials.access_secret.c_str());

  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_limit.count()));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.whole_limit.count()));

  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  if (request.body != nullptr) {
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, read_body);
    curl_easy_setopt(handle, CURLOPT_READDATA, request.body);
  } else {
    // An empty POSTFIELDS keeps curl from falling back to its default read callback when there is
    // no file.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, "");
  }
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, body_length);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &collected);

  const CURLcode code = curl_easy_perform(handle);
  // A cap abort also makes curl_easy_perform return a write error, so too_long is checked first to
  // give the clearer message.
  if (collected.too_long) return no_status("The response from " + request.url + " is longer than expected");
  if (code != CURLE_OK) {
    std::string message = std::string(curl_easy_strerror(code)) + " (" + request.url + ")";
    if (error_text[0] != '\0') message += ": " + std::string(error_text);
    return no_status(std::move(message));
  }

  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  // Answers of 400 and above keep their status so callers can tell a 401 or other 4xx from server
  // errors. 1xx and 3xx carry none; for example a 302 yields an unexpected-status error.
  if (status >= 400) {
    return HttpError{status, "HTTP status " + std::to_string(status) + " from " + request.url};
  }
  if (status < 200 || status >= 300) {
    return no_status("Unexpected HTTP status " + std::to_string(status) + " from " + request.url);
  }
  return std::move(collected.body);
}

}  // namespace kelvorine
