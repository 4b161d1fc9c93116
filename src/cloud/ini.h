// The shared credentials and config files of the cloud's SDKs: an INI
// dialect read the way the reference SDK (botocore, through Python's
// configparser) reads it.
//
//   - "[name]" starts a section: the name runs to the line's last "]"
//     (text after it is ignored) and keeps its case.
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
// (other sections are not profiles); the header is split like a shell
// line, so "[profile "name with blanks"]" names a profile with blanks, and
// when both "[default]" and "[profile default]" are present the later in
// the file is the profile. In the credentials file every section is a
// profile of its own name. The credentials file's values win over the
// config file's, key by key, as botocore merges them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ox::cloud {

// Key (lower-case) -> value.
using IniSection = std::map<std::string, std::string>;
// Section name -> its keys.
using IniSections = std::map<std::string, IniSection>;

// Parses `text`; `origin` (a path) names the text in errors:
// "<origin>: line 3: expected \"key = value\"". When `order` is given, it
// receives the section names in the order they first appear.
Result<IniSections> ParseIni(std::string_view text, std::string_view origin,
                             std::vector<std::string>* order = nullptr);

// Reads and parses a file. A missing file gives an empty result, and so
// does one that cannot be read (permissions, a directory), with a debug
// line naming it, as the reference SDK skips both; a malformed file is an
// error, and so is anything but a regular file (a FIFO, a device) and a
// file larger than 1 MiB.
Result<IniSections> ReadIniFile(const std::string& path,
                                std::vector<std::string>* order = nullptr);

// The profiles of the config file's sections, `order` being the order of
// the sections in the file: "[default]" and "[profile <name>]", the later
// of the two winning for "default".
IniSections ConfigFileProfiles(const IniSections& config_file,
                               const std::vector<std::string>& order);

// Splits a line into words as a POSIX shell (and Python's shlex.split)
// does: blanks separate words; '...' is literal; in "..." a backslash
// escapes only '"' and '\'; outside quotes it escapes any character. An
// unclosed quote or a trailing backslash is an error.
Result<std::vector<std::string>> ShellSplit(std::string_view s);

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
