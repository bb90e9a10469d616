"""A scripted stand-in for the `opencode` command line, for tests.

It is driven by a JSON table named by FAKE_OPENCODE_SCRIPT; see README.md beside
this file for the table format. It never touches the network.
"""

import os
import sys
import time

# The standard modules' own C parts: `json` and `signal` import `re` and
# `enum`, most of what a start of this fake would cost.
import _signal as signal
import fake_json as json
import fake_random as random


def load_table():
    path = os.environ.get("FAKE_OPENCODE_SCRIPT")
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


def record(entry):
    path = TABLE.get("record")
    if not path:
        return
    entry["pid"] = os.getpid()
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry, separators=(",", ":"), ensure_ascii=False) + "\n")


def substitute(value, ctx):
    """Replaces "$session", "$model" and "$prompt" (whole texts or inside texts)."""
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


def step_event(ctx, kind, reason=None):
    now = int(time.time() * 1000)
    fields = {"snapshot": "4b825dc6"}
    if reason is not None:
        fields.update(reason=reason, tokens={"total": 105, "input": 100, "output": 5, "reasoning": 0,
                                             "cache": {"write": 0, "read": 0}}, cost=0)
    return {"type": kind, "timestamp": now, "sessionID": ctx["$session"],
            "part": part(ctx, kind.replace("_", "-"), **fields)}


def tool_event(ctx, spec):
    """A shell tool as today's command line reports it: one `tool_use` line,
    written only once the tool has finished (nothing while it runs)."""
    start = int(time.time() * 1000)
    if "ms" in spec:
        time.sleep(spec["ms"] / 1000.0)
    if "hold" in spec:
        while not os.path.exists(spec["hold"]):
            time.sleep(0.01)
    now = int(time.time() * 1000)
    command = spec.get("command", "echo done")
    output = spec.get("output", "done\n")
    state = {"status": "completed", "input": {"command": command, "description": "run it"}, "output": output,
             "metadata": {"output": output, "exit": 0, "truncated": False}, "title": command,
             "time": {"start": start, "end": now}}
    p = {"type": "tool", "tool": spec.get("tool", "bash"), "callID": spec.get("call_id", "call_1"), "state": state,
         "id": "prt_" + str(random.randrange(10 ** 12)), "sessionID": ctx["$session"], "messageID": "msg_1"}
    return {"type": "tool_use", "timestamp": now, "sessionID": ctx["$session"], "part": p}


def tool_later_in_step(actions, i):
    """Whether a tool follows action i before its step ends or the next begins."""
    for a in actions[i + 1:]:
        if "tool" in a:
            return True
        if "step_finish" in a or a.get("step_start"):
            return False
    return False


def real_step_order(actions):
    """Like today's command line, a step's `text` line comes after the tools
    the step runs: the text is printed once the model's reply has ended, a
    tool once it has finished, and a quick tool has finished by then. A text
    with "before_tools" stays where it stands (a tool slower than the reply)."""
    out, held = [], []
    for i, action in enumerate(actions or []):
        if "text" in action and not action.get("before_tools") and tool_later_in_step(actions, i):
            held.append(action)
            continue
        out.append(action)
        if "tool" in action and not tool_later_in_step(actions, i):
            out += held
            held = []
    return out + held


def send_text(ctx, action):
    now = int(time.time() * 1000)
    send({"type": "text", "timestamp": now, "sessionID": ctx["$session"],
          "part": part(ctx, "text", text=substitute(action["text"], ctx), time={"start": now, "end": now})})


