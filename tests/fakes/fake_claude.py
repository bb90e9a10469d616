"""A scripted stand-in for the `claude` command line, for tests.

It is driven by a JSON table named by FAKE_CLAUDE_SCRIPT; see README.md beside
this file for the table format. It never touches the network.
"""

import os
import sys
import time

# The standard modules' own C parts: `json` and `signal` import `re` and
# `enum`, most of what a start of this fake would cost.
import _signal as signal
import fake_json as json


def load_table():
    path = os.environ.get("FAKE_CLAUDE_SCRIPT")
    if not path:
        return {}
    with open(path, "r", encoding="utf-8") as f:
        return json.load(f)


TABLE = load_table()
OUT = sys.stdout.buffer
STDOUT_OPEN = True
ARGS = sys.argv[1:]


def arg_after(flag):
    if flag in ARGS:
        i = ARGS.index(flag)
        if i + 1 < len(ARGS):
            return ARGS[i + 1]
    return None


def session_of_argv():
    return arg_after("--session-id") or arg_after("--resume") or ""


def record(entry):
    path = TABLE.get("record")
    if not path:
        return
    entry["pid"] = os.getpid()
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry, separators=(",", ":"), ensure_ascii=False) + "\n")


def substitute(value, ctx):
    """Replaces "$session", "$model", "$prompt" and "$i" (whole texts or inside texts)."""
    if isinstance(value, str):
        for k, v in ctx.items():
            if value == k:
                return v
        for k, v in ctx.items():
            if isinstance(v, str) and k in value:
                value = value.replace(k, v)
        return value
    if isinstance(value, list):
        return [substitute(v, ctx) for v in value]
    if isinstance(value, dict):
        return {k: substitute(v, ctx) for k, v in value.items()}
    return value


def write_bytes(data):
    global STDOUT_OPEN
    if not STDOUT_OPEN:
        return
    try:
        OUT.write(data)
        OUT.flush()
    except BrokenPipeError:
        STDOUT_OPEN = False


def send(obj):
    write_bytes((json.dumps(obj, separators=(",", ":"), ensure_ascii=False) + "\n").encode("utf-8"))


def start_grandchild(spec):
    """A sleeping grandchild; its pid goes to spec["pid_file"]."""
    import subprocess  # imported where used: most starts never need it
    if spec.get("tool"):
        # A shell tool that leaves a process behind (fake_tool.py).
        sys.dont_write_bytecode = True  # nothing is written beside the fakes
        from fake_tool import start_tool
        env = dict(os.environ, **{k: str(v) for k, v in spec.get("env", {}).items()})
        start_tool(spec, env)
        return
    kwargs = {}
    if spec.get("own_session"):
        kwargs["start_new_session"] = True
    out = None if spec.get("keep_stdout") else subprocess.DEVNULL
    p = subprocess.Popen(["sleep", str(spec.get("seconds", 300))],
                         stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL,
                         close_fds=True, **kwargs)
    if spec.get("pid_file"):
        with open(spec["pid_file"] + ".tmp", "w") as f:
            f.write(str(p.pid))
        os.rename(spec["pid_file"] + ".tmp", spec["pid_file"])


def replay_capture(path, ctx):
    """Writes the lines a real `claude` printed, its session id replaced by this run's."""
    with open(path, "r", encoding="utf-8") as f:
        lines = f.read().splitlines()
    captured = next((json.loads(l).get("session_id") for l in lines if '"session_id"' in l), None)
    for line in lines:
        if captured and ctx["$session"]:
            line = line.replace(captured, ctx["$session"])
        write_bytes((line + "\n").encode("utf-8"))


# ---- permissions, as `claude` 2.1.346 decides them for one tool call

FILE_TOOLS = ("Write", "Edit", "MultiEdit", "NotebookEdit")
PATH_COMMANDS = ("touch", "rm", "mkdir", "rmdir", "unlink")
# Commands refused only for a path outside the working folders.
OUTSIDE_COMMANDS = ("cp", "mv", "tee")


