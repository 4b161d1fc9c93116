#include "agent/options.h"

#include <gtest/gtest.h>

namespace ox::agent {
namespace {

TEST(ConfigReport, LeavesSensitiveValuesOutAndRedactsTheProxyPassword) {
  config::Config cfg;
  Options o;
  DeclareOptions(cfg, o);
  ASSERT_FALSE(cfg.Parse({"--api-token=tok-123", "--host-id=12",
                          "--proxy-uri=socks5://agent:hunter2@proxy.example:1080"}));
  api::ConfigData report = ConfigReport(cfg);
  ASSERT_TRUE(report.Elems);
  const auto& token = report.Elems->at("api-token");
  EXPECT_FALSE(token.Value);
  EXPECT_TRUE(token.Sensitive);
  EXPECT_EQ(token.Source, "args");
  EXPECT_EQ(report.Elems->at("proxy-uri").Value,
            "socks5://agent:xxxxx@proxy.example:1080");
  EXPECT_EQ(report.Elems->at("host-id").Value, "12");
  EXPECT_EQ(report.Elems->at("poll-interval").Value, "1m0s");
  EXPECT_EQ(report.Elems->at("poll-interval").Source, "");
  // The option itself keeps the whole URI for the network set-up.
  EXPECT_EQ(o.proxy_uri, "socks5://agent:hunter2@proxy.example:1080");
}

TEST(LogFilePath, JoinsLikeAPath) {
  EXPECT_EQ(LogFilePath("/var/log/ombrivex/", 12), "/var/log/ombrivex/ox-rivur-izodida_12.log");
  EXPECT_EQ(LogFilePath("logs//x/..", 3), "logs/ox-rivur-izodida_3.log");
  EXPECT_EQ(LogFilePath("", 9), "ox-rivur-izodida_9.log");
}

}  // namespace
}  // namespace ox::agent
