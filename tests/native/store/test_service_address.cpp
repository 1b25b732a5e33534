/*
 * Table-checks check_service_address, which decides whether an address may receive credentials.
 * https is accepted for any host. Plain http is accepted only for loopback hosts. Every rejection
 * message must quote the address.
 */
#include <gtest/gtest.h>

#include <string>

#include "store/api/http_client.hpp"

namespace kelvorine {
namespace {

struct AddressCase {
  const char* name;
  const char* url;
  bool accepted;
};

class ServiceAddressTest : public testing::TestWithParam<AddressCase> {};

TEST_P(ServiceAddressTest, CredentialsGoOverHttpsOrToLoopbackOnly) {
  const AddressCase& c = GetParam();
  Status status = check_service_address(c.url);
  EXPECT_EQ(status.ok(), c.accepted) << c.url;
  if (!status.ok()) {
    // The rejection must name the exact address given, including the empty one.
    EXPECT_NE(status.error().message().find(c.url), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ServiceAddressTest,
    testing::Values(AddressCase{"https", "https://reports.example.com", true},
                    AddressCase{"https_path", "https://reports.example.com/base/", true},
                    AddressCase{"https_upper_scheme", "HTTPS://reports.example.com", true},
                    AddressCase{"http_loopback_v4", "http://127.0.0.1:8080", true},
                    AddressCase{"http_loopback_v4_other", "http://127.12.0.9", true},
                    AddressCase{"http_loopback_v6", "http://[::1]:8080/v0", true},
                    AddressCase{"http_localhost", "http://localhost:5000", true},
                    AddressCase{"http_localhost_upper", "http://LocalHost", true},
                    AddressCase{"http_remote", "http://reports.example.com", false},
                    AddressCase{"http_private", "http://10.0.0.1", false},
                    AddressCase{"http_any_address", "http://0.0.0.0:8080", false},
                    AddressCase{"http_localhost_lookalike", "http://localhost.example.com", false},
                    AddressCase{"http_loopback_as_userinfo", "http://127.0.0.1@reports.example.com", false},
                    AddressCase{"http_mapped_v6", "http://[::ffff:10.0.0.1]", false},
                    AddressCase{"ftp", "ftp://127.0.0.1", false},
                    AddressCase{"file", "file:///etc/passwd", false},
                    AddressCase{"no_scheme", "reports.example.com", false},
                    AddressCase{"empty", "", false}),
    [](const testing::TestParamInfo<AddressCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kelvorine