def shell_parts(command):
    """The parts of a command that `|`, `||`, `&&`, `;` and `&` join outside
    quotes, each stripped; empty parts left out."""
    parts, part, quote, i = [], "", None, 0
    while i < len(command):
        c = command[i]
        if quote:
            part += c
            if c == quote:
                quote = None
            elif c == "\\" and quote == '"' and i + 1 < len(command):
                part += command[i + 1]
                i += 1
        elif c in "'\"":
            quote = c
            part += c
        elif c == "\\" and i + 1 < len(command):
            part += c + command[i + 1]
            i += 1
        elif c == "&" and (part.endswith(">") or command[i + 1:i + 2] == ">"):
            part += c  # a redirection (`2>&1`, `&>`), not a separator
        elif c in "|;&":
            parts.append(part)
            part = ""
            if command[i:i + 2] in ("||", "&&"):
                i += 1
        else:
            part += c
        i += 1
    parts.append(part)
    return [p.strip() for p in parts if p.strip()]


def part_words(part):
    import shlex  # imported where used: most starts never need it
    try:
        return shlex.split(part)
    except ValueError:
        return []


def args_after(flag):
    return [ARGS[i + 1] for i in range(len(ARGS) - 1) if ARGS[i] == flag]


def working_dirs():
    return [os.path.realpath(os.getcwd())] + [os.path.realpath(d) for d in args_after("--add-dir")]


def tool_path(path):
    """A path as `claude` reads a tool's path: "~" is the user's home, a
    relative path is taken from the working folder; "." and ".." folded."""
    return os.path.normpath(os.path.join(os.getcwd(), os.path.expanduser(path)))


def is_inside(path, dirs):
    real = os.path.realpath(path)
    return any(real == d or real.startswith(d.rstrip("/") + "/") for d in dirs)


def permission_mode():
    if "--dangerously-skip-permissions" in ARGS:
        return "bypassPermissions"
    return arg_after("--permission-mode") or "default"


def bash_rule_allows(rule, command):
    import re  # imported where used: most starts never need it
    if not (rule.startswith("Bash(") and rule.endswith(")")):
        return False
    body = rule[5:-1].replace("\\(", "(").replace("\\)", ")").replace("\\\\", "\\")
    if body.endswith(":*"):
        prefix = body[:-2]
        return command == prefix or command.startswith(prefix + " ")
    # Like today's `claude`, a "*" elsewhere in the rule matches any run of
    # characters, spaces included (`Bash(rm q*.txt)` allows `rm q1 q2.txt`).
    if "*" in body:
        return re.fullmatch(".*".join(re.escape(p) for p in body.split("*")), command, re.S) is not None
    return body == command


def rule_pattern(rule):
    """The pattern of an `Edit(...)` rule: the rule's own escapes (a
    backslash before "(", ")" or another backslash) taken away."""
    body = rule[5:-1]
    out, i = "", 0
    while i < len(body):
        if body[i] == "\\" and i + 1 < len(body) and body[i + 1] in "()\\":
            out += body[i + 1]
            i += 2
        else:
            out += body[i]
            i += 1
    return out


def pattern_regex(pattern):
    """A rule's path pattern as today's `claude` reads it: "*" is any run of
    characters but "/", "**" any run, "?" one character but "/" (also after a
    backslash, which then stands for itself), "[...]" a class, and a
    backslash takes the next character literally."""
    import re  # imported where used: most starts never need it
    out, i = "", 0
    while i < len(pattern):
        c = pattern[i]
        if c == "\\" and i + 1 < len(pattern) and pattern[i + 1] != "?":
            out += re.escape(pattern[i + 1])
            i += 2
            continue
        if c == "*":
            if pattern.startswith("**", i):
                out += ".*"
                i += 2
                continue
            out += "[^/]*"
        elif c == "?":
            out += "[^/]"
        elif c == "[" and "]" in pattern[i + 2:]:
            close = pattern.index("]", i + 2)
            out += "[" + pattern[i + 1:close].replace("\\", "\\\\") + "]"
            i = close + 1
            continue
        else:
            out += re.escape(c)
        i += 1
    return re.compile(out + r"\Z", re.S)


def path_and_folders(path):
    """The path and each folder above it (not "/")."""
    out = [path]
    while True:
        parent = os.path.dirname(path)
        if parent in ("/", path) or not parent:
            return out
        out.append(parent)
        path = parent


