"""A shell tool as the engines run one, for the fakes: a command that leaves a
process behind, the way an agent starts a dev server or a watcher.

Shared by the engine fakes (the `tool` key of a `grandchild` action)."""

import os
import subprocess

# The kinds of process a tool command leaves behind. In each, the process that
# stays writes its own pid to the file named by $1 and then sleeps.
SCRIPTS = {
    # `(cmd &); sleep 60`: the job's subshell exits at once, so the job is
    # left to init, still in the tool shell's process group.
    "background": '( sh -c \'echo $$ > "$1.tmp"; mv "$1.tmp" "$1"; exec sleep "$2"\' sh "$1" "$2" & ); exec sleep "$2"',
    # `setsid -f cmd`: a double fork into a session of its own, left to init.
    "double_fork": 'setsid -f sh -c \'echo $$ > "$1.tmp"; mv "$1.tmp" "$1"; exec sleep "$2"\' sh "$1" "$2"; exec sleep "$2"',
    # `setsid -f sh -c '(env -i cmd &); exec sleep 60'`: in a session of its
    # own, a job that clears its environment (so it carries no mark) and is
    # left to init; only its session and group tie it to the tool.
    "env_cleared": 'setsid -f sh -c \'( sh -c "echo \\$\\$ > \\"\\$1.tmp\\"; mv \\"\\$1.tmp\\" \\"\\$1\\"; exec env -i sleep \\$2" sh "$1" "$2" & ); exec sleep "$2"\' sh "$1" "$2"; exec sleep "$2"',
    # Leftovers that hide the mark, their tool shell gone at once (the parent
    # link lost too): `nohup env -i cmd &` (a server started with a cleared
    # environment), `setsid -f env -i cmd` (the same in a session of its own),
    # and a program that writes its title over its environment, as servers
    # with a process title do (`perl -e '$0="devserver"; …'`).
    "nohup_env_cleared": 'nohup env -i sh -c \'echo $$ > "$1.tmp"; mv "$1.tmp" "$1"; exec sleep "$2"\' sh "$1" "$2" >/dev/null 2>&1 &',
    "setsid_env_cleared": 'setsid -f env -i sh -c \'echo $$ > "$1.tmp"; mv "$1.tmp" "$1"; exec sleep "$2"\' sh "$1" "$2"',
    # The same from the root folder: nothing of it names its workspace.
    "root_setsid_env_cleared": 'cd / && setsid -f env -i sh -c \'echo $$ > "$1.tmp"; mv "$1.tmp" "$1"; exec sleep "$2"\' sh "$1" "$2"',
    # `count` processes as `setsid -f env -i cmd`, one after the other, each
    # adding its pid as a line to $1 (for benchmarks).
    "many_setsid_env_cleared": 'i=0; while [ $i -lt "$3" ]; do setsid -f env -i sh -c \'echo $$ >> "$1"; exec sleep "$2"\' sh "$1" "$2" >/dev/null 2>&1; i=$((i+1)); done',
    "retitled": '( exec perl -e \'$0 = "devserver"; open(my $f, ">", "$ARGV[0].tmp") or die; print $f "$$\\n"; close $f; rename("$ARGV[0].tmp", $ARGV[0]); sleep $ARGV[1];\' "$1" "$2" & )',
}


def start_tool(spec, env=None):
    """Runs the tool shell in a process group of its own, as the engines' shell
    tools do; the process it leaves behind writes its pid to spec["pid_file"]."""
    script = SCRIPTS[spec["tool"]]
    subprocess.Popen(["sh", "-c", script, "sh", spec["pid_file"], str(spec.get("seconds", 300)), str(spec.get("count", 1))],
                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                     close_fds=True, process_group=0, env=env)
