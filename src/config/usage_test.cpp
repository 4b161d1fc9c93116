/*
 * Pins the exact text and JSON of the option listings and the contents of the report of current
 * values. Small builds a registry whose option lengths and characters sit on the layout's edge
 * cases. A test may change some values, then prints through Usage or UsageJSON into the capture,
 * or calls the Text variants, which return the string and print nothing. Since the printing calls
 * run Init again, the tests also cover what that leaves alone, the values, and what it resets, the
 * recorded sources.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "config/registry.h"
#include "support/config_fixtures.h"

namespace ox::config {
namespace {

using testing::Captured;

// A small registry with options around the 30-column boundary, a sensitive
// one, a hidden one and a non-ASCII default.
struct Small {
  Config cfg;
  Captured cap;
  // The flags write into these members through their addresses, so a Small must stay where it was
  // built while its cfg is in use.
  std::string long_name, token, fits, no_fit, unit;
  uint64_t host_id = 0;
  std::chrono::nanoseconds poll{0};
  bool secret = false;

  Small() {
    cfg.name = "prog";
    cfg.version = "1.2";
    cfg.build_version = "b77";
    cfg.synopsis = "Does things.\nSee the manual.";
    // Set before Init so that it becomes the default of config-file.
    cfg.config_file = "/etc/ombrivex/prog.conf,/etc/ombrivex/global.conf";
    cap.Attach(cfg);
    // Declares the built-in options and hides h and build-version. The later Init inside Usage
    // adds nothing more, and the options declared below survive it.
    cfg.Init();
    cfg.hidden.push_back("secret-mode");
    FlagSet& fs = cfg.Flags();
    // With indent, dash and ="x" this takes 37 columns, so the help wraps. In the second table the
    // dash and 30 characters exceed 28, so the value follows after one blank.
    fs.StringVar(&long_name, "a-very-long-option-name-beyond", "x", "Long one");
    fs.StringVar(&token, "api-token", "", "The token <to> use & keep");
    // Exactly 30 columns with indent, dash and ="", the longest form that keeps its help on the
    // line. The next option has 31 and wraps.
    fs.StringVar(&fits, "exactly-thirty-columns-x", "", "Fits");
    fs.StringVar(&no_fit, "exactly-thirty-columns-xy", "", "Does not fit");
    fs.Uint64Var(&host_id, "host-id", 0,
                 "Perform work related to this host ID");
    fs.DurationVar(&poll, "poll-interval", std::chrono::minutes(1),
                   "Poll interval");
    fs.BoolVar(&secret, "secret-mode", false, "Hidden <thing>");
    // The micro sign takes two bytes but one column: the entry is 11 columns wide and gets 19
    // blanks of padding, where counting bytes would give 18.
    fs.StringVar(&unit, "unit", "\xC2\xB5", "A unit");
    cfg.sensitive.insert("api-token");
  }
};

TEST(UsageTest, TextListing) {
  Small s;
  // The first table goes on showing the defaults "" and "0". Only the second reflects the change,
  // with 12 for host-id and the mask for api-token.
  ASSERT_FALSE(s.cfg.Flags().Set("api-token", "tok"));
  ASSERT_FALSE(s.cfg.Flags().Set("host-id", "12"));
  s.cfg.Usage(false);
  // Options come sorted by name, not in order of declaration: api-token precedes the built-in
  // config-file that Init declared earlier.
  const std::string expected =
      "prog is Does things.\n"
      "See the manual.\n"
      "\n"
      "  -a-very-long-option-name-beyond=\"x\"\n"
      "                               Long one\n"
      "  -api-token=\"\"                The token <to> use & keep\n"
      "  -config-file=\"/etc/ombrivex/prog.conf,/etc/ombrivex/global.conf\"\n"
      "                               Read configuration from this array of "
      "files\n"
      "  -exactly-thirty-columns-x=\"\" Fits\n"
      "  -exactly-thirty-columns-xy=\"\"\n"
      "                               Does not fit\n"
      "  -help=\"false\"                Show this usage message\n"
      "  -help-json=\"false\"           Show this usage message as JSON\n"
      "  -host-id=\"0\"                 Perform work related to this host ID\n"
      "  -parameter-store-prefix=\"\"   Parameter store prefixes comma "
      "separated\n"
      "  -poll-interval=\"1m0s\"        Poll interval\n"
      "  -unit=\"\xC2\xB5\"                    A unit\n"
      "  -version=\"false\"             Show version and exit\n"
      "\n"
      "  Flag                         Current value\n"
      "--------------------------------------------\n"
      "  -a-very-long-option-name-beyond \"x\"\n"
      "  -api-token                   \"<sensitive>\"\n"
      "  -config-file                 "
      "\"/etc/ombrivex/prog.conf,/etc/ombrivex/global.conf\"\n"
      "  -exactly-thirty-columns-x    \"\"\n"
      "  -exactly-thirty-columns-xy   \"\"\n"
      "  -help                        \"false\"\n"
      "  -help-json                   \"false\"\n"
      "  -host-id                     \"12\"\n"
      "  -parameter-store-prefix      \"\"\n"
      "  -poll-interval               \"1m0s\"\n"
      "  -unit                        \"\xC2\xB5\"\n"
      "  -version                     \"false\"\n";
  EXPECT_EQ(s.cap.out, expected);
  EXPECT_FALSE(s.cap.exit_code);
}

TEST(UsageTest, HiddenOptionsShownOnRequest) {
  Small s;
  s.cfg.Usage(true);
  for (const char* line : {
           "  -build-version=\"false\"       Show build version and exit\n",
           "  -h=\"false\"                   Show this usage message\n",
           "  -secret-mode=\"false\"         Hidden <thing>\n",
           "  -build-version               \"false\"\n",
           "  -h                           \"false\"\n",
           "  -secret-mode                 \"false\"\n",
       }) {
    EXPECT_NE(s.cap.out.find(line), std::string::npos) << line;
  }
  s.cap.out.clear();
  s.cfg.Usage(false);
  EXPECT_EQ(s.cap.out.find("-build-version"), std::string::npos);
  // The '=' here and the blank below are part of the search text because -h alone would also match
  // -help and -host-id.
  EXPECT_EQ(s.cap.out.find("  -h="), std::string::npos);
  EXPECT_EQ(s.cap.out.find("  -h "), std::string::npos);
  EXPECT_EQ(s.cap.out.find("secret-mode"), std::string::npos);
}

TEST(UsageTest, JsonListingCompact) {
  Small s;
  // The JSON listing carries defaults but no current values, so there is nothing to mask for
  // api-token.
  s.cfg.UsageJSON(false, false);
  const std::string expected =
      R"({"name":"prog","version":"1.2","synopsis":"Does things.\nSee the manual.","buildVersion":"b77","options":[)"
      R"({"name":"a-very-long-option-name-beyond","description":"Long one","default":"x"},)"
      R"({"name":"api-token","description":"The token <to> use & keep","default":""},)"
      R"({"name":"config-file","description":"Read configuration from this array of files","default":"/etc/ombrivex/prog.conf,/etc/ombrivex/global.conf"},)"
      R"({"name":"exactly-thirty-columns-x","description":"Fits","default":""},)"
      R"({"name":"exactly-thirty-columns-xy","description":"Does not fit","default":""},)"
      R"({"name":"help","description":"Show this usage message","default":"false"},)"
      R"({"name":"help-json","description":"Show this usage message as JSON","default":"false"},)"
      R"({"name":"host-id","description":"Perform work related to this host ID","default":"0"},)"
      R"({"name":"parameter-store-prefix","description":"Parameter store prefixes comma separated","default":""},)"
      R"({"name":"poll-interval","description":"Poll interval","default":"1m0s"},)"
      "{\"name\":\"unit\",\"description\":\"A unit\",\"default\":\"\xC2\xB5\"},"
      R"({"name":"version","description":"Show version and exit","default":"false"}]})"
      "\n";
  EXPECT_EQ(s.cap.out, expected);
}

TEST(UsageTest, JsonListingIndentedWithScopes) {
  Config cfg;
  Captured cap;
  cap.Attach(cfg);
  cfg.name = "prog";
  cfg.version = "1.2";
  // Neither synopsis nor build version is set: the first is left out of the JSON, the second stays
  // as an empty string.
  cfg.Init();
  std::string x;
  cfg.Flags().StringVar(&x, "x", "a\"b", "a <b> & c\t\x01\xE2\x80\xA8\xFF");
  cfg.UsageJSON(true, true);
  const std::string expected = R"({
  "name": "prog",
  "version": "1.2",
  "buildVersion": "",
  "options": [
    {
      "name": "build-version",
      "description": "Show build version and exit",
      "default": "false",
      "scope": "hidden"
    },
    {
      "name": "config-file",
      "description": "Read configuration from this array of files",
      "default": "",
      "scope": "public"
    },
    {
      "name": "h",
      "description": "Show this usage message",
      "default": "false",
      "scope": "hidden"
    },
    {
      "name": "help",
      "description": "Show this usage message",
      "default": "false",
      "scope": "public"
    },
    {
      "name": "help-json",
      "description": "Show this usage message as JSON",
      "default": "false",
      "scope": "public"
    },
    {
      "name": "parameter-store-prefix",
      "description": "Parameter store prefixes comma separated",
      "default": "",
      "scope": "public"
    },
    {
      "name": "version",
      "description": "Show version and exit",
      "default": "false",
      "scope": "public"
    },
    {
      "name": "x",
      "description": "a <b> & c\t\u0001\u2028\ufffd",
      "default": "a\"b",
      "scope": "public"
    }
  ]
}
)";
  EXPECT_EQ(cap.out, expected);
}

TEST(UsageTest, JsonListingWithoutOptions) {
  Config cfg;
  cfg.name = "prog";
  cfg.Init();
  // Replaces the list Init made with all seven built-in names, so nothing is left to show. The
  // array then stays [] on one line, even when indented.
  cfg.hidden = {"build-version", "config-file", "h",
                "help",          "help-json",   "parameter-store-prefix",
                "version"};
  EXPECT_EQ(cfg.UsageJSONText(false, false),
            "{\"name\":\"prog\",\"version\":\"\",\"buildVersion\":\"\","
            "\"options\":[]}\n");
  EXPECT_EQ(cfg.UsageJSONText(false, true),
            "{\n  \"name\": \"prog\",\n  \"version\": \"\",\n"
            "  \"buildVersion\": \"\",\n  \"options\": []\n}\n");
}

TEST(UsageTest, ListingsRestartTheRecordOfSources) {
  Small s;
  s.cfg.SetMultipleWithSource("api", {{"host-id", "3"}});
  ASSERT_EQ(s.cfg.CurrentConfig().at("host-id").source, "api");
  s.cfg.Usage(false);
  EXPECT_EQ(s.cfg.CurrentConfig().at("host-id").source, "");
  EXPECT_EQ(s.host_id, 3u);
}

TEST(CurrentConfigTest, EveryOptionInClearWithSource) {
  Small s;
  s.cfg.SetMultipleWithSource("api", {{"api-token", "tok"}, {"host-id", "3"}});
  const CurrentOptions cur = s.cfg.CurrentConfig();
  // Eight options from Small and the seven built-in ones make 15.
  EXPECT_EQ(cur.size(), 15u);  // seven built-in options, hidden included
  const CurrentOption& token = cur.at("api-token");
  // The report holds the real token, where the text listing prints <sensitive>; the mark tells the
  // reader to hide it.
  EXPECT_EQ(token.value, "tok");
  EXPECT_EQ(token.source, "api");
  EXPECT_TRUE(token.sensitive);
  EXPECT_EQ(cur.at("host-id").value, "3");
  EXPECT_FALSE(cur.at("host-id").sensitive);
  EXPECT_EQ(cur.at("secret-mode").value, "false");
  EXPECT_EQ(cur.at("secret-mode").source, "");
  EXPECT_EQ(cur.at("poll-interval").value, "1m0s");
  EXPECT_EQ(cur.at("h").value, "false");
}

}  // namespace
}  // namespace ox::config

namespace ox::config {
namespace {

TEST(CurrentConfigTest, RedactorShapesListingAndReportButNotTheValue) {
  Small s;
  s.cfg.redactors["unit"] = [](std::string_view v) {
    return "<" + std::string(v) + ">";
  };
  // The redactor works only on the displayed text: the bound variable holds user:pw, while the
  // report and the listing show <user:pw>.
  ASSERT_FALSE(s.cfg.Flags().Set("unit", "user:pw"));
  EXPECT_EQ(s.unit, "user:pw");
  EXPECT_EQ(s.cfg.CurrentConfig().at("unit").value, "<user:pw>");
  EXPECT_NE(s.cfg.UsageText(false).find(
                "  -unit                        \"<user:pw>\"\n"),
            std::string::npos);
}

}  // namespace
}  // namespace ox::config
