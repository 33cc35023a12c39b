// A GoogleTest base for tests that talk to the local HTTPS server: enters the test network in
// SetUp (skipping the test without root or namespaces, failing it when the network cannot be
// made) and starts the server on demand.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/https_server.hpp"
#include "tests/support/requirements.hpp"
#include "tests/support/test_network.hpp"

namespace kvib::fixture {

class NetworkTest : public ::testing::Test {
 protected:
  // A derived SetUp calls this first and returns when IsSkipped() or HasFatalFailure().
  void SetUp() override {
    KVIB_SKIP_UNLESS(Need::root, Need::mount_namespace, Need::network_namespace);
    std::string why;
    network_ = enter_test_network(why);
    ASSERT_TRUE(network_) << why;
  }
  // Starts `server_` on 127.0.0.1:443; without it the port refuses connections.
  void start_server() {
    std::string why;
    server_ = HttpsServer::start(network_->certs, why);
    ASSERT_TRUE(server_) << why;
  }

  const TestNetwork* network_ = nullptr;
  std::unique_ptr<HttpsServer> server_;
};

}  // namespace kvib::fixture