def edit_rule_allows(rules, path, kinds=("Edit",)):
    """Whether an `Edit(//<pattern>)` rule (or one of the other `kinds`)
    matches the absolute path. As in today's `claude`, a rule that matches a
    folder matches everything below it as well."""
    for rule in rules:
        for kind in kinds:
            if rule.startswith(kind + "(//") and rule.endswith(")"):
                regex = pattern_regex(rule_pattern(rule)[1:])
                if any(regex.match(p) for p in path_and_folders(path)):
                    return True
    return False


def judge_tool_call(tool, tool_input):
    """None when the call runs, else the refusal text: a file tool runs when
    an `Edit(//<path>)` rule grants its path (a `Write(...)` rule grants
    nothing) or, in acceptEdits, inside the working folders; a shell command
    that makes, changes or removes a path runs only inside the working
    folders (the folder and each `--add-dir`), in acceptEdits or by a `Bash`
    rule that matches it."""
    mode = permission_mode()
    if mode == "bypassPermissions":
        return None
    rules = args_after("--allowedTools")
    dirs = working_dirs()
    cwd = os.getcwd()
    if tool == "Read":
        # A read outside the working folders is asked, unless an `Edit` or
        # `Read` rule grants the path (a folder's rule grants what is below).
        path = tool_input.get("file_path") or ""
        written = tool_path(path)
        real = os.path.realpath(written)
        if is_inside(written, dirs) and is_inside(real, dirs):
            return None
        if edit_rule_allows(rules, written, ("Edit", "Read")) and (
                real == written or edit_rule_allows(rules, real, ("Edit", "Read"))):
            return None
        return ("Claude requested permissions to read from " + path + ", but you haven't granted it yet.", True)
    if tool in FILE_TOOLS:
        path = tool_input.get("file_path") or tool_input.get("notebook_path") or ""
        # A relative path is taken from the working folder, "~" is the home;
        # the rules are matched against the path with "." and ".." folded and,
        # when a link leads elsewhere, against the real path too.
        written = tool_path(path)
        real = os.path.realpath(written)
        if mode != "plan":
            if edit_rule_allows(rules, written) and (real == written or edit_rule_allows(rules, real)):
                return None
            if mode == "acceptEdits" and is_inside(written, dirs):
                return None
        message = "Claude requested permissions to write to " + path + ", but you haven't granted it yet."
        if real != written and not is_inside(real, dirs):
            message += (" " + path + " resolves through a symlink to " + real +
                        ", which is outside the allowed working directories")
        return (message, not is_inside(written, dirs))
    if tool == "Bash":
        command = tool_input.get("command", "")
        parts = shell_parts(command)
        # As today's `claude` words them: a change of folder out of the
        # working folders, a `find` that deletes, a command of several parts
        # of which some write outside (each named), all refused outright.
        for part in parts:
            pw = part_words(part)
            if pw and os.path.basename(pw[0]) in PATH_COMMANDS and any(
                    c in w for w in pw[1:] if not w.startswith("-") for c in "*?["):
                # Quoted or not, a pattern in a path it writes: never asked.
                message = "Glob patterns are not allowed in write operations. Please specify an exact file path."
                return (message, False, ("other", message))
            if len(pw) > 1 and pw[0] == "cd" and not is_inside(tool_path(pw[1]), dirs):
                return ("cd in '" + tool_path(pw[1]) + "' was blocked. For security, Claude Code may only change "
                        "directories to the allowed working directories for this session: '" + cwd + "'.", True)
            if pw and os.path.basename(pw[0]) == "find" and "-delete" in pw:
                return ("find with '-delete' executes commands or modifies files \u2014 cannot be auto-allowed "
                        "by a Bash(find:*) prefix rule", True)
        if len(parts) > 1:
            asked = []
            for part in parts:
                pw = part_words(part)
                if pw and os.path.basename(pw[0]) in PATH_COMMANDS + OUTSIDE_COMMANDS and any(
                        not is_inside(tool_path(w), dirs) for w in pw[1:] if not w.startswith("-")):
                    asked.append(part)
            if not asked:
                return None
            return ("This Bash command contains multiple operations. The following " +
                    ("part requires" if len(asked) == 1 else "parts require") + " approval: " + ", ".join(asked),
                    True)
        words = part_words(command)
        if words and os.path.basename(words[0]) in OUTSIDE_COMMANDS:
            for w in words[1:]:
                if not w.startswith("-") and not is_inside(tool_path(w), dirs):
                    return (os.path.basename(words[0]) + " in '" + tool_path(w) + "' needs approval. The path is "
                            "outside the working directories for this session ('" + cwd + "'). Allowing runs the "
                            "command as written.", True)
            return None
        if not words or os.path.basename(words[0]) not in PATH_COMMANDS:
            return None
        targets = [tool_path(w) for w in words[1:] if not w.startswith("-")]
        path = targets[-1] if targets else cwd
        program = os.path.basename(words[0])
        command_allowed = any(bash_rule_allows(r, command) for r in rules)
        # A path outside the working folders is allowed only by an
        # `Edit(//<path>)` rule of that path or of a folder above it (then,
        # as inside, the command's rule or acceptEdits runs it); the
        # command's rule alone lets nothing.
        for target in targets:
            real = os.path.realpath(target)
            if is_inside(target, dirs):
                continue
            if edit_rule_allows(rules, target) and (real == target or edit_rule_allows(rules, real)) and (
                    mode == "acceptEdits" or command_allowed):
                continue
            return (program + " in '" + target + "' needs approval. The path is outside the working directories "
                    "for this session ('" + cwd + "'). Allowing runs the command as written.", True)
        if mode == "acceptEdits" or command_allowed:
            return None
        return (program + " in '" + path + "' needs approval. The path is inside the working directories for "
                "this session ('" + cwd + "'), and Claude Code asks before a shell command creates, changes or "
                "removes files there.", False)
    return None


