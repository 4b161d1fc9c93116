#include "cloud/ini.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "core/file.h"
#include "core/strings.h"
#include "log/logger.h"

namespace ox::cloud {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

size_t IndentOf(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && IsBlank(line[n])) ++n;
  return n;
}

}  // namespace

Result<IniSections> ParseIni(std::string_view text, std::string_view origin,
                             std::vector<std::string>* order) {
  IniSections out;
  IniSection* section = nullptr;
  std::string* value = nullptr;  // the value a deeper-indented line continues
  size_t key_indent = 0;
  int blank_lines = 0;  // inside `value`, kept if the value goes on
  int line_no = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++line_no;

    const std::string_view content = StripAsciiWhitespace(line);
    // Blank lines and comments do not end a value, as configparser reads
    // them; blank lines between its lines stay part of it.
    if (content.empty()) {
      ++blank_lines;
      continue;
    }
    if (content.front() == '#' || content.front() == ';') continue;
    const size_t indent = IndentOf(line);
    if (value != nullptr && indent > key_indent) {
      value->append(static_cast<size_t>(blank_lines), '\n');
      *value += '\n';
      *value += content;
      blank_lines = 0;
      continue;
    }
    value = nullptr;
    blank_lines = 0;
    key_indent = indent;

    if (content.front() == '[') {
      // configparser's pattern "\[(?P<header>.+)\]" is greedy: the name
      // runs to the last "]".
      const size_t close = content.rfind(']');
      if (close == std::string_view::npos || close == 0 || close == 1) {
        return Unexpected(
            Errorf("{}: line {}: malformed section header", origin, line_no));
      }
      const std::string name(
          StripAsciiWhitespace(content.substr(1, close - 1)));
      auto [it, added] = out.try_emplace(name);
      if (added && order != nullptr) order->push_back(name);
      section = &it->second;
      continue;
    }
    if (section == nullptr) {
      return Unexpected(Errorf("{}: line {}: setting outside of any section",
                               origin, line_no));
    }
    // The first "=" or ":" ends the key ("role_arn = arn:aws:..." keeps the
    // colons of the value).
    const size_t delim = content.find_first_of("=:");
    if (delim == std::string_view::npos) {
      return Unexpected(
          Errorf("{}: line {}: expected \"key = value\"", origin, line_no));
    }
    const std::string key =
        AsciiStrToLower(StripAsciiWhitespace(content.substr(0, delim)));
    if (key.empty()) {
      return Unexpected(
          Errorf("{}: line {}: setting without a name", origin, line_no));
    }
    std::string& slot = (*section)[key];
    slot = std::string(StripAsciiWhitespace(content.substr(delim + 1)));
    value = &slot;
  }
  return out;
}

Result<IniSections> ReadIniFile(const std::string& path,
                                std::vector<std::string>* order) {
  auto text = ReadWholeFile(path, kMaxConfigFileBytes);
  if (!text) {
    const Error& err = text.error().error;
    // A FIFO, a device or a huge file is no profile file: reading on would
    // wait or fill memory, and skipping it would hide why the chain found
    // nothing.
    if (text.error().step == FileStep::kRefused) return Unexpected(err);
    // A missing file is as good as an empty one, and so is one that cannot
    // be read: the chain goes on to its other sources, as the SDK's does.
    if (err.Kind() != ErrorKind::kNotFound) {
      log::Debugf("Skipping the shared file {}: {}", path, err);
    }
    return IniSections{};
  }
  return ParseIni(*text, path, order);
}

IniSections ConfigFileProfiles(const IniSections& config_file,
                               const std::vector<std::string>& order) {
  IniSections profiles;
  for (const std::string& name : order) {
    const auto it = config_file.find(name);
    if (it == config_file.end()) continue;
    if (name == "default") {
      profiles["default"] = it->second;  // the later of the two wins
      continue;
    }
    // As botocore reads a header: it begins with "profile" and splits like
    // a shell line into exactly two words ("profile a b" is no profile,
    // "profile \"a b\"" is the profile "a b").
    if (!name.starts_with("profile")) continue;
    auto words = ShellSplit(name);
    if (!words || words->size() != 2) continue;
    profiles[(*words)[1]] = it->second;
  }
  return profiles;
}

Result<std::vector<std::string>> ShellSplit(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) words.push_back(std::exchange(word, {}));
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\\') {
      if (++i == s.size()) return Unexpected(Error("no escaped character"));
      word += s[i];
    } else if (c == '\'') {
      const size_t end = s.find('\'', i + 1);
      if (end == std::string_view::npos) {
        return Unexpected(Error("no closing quotation"));
      }
      word.append(s.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i == s.size()) return Unexpected(Error("no closing quotation"));
        if (s[i] == '"') break;
        if (s[i] == '\\' && i + 1 < s.size() &&
            (s[i + 1] == '"' || s[i + 1] == '\\')) {
          ++i;
        }
        word += s[i];
      }
    } else {
      word += c;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::optional<IniSection> SharedProfiles::Merged(
    const std::string& name) const {
  const auto c = config.find(name);
  const auto k = credentials.find(name);
  if (c == config.end() && k == credentials.end()) return std::nullopt;
  IniSection merged;
  if (c != config.end()) merged = c->second;
  if (k != credentials.end()) {
    for (const auto& [key, value] : k->second) merged[key] = value;
  }
  return merged;
}

Result<SharedProfiles> LoadSharedProfiles(const std::string& config_path,
                                          const std::string& credentials_path) {
  SharedProfiles out;
  out.config_path = config_path;
  out.credentials_path = credentials_path;
  std::vector<std::string> order;
  auto config = ReadIniFile(config_path, &order);
  if (!config) return Unexpected(config.error());
  out.config = ConfigFileProfiles(*config, order);
  auto creds = ReadIniFile(credentials_path);
  if (!creds) return Unexpected(creds.error());
  out.credentials = std::move(*creds);
  return out;
}

std::string IniValue(const IniSection& section, std::string_view key) {
  const auto it = section.find(std::string(key));
  return it == section.end() ? std::string() : it->second;
}

}  // namespace ox::cloud