def run_actions(actions, ctx):
    global STDOUT_OPEN
    for action in real_step_order(actions):
        if action.get("step_start"):
            send(step_event(ctx, "step_start"))
        # One action's text comes after its tool, as in a step.
        if "text" in action and ("tool" not in action or action.get("before_tools")):
            send_text(ctx, action)
        if "tool" in action:
            send(tool_event(ctx, action["tool"]))
            if "text" in action and not action.get("before_tools"):
                send_text(ctx, action)
        if "step_finish" in action:
            send(step_event(ctx, "step_finish", action["step_finish"]))
        if "touch" in action:
            with open(substitute(action["touch"], ctx), "w") as f:
                f.write("1")
        if "hold" in action:
            held = substitute(action["hold"], ctx)
            while not os.path.exists(held):
                time.sleep(0.01)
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
            data = substitute(action["raw"], ctx).encode("utf-8")
            if not action.get("no_newline"):
                data += b"\n"
            write_bytes(data)
        if "raw_hex" in action:
            write_bytes(bytes.fromhex(action["raw_hex"]))
        if "stderr" in action:
            sys.stderr.write(substitute(action["stderr"], ctx) + "\n")
            sys.stderr.flush()
        if "grandchild" in action:
            start_grandchild(action["grandchild"])
        if action.get("close_stdout"):
            OUT.flush()
            os.close(1)
            STDOUT_OPEN = False
        if "crash" in action:
            os._exit(int(action["crash"]))
        if "kill_self" in action:
            OUT.flush()
            os.kill(os.getpid(), getattr(signal, action["kill_self"]))
            time.sleep(5)
        if "exit" in action:
            OUT.flush()
            sys.stdout.flush()
            os._exit(int(action["exit"]))


def new_session_id():
    alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"  # letters and digits
    return "ses_" + "".join(random.choice(alphabet) for _ in range(26))


def part(ctx, kind, **fields):
    p = {"id": "prt_" + str(random.randrange(10 ** 12)), "messageID": "msg_1", "sessionID": ctx["$session"],
         "type": kind}
    p.update(fields)
    return p


def default_turn(ctx, text):
    """What today's `opencode run --format json` prints for one answer: no deltas."""
    now = int(time.time() * 1000)
    return [
        {"send": {"type": "step_start", "timestamp": now, "sessionID": ctx["$session"],
                  "part": part(ctx, "step-start", snapshot="4b825dc6")}},
        {"send": {"type": "text", "timestamp": now, "sessionID": ctx["$session"],
                  "part": part(ctx, "text", text=text, time={"start": now, "end": now})}},
        {"send": {"type": "step_finish", "timestamp": now, "sessionID": ctx["$session"],
                  "part": part(ctx, "step-finish", reason="stop", snapshot="4b825dc6",
                               tokens={"total": 105, "input": 100, "output": 5, "reasoning": 0,
                                       "cache": {"write": 0, "read": 0}}, cost=0)}},
    ]


def choose_actions(prompt, ctx):
    for rule in TABLE.get("responses", []):
        if rule.get("contains", "") in prompt:
            # {"default_turn": true} among them stands for the default answer.
            out = []
            for action in rule.get("actions", []):
                out += default_turn(ctx, TABLE.get("answer", "hi from stub")) if action.get("default_turn") else [action]
            return out
    if "on_message" in TABLE:
        return TABLE["on_message"]
    return default_turn(ctx, TABLE.get("answer", "hi from stub"))


# The options of `opencode run` that take a value; the other words after
# "run" are the message.
RUN_VALUE_OPTIONS = {"--format", "--model", "-m", "--agent", "--variant", "--session", "-s", "--title", "--dir",
                     "--port", "--attach", "--command", "-f", "--file", "-p", "--password", "-u", "--username",
                     "--log-level"}


def run_message_words():
    words = []
    args = ARGS[ARGS.index("run") + 1:] if "run" in ARGS else []
    i = 0
    while i < len(args):
        if args[i] in RUN_VALUE_OPTIONS:
            i += 2
            continue
        if not args[i].startswith("-"):
            # Like today's command line, a message argument holding a blank
            # reaches the model in quotes, the quotes inside escaped.
            words.append('"' + args[i].replace('"', '\\"') + '"' if " " in args[i] else args[i])
        i += 1
    return words


# ---------------------------------------------------------------- the session store

def store_path():
    base = os.environ.get("XDG_DATA_HOME") or os.path.join(os.environ.get("HOME") or ".", ".local", "share")
    return os.path.join(base, "opencode", "opencode.db")


