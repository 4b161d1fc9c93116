/*
 * Makes a uniquely named directory and deletes its whole tree on destruction.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "support/files.h"

namespace ox::testsupport {

TempDir::TempDir() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string tmpl = (base / "ox-test-XXXXXX").string();
  // mkdtemp replaces the X's inside tmpl itself, so tmpl then holds the real path.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed in " + base.string());
  }
  path_ = std::move(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name,
                           const std::string& content) const {
  const std::string p = *this / name;
  WriteFile(p, content);
  return p;
}

}  // namespace ox::testsupport
