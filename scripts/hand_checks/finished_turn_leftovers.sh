#!/bin/sh
# Every trial of finished_turn_leftovers.py, one after the other: three engines,
# three ways (removal of the workspace, removal of a worktree, SIGKILL then a
# start), TRIALS trials each (default 3), then a graceful stop once per engine.
here=$(dirname "$0")
trials=${TRIALS:-3}
t=1
while [ "$t" -le "$trials" ]; do
  for way in remove_workspace remove_worktree sigkill; do
    for engine in claude gemini opencode; do
      timeout 600 python3 "$here/finished_turn_leftovers.py" $engine $way $t
    done
  done
  t=$((t + 1))
done
for engine in claude gemini opencode; do timeout 600 python3 "$here/finished_turn_leftovers.py" $engine sigterm 1; done
