// ox-rivur-izodida: the Ombrivex DocumentDB control agent.
#include "agent/startup.h"
#include "config/registry.h"
#include "runtime/fatal.h"

int main(int argc, char** argv) {
  ox::runtime::InstallCrashGuard();
  ox::config::Config::SetProcessArgs(argc, argv);
  ox::runtime::CatchPanic([] { ox::agent::Run(); });
  return 0;
}