def symlink_refusal(tool, tool_input):
    """What today's `claude` refuses whatever allows it (a hook's "allow"
    included), unless an `Edit` rule names both the path and its real path:
    a file tool's path, or a path a shell command names, that passes a link
    to a place outside the working folders."""
    dirs = working_dirs()
    rules = args_after("--allowedTools")
    if tool in FILE_TOOLS:
        paths = [tool_input.get("file_path") or tool_input.get("notebook_path") or ""]
    elif tool == "Bash":
        words = part_words(tool_input.get("command", ""))
        if not words or os.path.basename(words[0]) not in PATH_COMMANDS:
            return None
        paths = [w for w in words[1:] if not w.startswith("-")]
    else:
        return None
    for path in paths:
        written = tool_path(path)
        real = os.path.realpath(written)
        if real == written or is_inside(real, dirs):
            continue
        if edit_rule_allows(rules, written) and edit_rule_allows(rules, real):
            continue
        reason = written + " resolves through a symlink to " + real + ", which is outside the allowed working directories"
        if tool == "Bash":
            return (reason, True, ("safetyCheck", reason))
        return ("Claude requested permissions to write to " + path + ", but you haven't granted it yet. " + reason + ".",
                True, ("safetyCheck", reason))
    return None


def pre_tool_hooks_allow(tool, tool_input, sid, use_id):
    """Whether a PreToolUse hook of the `--settings` JSON allows the call, and
    the input it runs with: like the real one, each hook whose matcher names
    the tool runs through the shell with the event on its stdin; an "allow"
    decision runs the call without the permission checks (its
    "updatedInput", when given, in place of the model's), anything else
    leaves them to decide. As the real one, a file tool's path reaches the
    hook absolute, "~" expanded and "." and ".." folded."""
    import subprocess  # imported where used: most starts never need it
    tool_input = dict(tool_input)
    if tool in FILE_TOOLS or tool == "Read":
        for key in ("file_path", "notebook_path"):
            if isinstance(tool_input.get(key), str) and tool_input[key]:
                tool_input[key] = tool_path(tool_input[key])
    for text in args_after("--settings"):
        try:
            settings = json.loads(text)
        except ValueError:
            continue
        for entry in (settings.get("hooks") or {}).get("PreToolUse") or []:
            matcher = entry.get("matcher") or ""
            if matcher not in ("", "*") and tool not in matcher.split("|"):
                continue
            for hook in entry.get("hooks") or []:
                if hook.get("type") != "command":
                    continue
                event = {"session_id": sid, "cwd": os.getcwd(), "permission_mode": permission_mode(),
                         "hook_event_name": "PreToolUse", "tool_name": tool, "tool_input": tool_input,
                         "tool_use_id": use_id}
                done = subprocess.run(["/bin/sh", "-c", hook.get("command", "")], input=json.dumps(event),
                                      capture_output=True, text=True, cwd=os.getcwd())
                try:
                    answer = json.loads(done.stdout) if done.stdout.strip() else {}
                except ValueError:
                    answer = {}
                specific = answer.get("hookSpecificOutput") or {} if isinstance(answer, dict) else {}
                if done.returncode == 0 and specific.get("permissionDecision") == "allow":
                    updated = specific.get("updatedInput")
                    return (True, updated if isinstance(updated, dict) else tool_input)
    return (False, tool_input)


