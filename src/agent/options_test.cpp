#include "agent/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ox::agent {
namespace {

TEST(ConfigReport, LeavesSensitiveValuesOutAndRedactsTheProxyPassword) {
  config::Config cfg;
  Options o;
  DeclareOptions(cfg, o);
  ASSERT_FALSE(
      cfg.Parse({"--api-token=tok-123", "--host-id=12",
                 "--proxy-uri=socks5://agent:hunter2@proxy.example:1080"}));
  api::ConfigData report = ConfigReport(cfg);
  ASSERT_TRUE(report.elems);
  const auto& token = report.elems->at("api-token");
  EXPECT_FALSE(token.value);
  EXPECT_TRUE(token.sensitive);
  EXPECT_EQ(token.source, "args");
  EXPECT_EQ(report.elems->at("proxy-uri").value,
            "socks5://agent:xxxxx@proxy.example:1080");
  EXPECT_EQ(report.elems->at("host-id").value, "12");
  EXPECT_EQ(report.elems->at("poll-interval").value, "1m0s");
  EXPECT_EQ(report.elems->at("poll-interval").source, "");
  // The option itself keeps the whole URI for the network set-up.
  EXPECT_EQ(o.proxy_uri, "socks5://agent:hunter2@proxy.example:1080");
}

TEST(ConfigReport, RedactsASchemelessProxyPassword) {
  config::Config cfg;
  Options o;
  DeclareOptions(cfg, o);
  ASSERT_FALSE(cfg.Parse({"--proxy-uri=agent:hunter2@proxy.example:3128"}));
  EXPECT_EQ(ConfigReport(cfg).elems->at("proxy-uri").value,
            "agent:xxxxx@proxy.example:3128");
  EXPECT_EQ(cfg.UsageText(true).find("hunter2"), std::string::npos);
}

TEST(LeftOverArgsWarning, NamesWhatWasNotReadWithoutSecrets) {
  const struct {
    std::vector<std::string> args;
    std::string warning;
  } cases[] = {
      {{"--host-id=1"}, ""},
      {{"--fetch-config", "false", "--host-id=1"},
       R"(ox-rivur-izodida: ignoring arguments not read as options: "false" "--host-id=1")"
       "\n"},
      {{"--", "-x", "a b"},
       R"(ox-rivur-izodida: ignoring arguments not read as options: "-x" "a b")"
       "\n"},
      {{"rest", "--api-token=tok-1", "-api-token", "tok-2", "--api-token"},
       R"(ox-rivur-izodida: ignoring arguments not read as options: "rest" )"
       R"("--api-token=<sensitive>" "-api-token" "<sensitive>" "--api-token")"
       "\n"},
      {{"x", "--proxy-uri=http://u:pw@p:1", "--proxy-uri", "u:pw@p:1"},
       R"(ox-rivur-izodida: ignoring arguments not read as options: "x" )"
       R"("--proxy-uri=http://u:xxxxx@p:1" "--proxy-uri" "u:xxxxx@p:1")"
       "\n"},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    Options o;
    DeclareOptions(cfg, o);
    ASSERT_FALSE(cfg.Parse(c.args));
    EXPECT_EQ(LeftOverArgsWarning(cfg), c.warning);
  }
}

TEST(LogFilePath, JoinsLikeAPath) {
  EXPECT_EQ(LogFilePath("/var/log/ombrivex/", 12),
            "/var/log/ombrivex/ox-rivur-izodida_12.log");
  EXPECT_EQ(LogFilePath("logs//x/..", 3), "logs/ox-rivur-izodida_3.log");
  EXPECT_EQ(LogFilePath("", 9), "ox-rivur-izodida_9.log");
}

}  // namespace
}  // namespace ox::agent
