// faultpost: started by the crash hook of a crashed daemon ("pid=<id> context=<address>"); writes
// the crash report beside itself in dump/, uploads it and starts the daemon again. Exits 0.
#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fp_run.h"

int main(int argc, char** argv) {
  // The crashed daemon's session may end under us; under systemd a stop of the unit ends us too.
  signal(SIGHUP, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  const char* invocation = getenv("INVOCATION_ID");
  if (!invocation || !*invocation) signal(SIGTERM, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  vor::faultpost::RunOptions options;
  options.self_dir = vor::faultpost::own_folder();
  vor::faultpost::run_faultpost(args, options);
  return 0;
}