def run_tool(tool, tool_input):
    """Carries out an allowed call; its result text."""
    import subprocess  # imported where used: most starts never need it
    if tool == "Read":
        with open(tool_path(tool_input.get("file_path", "")), "r", encoding="utf-8") as f:
            return "".join("%d\t%s\n" % (n, line) for n, line in enumerate(f.read().split("\n"), 1))
    if tool == "Bash":
        done = subprocess.run(["/bin/sh", "-c", tool_input.get("command", "")], cwd=os.getcwd(),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True)
        out = (done.stdout + done.stderr).strip()
        return out or "(Bash completed with no output)"
    path = tool_path(tool_input.get("file_path") or tool_input.get("notebook_path") or "")
    if tool == "NotebookEdit":
        with open(path, "w", encoding="utf-8") as f:
            f.write(json.dumps({"cells": [{"cell_type": "code", "source": tool_input.get("new_source", "")}]}))
        return "Updated cell with " + tool_input.get("new_source", "")
    if tool == "Write":
        # Like the real one, the folders the path needs are made.
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(tool_input.get("content", ""))
        return "File created successfully at: " + path
    with open(path, "r", encoding="utf-8") as f:
        text = f.read()
    with open(path, "w", encoding="utf-8") as f:
        f.write(text.replace(tool_input.get("old_string", ""), tool_input.get("new_string", ""), 1))
    return "The file " + path + " has been updated successfully."


def tool_call(spec, ctx):
    """One tool call of the model, refused or run as today's `claude` does,
    in the shapes it prints (see tests/fixtures/claude/refusal-*.jsonl)."""
    sid = ctx["$session"]
    tool = spec["tool"]
    tool_input = substitute(spec.get("input", {}), ctx)
    # A resumed session's call is a new call with an id of its own.
    use_id = spec.get("id", "toolu_fake")
    if "--resume" in ARGS:
        use_id += "_" + str(os.getpid())
    send({"type": "stream_event", "session_id": sid, "parent_tool_use_id": None,
          "event": {"type": "content_block_start", "index": 1,
                    "content_block": {"type": "tool_use", "id": use_id, "name": tool, "input": {}}}})
    send({"type": "assistant", "session_id": sid, "parent_tool_use_id": None,
          "message": {"role": "assistant", "content": [{"type": "tool_use", "id": use_id, "name": tool,
                                                         "input": tool_input}]}})
    send({"type": "stream_event", "session_id": sid, "parent_tool_use_id": None,
          "event": {"type": "content_block_stop", "index": 1}})
    allowed, run_input = pre_tool_hooks_allow(tool, tool_input, sid, use_id)
    refusal = symlink_refusal(tool, run_input) or (None if allowed else judge_tool_call(tool, tool_input))
    entry = {"event": "tool_call", "tool": tool, "input": tool_input, "ran": refusal is None}
    if run_input != tool_input and allowed:
        entry["ran_as"] = run_input
    record(entry)
    if refusal is None:
        text = run_tool(tool, run_input)
        send({"type": "user", "session_id": sid, "parent_tool_use_id": None,
              "message": {"role": "user", "content": [{"tool_use_id": use_id, "type": "tool_result",
                                                       "content": text}]}})
        return
    message, outside = refusal[0], refusal[1]
    denied = {"type": "system", "subtype": "permission_denied", "tool_name": tool, "tool_use_id": use_id}
    if len(refusal) > 2:
        # Refused whatever allows it (see refusal-*-through-link-2.1.346.stdout.jsonl).
        denied["decision_reason_type"], denied["decision_reason"] = refusal[2]
    elif outside and (tool in FILE_TOOLS or tool == "Read"):
        denied["decision_reason_type"] = "workingDir"
        denied["decision_reason"] = "Path is outside allowed working directories"
    denied["message"] = message
    denied["session_id"] = sid
    send(denied)
    send({"type": "user", "session_id": sid, "parent_tool_use_id": None,
          "message": {"role": "user", "content": [{"type": "tool_result", "content": message, "is_error": True,
                                                   "tool_use_id": use_id}]},
          "tool_use_result": "Error: " + message})


