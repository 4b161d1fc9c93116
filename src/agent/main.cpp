// ox-rivur-izodida: the Ombrivex DocumentDB control agent.
#include "agent/startup.h"
#include "config/registry.h"
#include "profile/libhooks.h"
#include "runtime/fatal.h"

int main(int argc, char** argv) {
  // Before anything allocates through OpenSSL or pugixml, so that heap
  // profiles can sample their memory too.
  ox::profile::InstallLibraryAllocators();
  ox::runtime::InstallCrashGuard();
  ox::config::Config::SetProcessArgs(argc, argv);
  ox::runtime::CatchPanic([] { ox::agent::Run(); });
  return 0;
}
