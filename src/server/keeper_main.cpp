// velto-keeper: the keeper (platform/keeper.hpp) as a program of its own, so
// that starting one costs an exec of a small static program rather than of
// the whole daemon. It links nothing but this and the keeper's code.

#include "platform/keeper_entry.hpp"

#include <unistd.h>

int main(int argc, char** argv, char** envp) {
  if (velto::platform::is_keeper_call(argc, argv)) velto::platform::run_keeper(argv, envp);
  static constexpr char kUsage[] = "velto-keeper: started by velto_daemon only\n";
  (void)!::write(2, kUsage, sizeof kUsage - 1);
  return 2;
}