def run_actions(actions, ctx):
    global STDOUT_OPEN
    for action in actions or []:
        if "copy" in action:
            # Copies a file ("$session" and the rest replaced in both paths).
            spec = substitute(action["copy"], ctx)
            try:
                with open(spec["from"], "rb") as src, open(spec["to"], "wb") as dst:
                    dst.write(src.read())
            except OSError:
                pass
        if action.get("close_stdin"):
            os.close(0)
        if "touch" in action:
            with open(action["touch"], "w") as f:
                f.write("1")
        if "hold" in action:
            while not os.path.exists(action["hold"]):
                time.sleep(0.001 if action.get("fast") else 0.01)
        if action.get("hang"):
            while True:
                time.sleep(60)
        if "sleep_ms" in action:
            time.sleep(action["sleep_ms"] / 1000.0)
        if "flood" in action:
            sys.dont_write_bytecode = True  # nothing is written beside the fakes
            from fake_flood import flood
            flood(action["flood"], lambda data: write_bytes(data) or STDOUT_OPEN)
        if "send" in action:
            send(substitute(action["send"], ctx))
        if "raw" in action:
            data = action["raw"].encode("utf-8")
            if not action.get("no_newline"):
                data += b"\n"
            write_bytes(data)
        if "raw_hex" in action:
            write_bytes(bytes.fromhex(action["raw_hex"]))
        if "stderr" in action:
            sys.stderr.write(action["stderr"] + "\n")
            sys.stderr.flush()
        if "big_text_delta" in action:
            # One valid stream line holding a text delta of that many "x".
            n = int(action["big_text_delta"])
            line = '{"type":"text_delta","delta":"' + "x" * n + '"}\n'
            write_bytes(line.encode("ascii"))
        if "repeat" in action:
            template = json.dumps(action["template"], separators=(",", ":"), ensure_ascii=False)
            lines = [template.replace("$i", str(i)) for i in range(action["repeat"])]
            write_bytes(("\n".join(lines) + "\n").encode("utf-8"))
        if "cat_file" in action:
            with open(action["cat_file"], "rb") as f:
                while True:
                    chunk = f.read(1 << 16)
                    if not chunk:
                        break
                    write_bytes(chunk)
        if "replay" in action:
            replay_capture(action["replay"], ctx)
        if "barrier" in action:
            # Meets the other runs at a barrier: this run's mark goes into the
            # folder, then it waits until `count` runs' marks are there (at
            # most `limit_ms`) and records whether they all met.
            spec = action["barrier"]
            os.makedirs(spec["dir"], exist_ok=True)
            with open(os.path.join(spec["dir"], str(os.getpid())), "w") as f:
                f.write("1")
            give_up = time.monotonic() + spec.get("limit_ms", 30000) / 1000.0
            met = False
            while not met and time.monotonic() < give_up:
                met = len(os.listdir(spec["dir"])) >= spec["count"]
                if not met:
                    time.sleep(0.01)
            record({"event": "barrier", "met": met})
        if "tool_call" in action:
            tool_call(action["tool_call"], ctx)
        if "grandchild" in action:
            start_grandchild(action["grandchild"])
        if action.get("close_stdout"):
            OUT.flush()
            os.close(1)
            STDOUT_OPEN = False
        if "exec" in action:
            OUT.flush()
            os.execvp(action["exec"][0], action["exec"])
        if "crash" in action:
            os._exit(int(action["crash"]))
        if "kill_self" in action:
            OUT.flush()
            os.kill(os.getpid(), getattr(signal, action["kill_self"]))
            time.sleep(5)
        if "transcript" in action and ctx.get("$transcript"):
            # A step of the turn the real one writes down as it goes: an
            # assistant line with that text.
            append_transcript(ctx["$transcript"], ctx,
                              transcript_line(ctx, "assistant", ctx["$user_uuid"],
                                              {"role": "assistant", "content": [{"type": "text",
                                                                                 "text": action["transcript"]}]}))
        if "exit" in action:
            OUT.flush()
            sys.stdout.flush()
            os._exit(int(action["exit"]))


