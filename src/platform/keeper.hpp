#pragma once
// The keeper: a small process that a workspace's child (an engine turn, a
// warm child, a Codex app-server) runs under, so that what the child leaves
// behind stays below it.
//
// The daemon starts the small program `velto-keeper` that sits beside its own
// executable (or, when there is none, its own executable again with
// `kKeeperFlag`, where the keeper runs before anything else of the program);
// either way with the same arguments. The keeper makes itself a child
// subreaper (PR_SET_CHILD_SUBREAPER), starts the real command as its only
// child (leading a process group of its own, as every child does) and from
// then on only reaps: whatever the command's tree leaves behind when its
// parent ends (`nohup … &`, `setsid -f env -i …` from any folder, a program
// that wrote its title over its environment) becomes the keeper's child,
// never the daemon's or init's. So the keeper's descendants are the child's
// own, by their descent, whether or not they kept the mark. The keeper
// carries the child's mark itself, so whatever finds a turn's processes by
// their mark finds the keeper, and with it every descendant of the keeper.
// It leaves once it has no child left.
//
// It speaks to the daemon on two descriptors:
//   3 (status): messages of two 32-bit words: {kKeeperChildPid, pid} once the
//     command is forked, {kKeeperChildStatus, wait status} once it has been
//     reaped; then the descriptor is closed. An end of file without the
//     status means the keeper itself was ended.
//   4 (start): close-on-exec in the command, so it reads as an end of file
//     once the command runs; a 32-bit errno when its exec failed.
// It holds no other descriptor of the daemon's, nor the command's standard
// streams once the command has started.

#include <cstdint>
#include <string>
#include <string_view>

namespace velto::platform {

inline constexpr std::string_view kKeeperFlag = "--velto-child-keeper";
inline constexpr int kKeeperStatusFd = 3;
inline constexpr int kKeeperStartFd = 4;
inline constexpr std::uint32_t kKeeperChildPid = 1;
inline constexpr std::uint32_t kKeeperChildStatus = 2;

// The title the keeper runs under (its argv[0]).
inline constexpr std::string_view kKeeperTitle = "velto-keeper";

// The file name of the keeper's own program.
inline constexpr std::string_view kKeeperProgramName = "velto-keeper";

// The executable a keeper is started from, chosen once at start-up: the
// keeper's own program beside this program's executable, else this program
// itself (`/proc/self/exe`, which holds the keeper too). Never taken from the
// environment, the search path or a setting.
const char* keeper_program();

// The keeper's own program in the folder of the executable `program`: its
// path when it is an executable regular file there, else empty.
std::string keeper_beside(const std::string& program);

}  // namespace velto::platform
