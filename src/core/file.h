// Reading a whole file.
//
//   Result<std::string> text = ReadFileText("/etc/ombrivex/global.conf");
//   if (!text && text.error().kind() != ErrorKind::kNotFound) ...
#pragma once

#include <expected>
#include <string>

#include "core/error.h"

namespace ox {

// The whole content of a file. A missing file (or a missing directory on
// the way) is an error of kind kNotFound; texts read "open <path>: ..." or,
// for a file that opens but cannot be read (a directory), "read <path>: ...".
Result<std::string> ReadFileText(const std::string& path);

// The step of ReadWholeFile that failed.
enum class FileStep { kOpen, kRead };
struct FileReadError {
  FileStep step;
  Error error;  // as ReadFileText's
};

// As ReadFileText, for callers that treat a file they cannot open unlike
// one that opens but cannot be read.
std::expected<std::string, FileReadError> ReadWholeFile(
    const std::string& path);

}  // namespace ox