def open_store():
    """With "store" in the table, sessions are kept as today's command line keeps
    them: rows of an SQLite database in the data folder, each with the folder
    it ran in ("directory")."""
    import sqlite3
    os.makedirs(os.path.dirname(store_path()), exist_ok=True)
    db = sqlite3.connect(store_path(), timeout=30)
    db.execute("CREATE TABLE IF NOT EXISTS session (id text PRIMARY KEY, project_id text NOT NULL, "
               "directory text NOT NULL, title text NOT NULL, time_created integer NOT NULL, "
               "time_updated integer NOT NULL)")
    db.execute("CREATE TABLE IF NOT EXISTS message (session_id text NOT NULL, role text NOT NULL, text text NOT NULL)")
    return db


def stored_sessions():
    if not TABLE.get("store") or not os.path.exists(store_path()):
        return []
    db = open_store()
    rows = db.execute("SELECT id, title, directory, time_created, time_updated FROM session").fetchall()
    db.close()
    return [{"id": r[0], "title": r[1], "directory": r[2], "created_ms": r[3], "updated_ms": r[4], "updated": ""}
            for r in rows]


def working_folder():
    """Like the real one, the folder PWD names when it is the working folder."""
    pwd = os.environ.get("PWD")
    try:
        if pwd and os.path.isabs(pwd) and os.path.samefile(pwd, "."):
            return pwd
    except OSError:
        pass
    return os.getcwd()


def store_begin(ctx):
    """The session a run goes on with, from the store: `--session` names one,
    `--continue` takes the project's newest; one recorded in a folder that is
    gone fails as the real one fails there. The prompts of the earlier turns
    are recorded."""
    db = open_store()
    folder = working_folder()
    now = int(time.time() * 1000)
    row = None
    if arg_after("--session"):
        row = db.execute("SELECT id, directory FROM session WHERE id = ?", (ctx["$session"],)).fetchone()
    elif "--continue" in ARGS or "-c" in ARGS:
        here = project_of(folder)
        rows = db.execute("SELECT id, directory FROM session ORDER BY time_updated DESC").fetchall()
        row = next((r for r in rows if project_of(r[1]) == here), None)
        if row:
            ctx["$session"] = row[0]
    if row and not os.path.isdir(row[1]):
        send({"type": "error", "timestamp": now, "sessionID": row[0],
              "error": {"name": "UnknownError", "data": {"message": "Unexpected server error. Check server logs for details.",
                                                         "ref": "err_3f60caae"}}})
        OUT.flush()
        sys.exit(1)
    if not row:
        db.execute("INSERT OR IGNORE INTO session VALUES (?, ?, ?, ?, ?, ?)",
                   (ctx["$session"], project_of(folder), folder, "New session", now, now))
    prompts = [r[0] for r in db.execute("SELECT text FROM message WHERE session_id = ? AND role = 'user'",
                                        (ctx["$session"],))]
    record({"event": "history", "session": ctx["$session"], "prompts": prompts})
    db.commit()
    db.close()


def store_end(ctx, answer):
    db = open_store()
    db.execute("INSERT INTO message VALUES (?, 'user', ?)", (ctx["$session"], ctx["$prompt"]))
    db.execute("INSERT INTO message VALUES (?, 'assistant', ?)", (ctx["$session"], answer))
    db.execute("UPDATE session SET time_updated = ?, title = ? WHERE id = ?",
               (int(time.time() * 1000), answer, ctx["$session"]))
    db.commit()
    db.close()


