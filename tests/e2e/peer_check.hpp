// The check every Node peer test makes: the peer, run against the gateway
// once it listens, exits 0 and says "OK".
#pragma once

#include "support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace e2e {

inline void expect_peer_passes(CvgProcess& gateway, const std::string& script,
                               const std::vector<std::string>& args = {}) {
  const unsigned short port = gateway.wait_port();
  ASSERT_NE(port, 0) << gateway.output();
  auto [status, out] = run_peer(script, port, args);
  EXPECT_EQ(status, 0) << out << gateway.output();
  EXPECT_NE(out.find("OK"), std::string::npos) << out;
}

}  // namespace e2e
