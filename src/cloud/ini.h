// The shared credentials and config files of the cloud's SDKs: an INI
// dialect read the way the reference SDK (botocore, through Python's
// configparser) reads it.
//
//   - "[name]" starts a section; text after the closing "]" is ignored.
//     Section names keep their case.
//   - "key = value" or "key: value"; keys are lower-cased, keys and values
//     trimmed. A later key replaces an earlier one; a section named twice
//     gathers the keys of both.
//   - Lines whose first non-blank character is "#" or ";" are comments.
//     Comments are whole lines only: "region = x # y" keeps "x # y".
//   - A line indented deeper than the key line above it continues that
//     value (joined with "\n"); this is how nested settings such as
//     "s3 =\n  max_concurrent_requests = 4" are written, and it keeps their
//     inner keys out of the section.
//   - Anything else (a key before the first section, a line without "=" or
//     ":") is an error that names the file and line but never the line's
//     text, which may hold a secret.
//
// In the config file, profiles are "[default]" and "[profile <name>]"
// (other sections are not profiles); in the credentials file every section
// is a profile of its own name. The credentials file's values win over the
// config file's, key by key, as botocore merges them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ox::cloud {

// Key (lower-case) -> value.
using IniSection = std::map<std::string, std::string>;
// Section name -> its keys.
using IniSections = std::map<std::string, IniSection>;

// Parses `text`; `origin` (a path) names the text in errors:
// "<origin>: line 3: expected \"key = value\"".
Result<IniSections> ParseIni(std::string_view text, std::string_view origin);

// Reads and parses a file. A missing file gives an empty result;
// unreadable and malformed files are errors.
Result<IniSections> ReadIniFile(const std::string& path);

// The profiles of the config file's sections: "[default]" and
// "[profile <name>]" ("[profile default]" wins over "[default]").
IniSections ConfigFileProfiles(const IniSections& config_file);

// Both shared files, as the credential chain and the region lookup see
// them.
struct SharedProfiles {
  std::string config_path;
  std::string credentials_path;
  IniSections config;       // profiles of the config file
  IniSections credentials;  // profiles (sections) of the credentials file

  // The profile merged from both files (the credentials file's values win);
  // absent when neither file has it.
  std::optional<IniSection> Merged(const std::string& name) const;
};

// Reads both files (either may be missing).
Result<SharedProfiles> LoadSharedProfiles(const std::string& config_path,
                                          const std::string& credentials_path);

// The value of `key` in `section`; "" when absent.
std::string IniValue(const IniSection& section, std::string_view key);

}  // namespace ox::cloud