def run_turn():
    # Like today's command line, it reads an open standard input to its end
    # first; what it read follows the message words (after a line feed), or is
    # the whole message when there are none.
    piped = ""
    if not os.isatty(0):
        try:
            rest = sys.stdin.buffer.read()
        except OSError:
            rest = b""
        if rest:
            piped = rest.decode("utf-8", "replace")
            record({"event": "stdin", "data": piped})
    words = run_message_words()
    prompt = " ".join(words)
    if piped:
        prompt = prompt + "\n" + piped if words else piped
    record({"event": "prompt", "length": len(prompt), "argv_words": len(words)})
    session = arg_after("--session") or TABLE.get("session_id") or new_session_id()
    ctx = {"$session": session, "$model": arg_after("--model") or "", "$prompt": prompt}
    if TABLE.get("store"):
        store_begin(ctx)
    run_actions(TABLE.get("on_start"), ctx)
    run_actions(choose_actions(prompt, ctx), ctx)
    if TABLE.get("store"):
        store_end(ctx, TABLE.get("answer", "hi from stub"))
    OUT.flush()
    sys.exit(int(TABLE.get("exit_code", 0)))


def session_table(sessions):
    """The table layout of `opencode session list`: columns as wide as their
    longest entry (the title at least 25) plus two blanks, and a rule of U+2500."""
    if not sessions:
        return ""
    title_width = max([25] + [len(s.get("title", "")) for s in sessions]) + 2
    updated_width = max([len("Updated")] + [len(s.get("updated", "")) for s in sessions])
    lines = ["Session ID".ljust(32) + "Title".ljust(title_width) + "Updated".ljust(updated_width)]
    lines.append("\u2500" * len(lines[0]))
    for s in sessions:
        lines.append(s["id"].ljust(32) + s.get("title", "").ljust(title_width) + s.get("updated", "").ljust(updated_width))
    return "\n".join(lines) + "\n"


# The update time of a session whose entry names none (milliseconds).
DEFAULT_UPDATED_MS = 1797302550079


def session_json(sessions):
    """The JSON form of `opencode session list --format json`: an indented list
    of {id, title, updated, created, projectId, directory}, nothing at all when
    there are no sessions."""
    if not sessions:
        return ""
    rows = []
    for s in sessions:
        updated = s.get("updated_ms", DEFAULT_UPDATED_MS)
        directory = s.get("directory", os.getcwd())
        rows.append({"id": s["id"], "title": s.get("title", ""), "updated": updated,
                     "created": s.get("created_ms", updated), "projectId": project_of(directory),
                     "directory": directory})
    return json.dumps(rows, indent=2, ensure_ascii=False) + "\n"


PROJECTS = {}


def project_of(folder):
    """The OpenCode project of a folder: "global" outside git, else one id for
    a repository and all its linked worktrees (here the hash of its common
    git folder; the real one takes its first commit). Asked of git once a
    folder: a list of many sessions names few folders."""
    if folder not in PROJECTS:
        PROJECTS[folder] = project_of_folder(folder)
    return PROJECTS[folder]


