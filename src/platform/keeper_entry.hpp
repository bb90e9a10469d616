#pragma once
// The keeper's own code (see keeper.hpp), shared by the small `velto-keeper`
// program and by every program that links the platform layer, which can run
// it as a fallback when started with `kKeeperFlag`. System calls only: it
// runs before (or instead of) the rest of a program's initialisation, and the
// small program links nothing else.

namespace velto::platform {

// Whether the program's arguments ask for the keeper: [title, flag, program,
// arg0, args...].
bool is_keeper_call(int argc, char** argv);

// Runs the keeper for those arguments; never returns.
[[noreturn]] void run_keeper(char** argv, char** envp);

}  // namespace velto::platform
