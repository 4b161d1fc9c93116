// Helpers for the cloud client's tests: the test data beside them, an
// environment with no AWS_* settings of the developer's, a scripted
// transport, static credentials, and botocore (Debian's python3-botocore)
// as the reference peer.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "cloud/credentials.h"
#include "core/error.h"
#include "support/cloud_keys.h"
#include "support/fake_transport.h"
#include "support/files.h"
#include "support/real_peer.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace ox::cloud::testing {

// This folder, as the build names it (__FILE__ may be relative to the build
// directory, which tests do not run in).
inline const std::filesystem::path kSourceDir = OX_CLOUD_SOURCE_DIR;

// The file's bytes; a failure when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& p) {
  EXPECT_EQ(::access(p.c_str(), R_OK), 0) << p;
  return testsupport::ReadFile(p);
}

using testsupport::FakeTransport;

// ---- botocore ---------------------------------------------------------

inline constexpr const char* kPython = "/usr/bin/python3";

inline bool BotocoreAvailable() {
  static const bool kOk =
      ::access(kPython, X_OK) == 0 &&
      std::system(
          "/usr/bin/python3 -c 'import botocore.auth' >/dev/null 2>&1") == 0;
  return kOk;
}

#define OX_REQUIRE_BOTOCORE()                     \
  if (!::ox::cloud::testing::BotocoreAvailable()) \
  OX_MISSING_PEER("botocore is missing (apt-get install python3-botocore)")

// Runs testdata/botocore_peer.py on `jobs`; its answers, one per job.
// Ordered JSON: botocore serialises members in the order it is given them.
using OJson = nlohmann::ordered_json;
inline nlohmann::json RunBotocore(const OJson& jobs) {
  const testsupport::TempDir dir;
  const std::string in = dir / "in.json";
  const std::string out = dir / "out.json";
  const std::string err = dir / "err.txt";
  std::ofstream(in, std::ios::binary) << jobs.dump();
  const std::string cmd =
      std::string(kPython) + " " +
      (kSourceDir / "testdata" / "botocore_peer.py").string() + " <" + in +
      " >" + out + " 2>" + err;
  int rc = std::system(cmd.c_str());
  std::string text = ReadFile(out);
  EXPECT_EQ(rc, 0) << ReadFile(err);
  nlohmann::json result =
      nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  EXPECT_TRUE(result.is_array()) << text;
  return result;
}

}  // namespace ox::cloud::testing