def project_of_folder(folder):
    import hashlib  # imported where used: most starts never need it
    import subprocess
    try:
        common = subprocess.run(["git", "-C", folder, "rev-parse", "--path-format=absolute", "--git-common-dir"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                timeout=30).stdout.decode("utf-8", "replace").strip()
    except (OSError, subprocess.SubprocessError):
        common = ""
    if not common:
        return "global"
    return hashlib.sha1(os.path.realpath(common).encode("utf-8")).hexdigest()


# What today's command line prints without `-n`/`--max-count`: the newest 100.
DEFAULT_MAX_COUNT = 100


def max_count_values():
    """The values given to `-n`/`--max-count`, in every form yargs reads."""
    values = []
    i = 0
    while i < len(ARGS):
        a = ARGS[i]
        if a in ("-n", "--max-count"):
            values.append(ARGS[i + 1] if i + 1 < len(ARGS) else "")
            i += 2
            continue
        if a.startswith("--max-count="):
            values.append(a[len("--max-count="):])
        elif a.startswith("-n="):
            values.append(a[3:])
        elif a.startswith("-n") and not a.startswith("--"):
            values.append(a[2:])
        i += 1
    return values


def session_limit():
    """How many sessions to list, as the real one reads its count: 100 when none
    is given, that many for a whole number, every session for a negative one or
    for one that is not a number; a fraction or a repeated count fails."""
    values = max_count_values()
    if not values:
        return DEFAULT_MAX_COUNT
    if len(values) > 1:
        sys.stderr.write("\x1b[91m\x1b[1mError: \x1b[0mUnexpected error\n\nrow value misused\n")
        sys.exit(1)
    try:
        number = float(values[0])
    except ValueError:
        return None
    if number != number or number < 0:
        return None
    if number != int(number) or number == float("inf"):
        sys.stderr.write("\x1b[91m\x1b[1mError: \x1b[0mUnexpected error\n\nFailed query: select ...\n")
        sys.exit(1)
    return int(number)


def session_list():
    spec = TABLE.get("session_list", {})
    # "$folder" in a touch or hold path: the last part of the folder it lists.
    run_actions(spec.get("actions"), {"$folder": os.path.basename(os.getcwd())})
    if "raw" in spec:
        write_bytes(spec["raw"].encode("utf-8"))
    else:
        # Like the real one, it lists the sessions of the current project:
        # every folder outside git is the one project "global", and the linked
        # worktrees of a repository share its project. A session without a
        # "directory" ran here.
        here = project_of(os.getcwd())
        listed = [x for x in TABLE.get("sessions", []) + stored_sessions()
                  if "directory" not in x or project_of(x["directory"]) == here]
        form = arg_after("--format") or "table"
        if form not in ("table", "json"):
            # Like the real one: an unknown choice prints the usage and fails.
            sys.stderr.write("opencode session list\n\nlist sessions\n")
            sys.exit(1)
        # Newest first, cut to the count asked for (100 without one).
        listed.sort(key=lambda x: x.get("updated_ms", DEFAULT_UPDATED_MS), reverse=True)
        limit = session_limit()
        if limit is not None:
            listed = listed[:limit]
        text = session_json(listed) if form == "json" else session_table(listed)
        write_bytes(text.encode("utf-8"))
    if "stderr" in spec:
        sys.stderr.write(spec["stderr"])
        sys.stderr.flush()
    OUT.flush()
    sys.exit(int(spec.get("exit_code", 0)))


def session_delete(session_id):
    spec = TABLE.get("session_delete", {}).get(session_id)
    if spec is not None:
        run_actions(spec.get("actions"), {})
        if "stderr" in spec:
            sys.stderr.write(spec["stderr"])
            sys.stderr.flush()
        sys.exit(int(spec.get("exit_code", 0)))
    known = any(s.get("id") == session_id for s in TABLE.get("sessions", []))
    if known:
        sys.stderr.write("\x1b[92m\x1b[1mSession %s deleted\x1b[0m\n" % session_id)
        sys.exit(0)
    sys.stderr.write("\x1b[91m\x1b[1mError: \x1b[0mSession not found: %s\n" % session_id)
    sys.exit(1)


def main():
    if "--version" in ARGS:
        print(TABLE.get("version", "1.19.5"))
        sys.exit(0)
    env = {k: os.environ.get(k) for k in TABLE.get("env_keys", [])}
    record({"event": "start", "argv": ARGS, "cwd": os.getcwd(), "env": env,
            "stdin_tty": os.isatty(0)})
    if TABLE.get("pid_file"):
        with open(TABLE["pid_file"] + ".tmp", "w") as f:
            f.write(str(os.getpid()))
        os.rename(TABLE["pid_file"] + ".tmp", TABLE["pid_file"])
    words = [a for a in ARGS if not a.startswith("-")]
    if words[:1] == ["run"]:
        run_turn()
    if words[:2] == ["session", "list"]:
        session_list()
    if words[:2] == ["session", "delete"] and len(words) > 2:
        session_delete(words[2])
    if words[:1] == ["models"]:
        for m in TABLE.get("models", ["opencode/big-pickle", "stub/stub-model"]):
            print(m)
        sys.exit(0)
    sys.stderr.write("opencode: unknown command\n")
    sys.exit(1)


def run():
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    main()
