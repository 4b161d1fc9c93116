// The man page and the example configuration describe the options the
// program really has: names, help texts and defaults as --help-json (public
// options) and --help-secret (all of them) print them.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ox::testsupport {
namespace {

const std::string kAgent = OX_AGENT_PATH;
const std::string kSource = OX_SOURCE_DIR;

struct Option {
  std::string description;
  std::string def;
};
using Options = std::map<std::string, Option>;

ProcessResult Listing(const std::string& flag) {
  static TempDir dir;
  WriteFile(dir / "empty.conf", "{}");
  return RunProgram(kAgent, {flag},
                    {{"OX_CONFIG_FILE", dir / "empty.conf"},
                     {"OX_API_TOKEN", std::nullopt},
                     {"OX_HOST_ID", std::nullopt}});
}

Options PublicOptions() {
  auto r = Listing("--help-json");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  Options out;
  auto doc = nlohmann::json::parse(r.out);
  for (auto& o : doc["options"]) {
    out[o["name"]] = {o["description"], o["default"]};
  }
  return out;
}

// Every option of the --help-secret listing: `  -name="default"  text`,
// the text on the next line when the first is full.
Options AllOptions() {
  auto r = Listing("--help-secret");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  Options out;
  std::istringstream in(r.out);
  std::string line;
  const std::regex entry(
      R"re(^  -([a-z][a-z0-9-]*)="((?:[^"\\]|\\.)*)"(?: +(.*))?$)re");
  std::string pending;
  while (std::getline(in, line)) {
    if (line.starts_with("  Flag")) break;  // the current values follow
    std::smatch m;
    if (std::regex_match(line, m, entry)) {
      out[m[1]] = {m[3], m[2]};
      pending = m[3].matched ? "" : m[1].str();
    } else if (!pending.empty() && line.starts_with("   ")) {
      out[pending].description = line.substr(line.find_first_not_of(' '));
      pending.clear();
    }
  }
  return out;
}

// The man page's option entries: `.It Fl -name ...`, then the help text
// (on one or more lines) up to the `.Pq default: ...` line.
Options ManPageList(const std::string& page, const std::string& subsection) {
  auto b = page.find(".Ss " + subsection + "\n");
  EXPECT_NE(b, std::string::npos) << subsection;
  if (b == std::string::npos) return {};
  auto e = page.find("\n.El\n", b);
  std::istringstream in(page.substr(b, e - b));
  Options out;
  std::string line, current;
  bool in_text = false;
  const std::regex item(R"(^\.It Fl -([a-z][a-z0-9-]*)( .*)?$)");
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, item)) {
      current = m[1];
      out[current];
      in_text = true;
    } else if (in_text && line.starts_with(".Pq default: ")) {
      std::string d = line.substr(13);
      out[current].def = d == "empty"           ? ""
                         : d.starts_with("Ql ") ? d.substr(3)
                                                : "?" + d;
      in_text = false;
    } else if (in_text) {
      auto& text = out[current].description;
      text += (text.empty() ? "" : " ") + line;
    }
  }
  return out;
}

std::string Entry(const std::string& name, const Option& o) {
  return fmt::format(".It Fl -{} Ns = Ns Ar value\n{}\n.Pq default: {}\n", name,
                     o.description, o.def.empty() ? "empty" : "Ql " + o.def);
}

TEST(ManPage, DocumentsEveryOptionAsTheProgramListsIt) {
  const Options pub = PublicOptions(), all = AllOptions();
  ASSERT_FALSE(pub.empty());
  ASSERT_GT(all.size(), pub.size());
  Options hidden;
  for (auto& [name, o] : all) {
    if (!pub.contains(name)) hidden[name] = o;
  }
  // Both listings agree with each other on the public options.
  for (auto& [name, o] : pub) {
    ASSERT_TRUE(all.contains(name)) << name;
    EXPECT_EQ(all.at(name).description, o.description) << name;
    EXPECT_EQ(all.at(name).def, o.def) << name;
  }

  const std::string page = ReadFile(kSource + "/packaging/ox-rivur-izodida.8");
  for (auto [title, want] :
       {std::pair{"Options", pub}, {"Hidden options", hidden}}) {
    Options got = ManPageList(page, title);
    std::string missing;
    for (auto& [name, o] : want) {
      if (!got.contains(name)) {
        missing += Entry(name, o);
        continue;
      }
      EXPECT_EQ(got[name].description, o.description) << title << ": " << name;
      EXPECT_EQ(got[name].def, o.def) << title << ": " << name;
    }
    EXPECT_EQ(missing, "") << "add to the man page's " << title << ":\n"
                           << missing;
    for (auto& [name, o] : got) {
      EXPECT_TRUE(want.contains(name))
          << "the man page's " << title << " list --" << name
          << ", which the program does not";
    }
  }
}

// Options that have no place in a shared configuration file: listings, the
// file list itself, the per-process host id, the token (kept in the
// root-only environment file), and the PID directory nothing reads.
const std::set<std::string> kNotInFile = {
    "help",    "help-json",     "help-secret", "h",
    "version", "build-version", "license",     "config-file",
    "host-id", "api-token",     "pid-dir"};

// The text the agent makes of a JSON member's value.
std::string ValueText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump();  // booleans and the small integers used here
}

