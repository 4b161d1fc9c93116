#include "cloud/ini.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

#include "core/sys.h"

namespace ox::cloud {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (IsBlank(s.front()) || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

size_t IndentOf(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && IsBlank(line[n])) ++n;
  return n;
}

}  // namespace

Result<IniSections> ParseIni(std::string_view text, std::string_view origin) {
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

    const std::string_view content = Trim(line);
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
      const size_t close = content.find(']');
      if (close == std::string_view::npos || close == 1) {
        return Unexpected(
            Errorf("{}: line {}: malformed section header", origin, line_no));
      }
      section = &out[std::string(Trim(content.substr(1, close - 1)))];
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
    const std::string key = Lower(Trim(content.substr(0, delim)));
    if (key.empty()) {
      return Unexpected(
          Errorf("{}: line {}: setting without a name", origin, line_no));
    }
    std::string& slot = (*section)[key];
    slot = std::string(Trim(content.substr(delim + 1)));
    value = &slot;
  }
  return out;
}

Result<IniSections> ReadIniFile(const std::string& path) {
  Result<std::string> text = ReadFileText(path);
  if (!text) {
    // A missing file is as good as an empty one.
    if (text.error().kind() == ErrorKind::kNotFound) return IniSections{};
    return Unexpected(text.error());
  }
  return ParseIni(*text, path);
}

IniSections ConfigFileProfiles(const IniSections& config_file) {
  IniSections profiles;
  for (const auto& [name, keys] : config_file) {
    if (name == "default") {
      profiles.try_emplace("default", keys);  // "[profile default]" wins
      continue;
    }
    if (name.size() <= 7 || name.compare(0, 7, "profile") != 0 ||
        !IsBlank(name[7])) {
      continue;  // not a profile ("[preview]", "[sso-session x]", ...)
    }
    const std::string_view rest = Trim(std::string_view(name).substr(7));
    // botocore splits the header like a shell: "profile a b" is no profile.
    if (rest.empty() || std::any_of(rest.begin(), rest.end(), IsBlank)) {
      continue;
    }
    profiles[std::string(rest)] = keys;
  }
  return profiles;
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
  auto config = ReadIniFile(config_path);
  if (!config) return Unexpected(config.error());
  out.config = ConfigFileProfiles(*config);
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
