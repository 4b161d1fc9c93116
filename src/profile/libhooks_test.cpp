// The C libraries' allocations in heap profiles. A program of its own:
// OpenSSL takes new memory functions only before its first allocation, and
// the sandbox's HTTP library initialises OpenSSL as it is loaded.
#include "profile/libhooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "profile/profiler.h"
#include "support/pprof.h"

namespace ox::profile {
namespace {

using ::testing::HasSubstr;

std::string Pprof(const std::string& profile, std::vector<std::string> args) {
  auto r = testsupport::Pprof(profile, std::move(args));
  EXPECT_EQ(r.exit_code, 0) << r.out;
  return r.out;
}

// The lines of `pprof -top` after its header.
std::vector<std::string> TopLines(const std::string& top) {
  std::vector<std::string> lines;
  std::istringstream in(top);
  std::string line;
  bool body = false;
  while (std::getline(in, line)) {
    if (body) lines.push_back(line);
    if (line.find("flat%") != std::string::npos) body = true;
  }
  return lines;
}

// OpenSSL and pugixml allocate through the sampler once their hooks are in,
// installed before any static constructor (the sandbox's among them) can
// have made OpenSSL allocate.
bool g_hooks_installed = false;
[[gnu::constructor(101)]] void InstallHooksFirst() {
  g_hooks_installed = InstallLibraryAllocators();
}

[[gnu::noinline]] void AllocateThroughOpenSsl(size_t total, size_t each,
                                              std::vector<void*>& kept) {
  for (size_t done = 0; done < total; done += each)
    kept.push_back(OPENSSL_malloc(each));
}

[[gnu::noinline]] void ParseWithPugixml(pugi::xml_document& doc) {
  std::string xml = "<r>";
  for (int i = 0; i < 20000; ++i)
    xml += "<member>some text of a member</member>";
  xml += "</r>";
  ASSERT_TRUE(doc.load_string(xml.c_str()));
}

TEST(HeapProfile, CoversTheCLibrariesAllocations) {
  ASSERT_TRUE(g_hooks_installed);
  const int old = SetMemProfileRate(4096);
  std::vector<void*> kept;
  constexpr size_t kTotal = 4 << 20;
  AllocateThroughOpenSsl(kTotal, 512, kept);
  pugi::xml_document doc;
  ParseWithPugixml(doc);
  std::string buf;
  ASSERT_TRUE(WriteNamedProfile("heap", buf).Ok());
  SetMemProfileRate(old);
  for (void* p : kept) OPENSSL_free(p);

  const std::string top =
      Pprof(buf, {"-top", "-cum", "-sample_index=inuse_space", "-unit=byte",
                  "-focus=AllocateThroughOpenSsl"});
  bool found = false;
  for (const std::string& line : TopLines(top)) {
    if (line.find("AllocateThroughOpenSsl") == std::string::npos) continue;
    std::istringstream in(line);
    std::string flat, flat_pct, sum_pct, cum;
    in >> flat >> flat_pct >> sum_pct >> cum;
    EXPECT_NEAR(std::stod(cum), double(kTotal), 0.15 * kTotal) << top;
    found = true;
  }
  EXPECT_TRUE(found) << top;
  EXPECT_THAT(Pprof(buf, {"-traces", "-sample_index=inuse_space",
                          "-focus=ParseWithPugixml"}),
              HasSubstr("pugi::"));
}

}  // namespace
}  // namespace ox::profile
