// The maker's download server as the application's tests see it: the test process in private
// mount and network namespaces of its own, where the media host and a second host name resolve
// to 127.0.0.1 and curl trusts a test CA. Nothing of it reaches the machine.
#pragma once

#include <string>
#include <string_view>

#include "tests/support/https_server.hpp"

namespace kvib::fixture {

// A second host that the certificate also names: the target of "redirect to another host".
inline constexpr std::string_view other_host = "mirror.kvib.test";

struct TestNetwork {
  TestCertificates certs;  // for HttpsServer::start
};

// Moves this process into new mount and network namespaces (only loopback, brought up), with
//  - a private /tmp that keeps the checkout and the build visible (cover_tmp), so files the test
//    leaves there (the "/tmp/<app id>" cache folder of a process without HOME, temporary
//    folders) vanish with the namespace;
//  - /etc/hosts bind-mounted with the media host and `other_host` at 127.0.0.1;
//  - a test CA and a server certificate for both names, and CURL_CA_BUNDLE naming the CA;
//  - the proxy variables cleared, so curl talks to the local server directly.
// Children started afterwards inherit all of it. Must be called before any thread starts (the
// namespaces of a threaded process change for the calling thread only); later calls answer the
// first call's network. Answers null with the reason in `why` (not root, no namespaces).
const TestNetwork* enter_test_network(std::string& why);

// The HTTPS URL of `path` on `host` (the media host when empty).
std::string https_url(std::string_view path, std::string_view host = {});

}  // namespace kvib::fixture