def default_turn():
    return [
        {"send": {"type": "system", "subtype": "init", "session_id": "$session", "tools": []}},
        {"send": {"type": "assistant", "session_id": "$session",
                  "message": {"role": "assistant", "content": [{"type": "text", "text": "ok"}]}}},
        {"send": {"type": "result", "subtype": "success", "session_id": "$session", "result": "ok"}},
    ]


def rule_applies(rule):
    """A rule's file conditions: `if_exists` and `unless_exists` name files."""
    if "if_exists" in rule and not os.path.exists(rule["if_exists"]):
        return False
    if "unless_exists" in rule and os.path.exists(rule["unless_exists"]):
        return False
    return True


def choose_actions(prompt):
    for rule in TABLE.get("argv_rules", []):
        if rule.get("has") in ARGS and rule_applies(rule):
            return rule.get("actions", [])
    for rule in TABLE.get("responses", []):
        if rule.get("contains", "") in prompt and rule_applies(rule):
            return rule.get("actions", [])
    if "on_message" in TABLE:
        return TABLE["on_message"]
    return default_turn()


def prompt_of(line):
    """The text blocks of a stream-json user message, joined."""
    try:
        msg = json.loads(line)
        parts = [b.get("text", "") for b in msg["message"]["content"] if b.get("type") == "text"]
        return "\n".join(parts)
    except (ValueError, KeyError, TypeError, AttributeError):
        return line


# ---------------------------------------------------------------- transcripts

def claude_dir():
    return os.environ.get("CLAUDE_CONFIG_DIR") or os.path.join(os.environ.get("HOME") or ".", ".claude")


def project_folder(folder):
    """Like the real one, the transcripts of a working folder (its real path,
    as the system gives it) go to projects/<the path, every character but a
    letter or digit made "-">."""
    import re  # imported where used: most starts never need it
    return os.path.join(claude_dir(), "projects", re.sub(r"[^A-Za-z0-9]", "-", folder))


def find_transcript(session):
    """A resumed session's transcript: the working folder's project first,
    then any project's (the real one resumes a session begun elsewhere and
    goes on writing in the file it found)."""
    here = os.path.join(project_folder(os.getcwd()), session + ".jsonl")
    if os.path.exists(here):
        return here
    projects = os.path.join(claude_dir(), "projects")
    for name in sorted(os.listdir(projects)) if os.path.isdir(projects) else []:
        path = os.path.join(projects, name, session + ".jsonl")
        if os.path.exists(path):
            return path
    return None


def latest_transcript():
    """What `--continue` takes: the newest transcript of the working folder's project."""
    folder = project_folder(os.getcwd())
    names = [n for n in os.listdir(folder) if n.endswith(".jsonl")] if os.path.isdir(folder) else []
    if not names:
        return None
    return max((os.path.join(folder, n) for n in names), key=os.path.getmtime)


def transcript_prompts(path):
    prompts = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            try:
                rec = json.loads(line)
            except ValueError:
                continue
            if rec.get("type") == "user":
                content = rec.get("message", {}).get("content")
                prompts.append(content if isinstance(content, str) else "")
    return prompts


def open_transcript(ctx):
    """With "transcripts" in the table: the transcript this run writes, found as
    the real one finds it; the prompts of the earlier turns are recorded."""
    if "--continue" in ARGS:
        path = latest_transcript()
        if path is None:
            sys.stderr.write("No conversation found to continue\n")
            sys.exit(1)
        ctx["$session"] = os.path.basename(path)[:-len(".jsonl")]
    elif arg_after("--resume"):
        path = find_transcript(ctx["$session"])
        if path is None:
            sys.stderr.write("No conversation found with session ID: %s\n" % ctx["$session"])
            sys.exit(1)
    else:
        if not ctx["$session"]:
            import fake_random  # imported where used: most starts never need it
            ctx["$session"] = fake_random.uuid4()
        path = os.path.join(project_folder(os.getcwd()), ctx["$session"] + ".jsonl")
    earlier = transcript_prompts(path) if os.path.exists(path) else []
    record({"event": "history", "session": ctx["$session"], "prompts": earlier, "transcript": path})
    return path