// The current values --help-secret lists with the given configuration
// file, the file's own name left out.
std::string CurrentValues(const std::string& file) {
  auto r = RunProgram(kAgent, {"--config-file=" + file, "--help-secret"},
                      {{"OX_API_TOKEN", std::nullopt}});
  EXPECT_EQ(r.exit_code, 0) << file << ": " << r.err;
  EXPECT_EQ(r.err, "") << file;
  auto current = r.out.substr(r.out.find("  Flag"));
  return std::regex_replace(current, std::regex("-config-file +\"[^\"]*\""),
                            "-config-file");
}

TEST(ExampleConfig, ShowsEveryFileOptionAtItsDefault) {
  const std::string path = kSource + "/packaging/ox-rivur-izodida.conf.example";
  auto doc = nlohmann::json::parse(ReadFile(path));
  const Options all = AllOptions();
  nlohmann::json live = nlohmann::json::object();
  std::set<std::string> shown;
  for (auto& [key, value] : doc.items()) {
    if (key.starts_with("//")) continue;  // a comment
    ASSERT_TRUE(key.starts_with("#")) << key << " is set in the example";
    const std::string name = key.substr(1);
    ASSERT_TRUE(all.contains(name)) << name << " is no option of the program";
    EXPECT_FALSE(kNotInFile.contains(name)) << name;
    EXPECT_EQ(ValueText(value), all.at(name).def) << name;
    live[name] = value;
    shown.insert(name);
  }
  for (auto& [name, o] : all) {
    if (!kNotInFile.contains(name)) {
      EXPECT_TRUE(shown.contains(name)) << "the example lacks #" << name;
    }
  }

  // Read by the agent as it is, and with every "#" removed: both load, and
  // the second changes no value (the shown values are the defaults).
  TempDir dir;
  WriteFile(dir / "live.conf", live.dump(2));
  EXPECT_EQ(CurrentValues(path), CurrentValues(dir / "live.conf"));
}

// The package installs the example as /etc/ombrivex/ox-rivur-izodida.conf:
// as it stands, every option commented out, it must change no value and
// draw no warning. (That it sets nothing, so that the monitoring service's
// configuration still applies to every option, follows from every member
// being a comment, which the test above checks.)
TEST(ExampleConfig, AsInstalledChangesNothing) {
  TempDir dir;
  WriteFile(dir / "empty.conf", "{}");
  EXPECT_EQ(CurrentValues(kSource + "/packaging/ox-rivur-izodida.conf.example"),
            CurrentValues(dir / "empty.conf"));
}

// Where start-up failures go, as README and man page tell an operator: the
// same command for each system in both, and the names in the commands are
// the ones the service files use (the unit's comment, the rc.d script's
// syslog tag, the Deployment's name).
TEST(OperatorDocs, NameTheSameCommandsToReadStartUpFailures) {
  const std::string readme = ReadFile(kSource + "/README.md");
  // The man page escapes its dashes.
  const std::string page = std::regex_replace(
      ReadFile(kSource + "/packaging/ox-rivur-izodida.8"), std::regex(R"(\\-)"),
      "-");
  const std::string rc =
      ReadFile(kSource + "/packaging/freebsd/files/ox_rivur_izodida.in");
  const std::string deployment =
      ReadFile(kSource + "/packaging/kubernetes/deployment.yaml");
  const std::string unit =
      ReadFile(kSource + "/packaging/systemd/ox-rivur-izodida@.service.in");
  struct Case {
    std::string command, source_text, source;
  };
  const std::vector<Case> cases = {
      {"journalctl -u ox-rivur-izodida@12 -n 20",
       "journalctl -u ox-rivur-izodida@12 -n 20", unit},
      {"grep ox-rivur-izodida_12 /var/log/messages",
       "-T ox-rivur-izodida_${id}", rc},
      {"kubectl logs deployment/ox-rivur-izodida-12 --previous",
       "name: ox-rivur-izodida-12", deployment},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(readme, ::testing::HasSubstr(c.command));
    EXPECT_THAT(page, ::testing::HasSubstr(c.command));
    EXPECT_THAT(c.source, ::testing::HasSubstr(c.source_text)) << c.command;
  }
}

}  // namespace
}  // namespace ox::testsupport
