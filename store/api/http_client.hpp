// The one place where requests to the report service are made: HTTPS (or plain HTTP to a loopback
// address) POSTs with basic authentication, time limits and an optional file body, through libcurl.
// Certificates and host names are always verified. Nothing here logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "store/credentials.hpp"

namespace kelvorine {

// A failed call: statuses of 400 and above carry their code; failures to connect, time-outs,
// refused addresses and unusable bodies carry none.
struct HttpError {
  std::optional<long> status;
  std::string message;
};

template <typename T>
using HttpResult = Result<T, HttpError>;

// The certificate authorities to trust: the system's store, unless the environment names others
// the way curl and OpenSSL read them (a bundle file in CURL_CA_BUNDLE, else SSL_CERT_FILE; a
// directory in SSL_CERT_DIR).
struct CertificateTrust {
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_directory;

  static CertificateTrust from_environment();
};

// Where a session's requests go and with what they authenticate.
struct ServiceAccess {
  std::string server;  // base address, used exactly as given: paths are appended as text
  Credentials credentials;
  CertificateTrust trust;
};

// Credentials travel only over HTTPS, or over plain HTTP to a loopback address (127.0.0.0/8, ::1,
// localhost). Any other address is refused with a message that says so.
Status check_service_address(std::string_view url);

struct PostRequest {
  std::string url;
  std::chrono::milliseconds connect_limit;
  std::chrono::milliseconds whole_limit;
  std::FILE* body = nullptr;  // sent from its current position; without it the body is empty
};

// The response body of a 2xx answer.
HttpResult<std::string> post(const ServiceAccess& access, const PostRequest& request);

}  // namespace kelvorine