def transcript_line(ctx, kind, parent, message):
    """One line of the session's transcript. Like the real one, every line
    names the working folder the run started in, also after that folder moved."""
    import datetime  # imported where used: most starts never need it
    import fake_random
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"
    return {"parentUuid": parent, "isSidechain": False, "userType": "external", "entrypoint": "sdk-cli",
            "cwd": ctx["$cwd"], "sessionId": ctx["$session"], "version": "2.1.346", "type": kind,
            "message": message, "uuid": fake_random.uuid4(), "timestamp": now}


HELD_LINES = []


def flush_transcript(*_signal):
    """With "transcripts": "on_exit", the lines are held until the run leaves
    (its end, or SIGTERM), as the real one holds them: a run killed outright
    leaves none of them."""
    held = list(HELD_LINES)
    HELD_LINES.clear()
    for path, line in held:
        write_transcript_line(path, line)
    if _signal:
        os._exit(143)


def append_transcript(path, ctx, line):
    if TABLE.get("transcripts") == "on_exit":
        HELD_LINES.append((path, line))
        return
    write_transcript_line(path, line)


def write_transcript_line(path, line):
    """Appends a line to the transcript at `path`, the file found or begun when
    the run started. Like the real one, when that file is gone (its folder
    moved away during the turn) the line starts a new file there, under the
    project of the folder the run started in."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(line, separators=(",", ":"), ensure_ascii=False) + "\n")


def begin_transcript(path, ctx):
    """This turn's prompt, written as the turn starts."""
    user = transcript_line(ctx, "user", None, {"role": "user", "content": ctx["$prompt"]})
    ctx["$user_uuid"] = user["uuid"]
    append_transcript(path, ctx, user)


def write_transcript(path, ctx, answer):
    reply = transcript_line(ctx, "assistant", ctx["$user_uuid"],
                            {"role": "assistant", "model": ctx["$model"] or "claude-sonnet-4-5",
                             "content": [{"type": "text", "text": answer}]})
    append_transcript(path, ctx, reply)


def main():
    if "--version" in ARGS:
        print(TABLE.get("version", "2.0.0 (Claude Code)"))
        sys.exit(0)
    env = {k: os.environ.get(k) for k in TABLE.get("env_keys", [])}
    record({"event": "start", "argv": ARGS, "cwd": os.getcwd(), "env": env})
    if TABLE.get("pid_file"):
        with open(TABLE["pid_file"] + ".tmp", "w") as f:
            f.write(str(os.getpid()))
        os.rename(TABLE["pid_file"] + ".tmp", TABLE["pid_file"])
    ctx = {"$session": session_of_argv(), "$model": arg_after("--model") or "", "$prompt": "", "$cwd": os.getcwd()}
    run_actions(TABLE.get("on_start"), ctx)
    for rule in TABLE.get("start_rules", []):
        if rule.get("has") in ARGS and rule_applies(rule):
            run_actions(rule.get("actions", []), ctx)
            break
    if arg_after("--input-format") == "stream-json":
        line = sys.stdin.readline()
        record({"event": "stdin", "line": line.rstrip("\n")})
        rest = sys.stdin.read()
        if rest:
            record({"event": "stdin_rest", "data": rest})
        prompt = prompt_of(line)
    else:
        prompt = arg_after("-p") or ""
    ctx["$prompt"] = prompt
    transcript = open_transcript(ctx) if TABLE.get("transcripts") else None
    if transcript:
        ctx["$transcript"] = transcript
        begin_transcript(transcript, ctx)
    run_actions(choose_actions(prompt), ctx)
    if transcript:
        write_transcript(transcript, ctx, "ok")
    flush_transcript()
    OUT.flush()
    sys.exit(int(TABLE.get("exit_code", 0)))


def run():
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    if TABLE.get("transcripts") == "on_exit":
        signal.signal(signal.SIGTERM, flush_transcript)
    main()
