// Test helpers of the API client: answers for the fake transport, gunzip,
// a Logger that keeps its lines, and a client on a fake transport.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/client.h"
#include "core/gzip.h"
#include "net/transport.h"
#include "support/fake_transport.h"

namespace ox::api::testing {

using testsupport::FakeTransport;
using testsupport::MakeResponse;

// "200 OK" without body, what the service answers where a test does not
// say otherwise.
inline net::Response OkResponse() { return MakeResponse(200, "200 OK", "", 0); }

// A JSON answer with its length declared.
inline net::Response JsonResponse(int code, std::string status,
                                  std::string body) {
  const auto n = static_cast<int64_t>(body.size());
  return MakeResponse(code, std::move(status), std::move(body), n,
                      {{"Content-Type", "application/json"}});
}

// The content of the one gzip member `in`; a failure fails the test.
inline std::string Gunzip(const std::string& in) {
  auto out = ox::Gunzip(in, size_t{64} << 20);
  EXPECT_TRUE(out) << out.error().Message();
  return out.value_or("");
}

// The JSON text a request carried, "" without body.
inline std::string SentJson(const net::Request& req) {
  if (!req.body) return "";
  return Gunzip(*req.body);
}

class CapturingLogger : public Logger {
 public:
  void Warnf(fmt::string_view format, fmt::format_args args) override {
    lines.push_back(fmt::vformat(format, args));
  }
  std::vector<std::string> lines;
};

// A client on a fake transport, with the base URL set to a test host.
class ClientTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kToken = "tok-7f3a9c";

  void SetUp() override {
    client_ = NewClient(kToken, "https://api.test", nullptr);
    fake_.AnswerWith(OkResponse());
    client_->SetTransport(&fake_);
  }

  FakeTransport fake_;
  std::shared_ptr<Client> client_;
};

}  // namespace ox::api::testing
