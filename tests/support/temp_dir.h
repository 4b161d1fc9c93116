// A fresh directory under the system's temporary folder for one test,
// removed with everything in it when the object goes.
//
//   TempDir dir;
//   WriteFile(dir / "empty.conf", "{}");
//   const std::string p = dir.Write("agent.conf", "{\"host-id\": 7}");
//
// Thread safety: the object never changes after construction; writing into
// the directory from several threads is the caller's business.
#pragma once

#include <string>

namespace ox::testsupport {

class TempDir {
 public:
  // Throws std::runtime_error when no directory can be made.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // The path of `name` in the directory.
  std::string operator/(const std::string& name) const {
    return path_ + "/" + name;
  }
  // Writes `content` to `name` in the directory; returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace ox::testsupport
