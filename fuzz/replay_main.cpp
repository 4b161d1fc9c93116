// Runs a fuzz target once over given inputs, without libFuzzer: each
// argument is a file or a folder of files (its seed corpus), read in name
// order and handed to LLVMFuzzerTestOneInput. The ordinary builds link
// every target with this, so a target that no longer compiles breaks the
// build and one that crashes on its corpus fails its test.
//   <target>_replay fuzz/corpus/<target> [more files or folders]
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// The sanitizers' hook for their last words; absent in a plain build.
extern "C" void __sanitizer_set_death_callback(void (*)())
    __attribute__((weak));

namespace {

// The input being replayed, named when the target crashes on it.
const char* g_current = nullptr;

void NameInput() {
  if (g_current == nullptr) return;
  const char prefix[] = "crashed on input: ";
  (void)!::write(STDERR_FILENO, prefix, sizeof prefix - 1);
  (void)!::write(STDERR_FILENO, g_current, std::strlen(g_current));
  (void)!::write(STDERR_FILENO, "\n", 1);
}

void OnCrashSignal(int sig) {
  NameInput();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const fs::path arg(argv[i]);
    if (!fs::is_directory(arg)) {
      inputs.push_back(arg);
      continue;
    }
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(arg)) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    inputs.insert(inputs.end(), files.begin(), files.end());
  }
  // An empty corpus would pass without testing anything.
  if (inputs.empty()) {
    std::fprintf(stderr, "no inputs\n");
    return 2;
  }
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(NameInput);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP}) {
    std::signal(sig, OnCrashSignal);
  }
  for (const auto& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 2;
    }
    const std::string data{std::istreambuf_iterator<char>(in), {}};
    g_current = path.c_str();
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()),
                           data.size());
  }
  std::fprintf(stderr, "replayed %zu inputs\n", inputs.size());
  return 0;
}
