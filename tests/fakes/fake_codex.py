"""A scripted stand-in for the `codex` command line, for tests.

It is driven by a JSON table named by FAKE_CODEX_SCRIPT; see README.md beside
this file for the table format. It never touches the network.
"""

import _thread  # threading's locks, without its imports
import os
import sys
import time

# The standard modules' own C parts: `json` and `signal` import `re` and
# `enum`, most of what a start of this fake would cost.
import _signal as signal
import fake_json as json


def load_table():
    path = os.environ.get("FAKE_CODEX_SCRIPT")
    if not path:
        return {}
    with open(path, "r", encoding="utf-8") as f:
        return json.load(f)


TABLE = load_table()
OUT = sys.stdout.buffer
STDOUT_OPEN = True


def log_received(line):
    path = TABLE.get("log")
    if path:
        with open(path, "a", encoding="utf-8") as f:
            f.write(line.rstrip("\n") + "\n")


def substitute(value, ctx):
    """Replaces the texts "$id", "$threadId" and "$i" with their values."""
    if isinstance(value, str):
        if value in ctx:
            return ctx[value]
        return value
    if isinstance(value, list):
        return [substitute(v, ctx) for v in value]
    if isinstance(value, dict):
        return {k: substitute(v, ctx) for k, v in value.items()}
    return value


SEND_LOCK = _thread.allocate_lock()  # a held turn ends from a thread of its own


def write_bytes(data):
    global STDOUT_OPEN
    with SEND_LOCK:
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
    if spec.get("env") or spec.get("env_only"):
        # As codex names a command's thread and item in its environment; with
        # `env_only`, as codex under `shell_environment_policy.inherit = "core"`,
        # the command inherits no other variable than PATH and HOME.
        inherited = os.environ if not spec.get("env_only") else {
            k: v for k, v in os.environ.items() if k in ("PATH", "HOME")}
        kwargs["env"] = dict(inherited, **{k: str(v) for k, v in spec.get("env", {}).items()})
    # `argv`: another command line in place of the sleep (one that starts a
    # child of its own, as a shell command does).
    import subprocess  # imported where used: most starts never need it
    p = subprocess.Popen(spec.get("argv") or ["sleep", str(spec.get("seconds", 300))],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         close_fds=True, **kwargs)
    if spec.get("pid_file"):
        with open(spec["pid_file"] + ".tmp", "w") as f:
            f.write(str(p.pid))
        os.rename(spec["pid_file"] + ".tmp", spec["pid_file"])


def run_actions(actions, ctx):
    global STDOUT_OPEN
    for action in actions or []:
        if "hold" in action:
            while not os.path.exists(action["hold"]):
                time.sleep(0.001)
        if "sleep_ms" in action:
            time.sleep(action["sleep_ms"] / 1000.0)
        if "busy_ms" in action:
            # Works without a pause (uses a processor) and writes nothing meanwhile.
            until = time.monotonic() + action["busy_ms"] / 1000.0
            while time.monotonic() < until:
                pass
        if "flood" in action:
            sys.dont_write_bytecode = True  # nothing is written beside the fakes
            from fake_flood import flood
            flood(action["flood"], lambda data: write_bytes(data) or STDOUT_OPEN)
        if "send" in action:
            send(substitute(action["send"], ctx))
        if "server_request" in action:
            send_server_request(action["server_request"], ctx)
        if "raw" in action:
            text = action["raw"]
            data = text.encode("utf-8") if isinstance(text, str) else bytes(text)
            if not action.get("no_newline"):
                data += b"\n"
            write_bytes(data)
        if "raw_hex" in action:
            write_bytes(bytes.fromhex(action["raw_hex"]))
        if "stderr" in action:
            sys.stderr.write(action["stderr"] + "\n")
            sys.stderr.flush()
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
        if "grandchild" in action:
            start_grandchild(substitute(action["grandchild"], ctx))
        if action.get("close_stdout"):
            OUT.flush()
            os.close(1)
            STDOUT_OPEN = False
        if "crash" in action:
            os._exit(int(action["crash"]))
        if "kill_self" in action:
            os.kill(os.getpid(), getattr(signal, action["kill_self"]))
        if "exit" in action:
            OUT.flush()
            sys.exit(int(action["exit"]))


# ---- Server requests and their answers

# The method of each server request sent, keyed by its id as compact JSON.
SERVER_REQUESTS = {}


def id_key(value):
    return json.dumps(value, separators=(",", ":"))


def send_server_request(spec, ctx):
    """Sends {"id", "method", "params"} to the daemon, as codex asks for an approval."""
    request = {"id": spec["id"], "method": spec["method"]}
    if "params" in spec:
        request["params"] = substitute(spec["params"], ctx)
    SERVER_REQUESTS[id_key(spec["id"])] = spec["method"]
    SERVER_REQUEST_THREADS[id_key(spec["id"])] = ctx.get("$threadId")
    send(request)


def record_answer(msg):
    """Appends an answer to a server request to the `answers` file, with the
    method of the request it answers (null when no such request was sent)."""
    path = TABLE.get("answers")
    if not path:
        return
    entry = {"id": msg.get("id"), "method": SERVER_REQUESTS.get(id_key(msg.get("id"))), "answer": msg}
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry, separators=(",", ":"), ensure_ascii=False) + "\n")


REPLY_COUNTS = {}
SERVER_REQUEST_THREADS = {}  # id key -> the thread of the request that asked


def refusal(code, message):
    return {"error": {"code": code, "message": message}}


def refuse_like_codex(msg):
    """The request checks today's app-server makes before it looks at anything
    else; a refusal is answered whatever the table scripts for the method."""
    method = msg.get("method")
    params = msg.get("params")
    if method == "account/read" and not isinstance(params, dict):
        return refusal(-32600, "Invalid request: missing field `params`")
    if method == "turn/start" and isinstance(params, dict):
        mode = params.get("collaborationMode")
        if isinstance(mode, dict):
            settings = mode.get("settings")
            if not isinstance(settings, dict) or not isinstance(settings.get("model"), str):
                return refusal(-32600, "Invalid request: missing field `model`")
    return None


# ---- session files as codex 0.172.0 writes them

THREADS = {}  # thread id -> {"path", "ordinal", "model", "cwd"}
WRITER_LOCKS = {}  # thread id -> the open lock file this process holds


def take_writer_lock(thread_id):
    """As codex holds a thread it opens: an exclusive lock on a file below
    thread-writer-locks/, held until the process ends. None when taken (or
    already held here), else the refusal text."""
    import fcntl
    if thread_id in WRITER_LOCKS:
        return None
    folder = os.path.join(codex_home(), "thread-writer-locks")
    os.makedirs(folder, exist_ok=True)
    f = open(os.path.join(folder, "%s.lock" % thread_id), "a")
    try:
        fcntl.flock(f.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        f.close()
        return "thread %s already has an active writer" % thread_id
    WRITER_LOCKS[thread_id] = f
    return None


def codex_home():
    home = os.environ.get("CODEX_HOME")
    if home:
        return home
    return os.path.join(os.path.expanduser("~"), ".codex")


def iso_now():
    t = time.time()
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".%03dZ" % int((t % 1) * 1000)


def new_thread_id():
    import fake_random  # imported where used: most starts never need it
    return fake_random.uuid4()


OPEN_ROLLOUTS = {}  # path -> the file a thread's lines are appended to, kept open
ROLLOUTS_LOCK = _thread.allocate_lock()


def rollout_line(thread, kind, payload):
    """Appends a line to the thread's rollout through the file it keeps open,
    as codex does: a rollout replaced by another file meanwhile (written beside
    it and renamed over it) no longer gets the lines."""
    line = {"timestamp": iso_now(), "ordinal": thread["ordinal"], "type": kind, "payload": payload}
    thread["ordinal"] += 1
    with ROLLOUTS_LOCK:
        f = OPEN_ROLLOUTS.get(thread["path"])
        if f is None:
            f = OPEN_ROLLOUTS[thread["path"]] = open(thread["path"], "a", encoding="utf-8")
        f.write(json.dumps(line, separators=(",", ":"), ensure_ascii=False) + "\n")
        f.flush()


def close_rollout(path):
    with ROLLOUTS_LOCK:
        f = OPEN_ROLLOUTS.pop(path, None)
    if f:
        f.close()


def thread_object(thread_id, thread):
    return {"id": thread_id, "sessionId": thread_id, "preview": "", "ephemeral": False,
            "modelProvider": "fake", "model": thread["model"], "cwd": thread["cwd"],
            "status": {"type": "idle"}, "path": thread.get("path")}


def start_thread(msg):
    """A new thread names the rollout it will be written to, but, as codex
    does, nothing is written before its first turn: a runtime that ends
    before then leaves no trace of it ("no rollout found" on resume)."""
    params = msg.get("params") if isinstance(msg.get("params"), dict) else {}
    thread_id = new_thread_id()
    stamp = time.strftime("%Y-%m-%dT%H-%M-%S", time.gmtime())
    folder = os.path.join(codex_home(), "sessions", *time.strftime("%Y/%m/%d", time.gmtime()).split("/"))
    thread = {"path": os.path.join(folder, "rollout-%s-%s.jsonl" % (stamp, thread_id)), "unwritten": True,
              "ordinal": 0, "cwd": params.get("cwd") or os.getcwd(), "model": TABLE.get("model", "gpt-fake")}
    THREADS[thread_id] = thread
    take_writer_lock(thread_id)
    started = dict(thread_object(thread_id, thread), turns=[], createdAt=int(time.time()), cliVersion="0.172.0",
                   originator="codex-tui", source="vscode", historyMode="paginated")
    send({"id": msg.get("id"), "result": {"thread": started, "cwd": thread["cwd"],
                                          "runtimeWorkspaceRoots": [thread["cwd"]]}})
    send({"method": "thread/started", "params": {"thread": started}})


def settings_applied(thread_id, thread, params):
    """The thread_settings_applied line of a turn: the model and permissions
    it runs with (a turn's `model` becomes the thread's)."""
    if isinstance(params.get("model"), str) and params.get("model"):
        thread["model"] = params["model"]
    sandbox = params.get("sandboxPolicy") if isinstance(params.get("sandboxPolicy"), dict) else {}
    return {"type": "thread_settings_applied", "thread_id": thread_id, "thread_settings": {
        "model": thread["model"], "model_provider_id": "fake",
        "approval_policy": params.get("approvalPolicy") or "on-request",
        "sandbox_policy": sandbox.get("type") or "workspaceWrite", "cwd": thread["cwd"]}}


def user_texts(params):
    out = []
    for item in params.get("input") or []:
        if isinstance(item, dict) and item.get("type") == "text":
            out.append({"type": "input_text", "text": item.get("text", "")})
    return out


def run_turn(msg):
    """A turn of a thread this fake started: the rollout is created at the first
    turn (session_meta, the injected AGENTS.md and environment context as a user
    item), then every turn adds its user item and answer; no user event_msg."""
    params = msg["params"]
    thread_id = params.get("threadId")
    thread = THREADS[thread_id]
    turn_id = new_thread_id()
    first = thread.pop("unwritten", False)
    if first:
        os.makedirs(os.path.dirname(thread["path"]), exist_ok=True)
        rollout_line(thread, "session_meta", {
            "session_id": thread_id, "id": thread_id, "timestamp": iso_now(), "cwd": thread["cwd"],
            "originator": "codex-tui", "cli_version": "0.172.0", "source": "vscode", "model_provider": "fake",
            "history_mode": "paginated"})
        rollout_line(thread, "event_msg", {"type": "task_started", "turn_id": turn_id})
        rollout_line(thread, "response_item", {
            "type": "message", "id": "msg_" + new_thread_id(), "role": "user", "content": [
                {"type": "input_text", "text": "# AGENTS.md instructions for %s\n\n<INSTRUCTIONS>\n# Agent notes\n"
                                               "</INSTRUCTIONS>" % thread["cwd"]},
                {"type": "input_text", "text": "<environment_context>\n  <cwd>%s</cwd>\n</environment_context>"
                                               % thread["cwd"]}]})
    else:
        # A later turn's settings are recorded before it starts.
        rollout_line(thread, "event_msg", settings_applied(thread_id, thread, params))
        rollout_line(thread, "event_msg", {"type": "task_started", "turn_id": turn_id})
    rollout_line(thread, "turn_context", {"turn_id": turn_id, "cwd": thread["cwd"], "model": thread["model"]})
    if first:
        # The first turn's settings follow its context.
        rollout_line(thread, "event_msg", settings_applied(thread_id, thread, params))
    rollout_line(thread, "response_item", {"type": "message", "id": "msg_" + new_thread_id(), "role": "user",
                                           "content": user_texts(params)})
    turn = {"id": turn_id, "items": [], "status": "inProgress", "error": None}
    held = TABLE.get("held_turns") or {}
    texts = " ".join(t["text"] for t in user_texts(params))
    if held.get("contains") and held["contains"] in texts:
        # A turn that runs until the file `hold` names appears (as a long tool
        # call does); the app-server answers other requests meanwhile.
        send({"id": msg.get("id"), "result": {"turn": turn}})
        send({"method": "turn/started", "params": {"threadId": thread_id, "turn": turn}})

        def finish():
            while not os.path.exists(held["hold"]):
                time.sleep(0.01)
            finish_turn(thread_id, thread, turn, None)
        import threading  # imported where used: most starts never need it
        threading.Thread(target=finish, daemon=True).start()
        return
    finish_turn(thread_id, thread, turn, msg)


def finish_turn(thread_id, thread, turn, msg):
    """The answer of a turn and its end; `msg` is the turn/start still to be
    answered (none once answered)."""
    turn_id = turn["id"]
    # The turn's command runs in the thread's folder: gone, it cannot start
    # (the turn still completes, as codex's does).
    answer = "ok" if os.path.isdir(thread["cwd"]) else "Failed to create unified exec process: No such file or directory"
    rollout_line(thread, "response_item", {"type": "message", "status": "completed", "id": "msg_" + new_thread_id(),
                                           "role": "assistant",
                                           "content": [{"type": "output_text", "text": answer, "annotations": []}]})
    usage = {"input_tokens": 100, "cached_input_tokens": 0, "output_tokens": 5, "reasoning_output_tokens": 0,
             "total_tokens": 105}
    rollout_line(thread, "event_msg", {"type": "token_count", "info": {"total_token_usage": usage,
                                                                       "last_token_usage": usage}})
    rollout_line(thread, "event_msg", {"type": "task_complete", "turn_id": turn_id, "last_agent_message": answer})
    if msg is not None:
        send({"id": msg.get("id"), "result": {"turn": turn}})
        send({"method": "turn/started", "params": {"threadId": thread_id, "turn": turn}})
    send({"method": "item/agentMessage/delta", "params": {"threadId": thread_id, "turnId": turn_id,
                                                          "itemId": "msg_" + turn_id, "delta": answer}})
    done = dict(turn, status="completed")
    send({"method": "turn/completed", "params": {"threadId": thread_id, "turn": done}})


def find_rollout(thread_id, folder_name="sessions"):
    """The thread's rollout file below <codex home>/<folder_name>, or None."""
    root = os.path.join(codex_home(), folder_name)
    suffix = "-%s.jsonl" % thread_id
    for folder, _dirs, files in os.walk(root):
        for name in sorted(files):
            if name.startswith("rollout-") and name.endswith(suffix):
                return os.path.join(folder, name)
    return None


def archive_by_rollout(msg):
    """Archiving moves the thread's rollout into archived_sessions; without one
    the app-server refuses."""
    params = msg.get("params") if isinstance(msg.get("params"), dict) else {}
    thread_id = params.get("threadId")
    path = find_rollout(thread_id) if isinstance(thread_id, str) else None
    if path is None:
        send({"id": msg.get("id"), "error": {"code": -32600, "message": "no rollout found for thread id %s" % thread_id}})
        return
    target = os.path.join(codex_home(), "archived_sessions")
    os.makedirs(target, exist_ok=True)
    os.rename(path, os.path.join(target, os.path.basename(path)))
    thread = THREADS.pop(thread_id, None)
    close_rollout(path)
    if thread:
        close_rollout(thread.get("path"))
    lock = WRITER_LOCKS.pop(thread_id, None)
    if lock:
        lock.close()
    send({"id": msg.get("id"), "result": {}})
    send({"method": "thread/archived", "params": {"threadId": thread_id}})


def rollout_summary(path):
    """The id, folder, first user words and times of a session file, as
    thread/list reads them; None for a file without a session_meta line."""
    meta, preview, first, last = None, None, None, None
    with open(path, "r", encoding="utf-8") as f:
        for raw in f:
            try:
                line = json.loads(raw)
            except ValueError:
                continue
            stamp = line.get("timestamp")
            first = first or stamp
            last = stamp or last
            payload = line.get("payload") or {}
            if line.get("type") == "session_meta" and meta is None:
                meta = payload
            if (preview is None and line.get("type") == "response_item" and payload.get("type") == "message"
                    and payload.get("role") == "user"):
                texts = [c.get("text", "") for c in payload.get("content") or [] if isinstance(c, dict)]
                if texts and not texts[0].startswith(("# AGENTS.md instructions", "<environment_context>")):
                    preview = texts[0]
    if meta is None:
        return None
    return {"id": meta.get("id"), "cwd": meta.get("cwd"), "preview": preview or "", "first": first, "last": last}


def epoch_seconds(stamp):
    import calendar
    if not isinstance(stamp, str):
        return 0
    return calendar.timegm(time.strptime(stamp[:19], "%Y-%m-%dT%H:%M:%S"))


def list_threads(msg):
    """thread/list as codex 0.172.0 answers it: the threads of every session
    file below sessions/ (archived ones left out), newest first; a `cwd`
    (a text or a list) keeps the threads whose session folder is exactly one
    of them."""
    params = msg.get("params") if isinstance(msg.get("params"), dict) else {}
    cursor = params.get("cursor")
    if isinstance(cursor, str):
        # Only cursors of its own list are known; this fake's list is one page.
        app_error(msg, "invalid cursor: %s" % cursor)
        return
    wanted = params.get("cwd")
    if isinstance(wanted, str):
        wanted = [wanted]
    rows = []
    for folder, _dirs, files in os.walk(os.path.join(codex_home(), "sessions")):
        for name in files:
            if not (name.startswith("rollout-") and name.endswith(".jsonl")):
                continue
            path = os.path.join(folder, name)
            summary = rollout_summary(path)
            if summary is None or (wanted is not None and summary["cwd"] not in wanted):
                continue
            rows.append({"id": summary["id"], "sessionId": summary["id"], "forkedFromId": None,
                         "parentThreadId": None, "preview": summary["preview"], "ephemeral": False,
                         "modelProvider": "fake", "model": TABLE.get("model", "gpt-fake"),
                         "createdAt": epoch_seconds(summary["first"]), "updatedAt": epoch_seconds(summary["last"]),
                         "status": {"type": "idle"}, "path": path, "cwd": summary["cwd"],
                         "cliVersion": "0.172.0", "originator": "codex-tui", "source": "vscode", "turns": []})
    rows.sort(key=lambda r: (r["createdAt"], r["path"]), reverse=True)
    send({"id": msg.get("id"), "result": {"data": rows, "nextCursor": None, "backwardsCursor": None}})


def find_archived_rollout(thread_id):
    return find_rollout(thread_id, "archived_sessions")


def app_error(msg, text):
    send({"id": msg.get("id"), "error": {"code": -32600, "message": text}})


class LineageError(Exception):
    pass


def read_history(path, limit=None):
    """The entries a thread's history is made of, as today's app-server reads
    them: a paginated fork's file starts with a session_meta whose
    history_base names the source thread and where its part ends; the source's
    rollout (live or archived) is read up to there, then the fork's own lines."""
    with open(path, "rb") as f:
        data = f.read()
    if limit is not None:
        data = data[:limit]
    entries = []
    for raw in data.decode("utf-8").split("\n"):
        if raw.strip():
            entries.append(json.loads(raw))
    if entries and entries[0].get("type") == "session_meta":
        base = entries[0].get("payload", {}).get("history_base")
        if isinstance(base, dict) and base.get("thread_id"):
            source = base["thread_id"]
            source_path = find_rollout(source) or find_archived_rollout(source)
            if source_path is None:
                raise LineageError("invalid paginated history lineage for %s: missing source rollout" % source)
            return read_history(source_path, base.get("end_byte_offset")) + entries[1:]
    return entries


def history_positions(path, thread_id, limit=None):
    """Each entry of a thread's history with the rollout it lies in, that
    rollout's thread and the byte offset just after the entry there."""
    with open(path, "rb") as f:
        data = f.read()
    if limit is not None:
        data = data[:limit]
    out, offset = [], 0
    for raw in data.split(b"\n"):
        offset += len(raw) + 1
        if raw.strip():
            out.append({"entry": json.loads(raw), "thread": thread_id, "path": path, "end": min(offset, len(data))})
    if out and out[0]["entry"].get("type") == "session_meta":
        base = out[0]["entry"].get("payload", {}).get("history_base")
        if isinstance(base, dict) and base.get("thread_id"):
            source = base["thread_id"]
            source_path = find_rollout(source) or find_archived_rollout(source)
            if source_path is None:
                raise LineageError("invalid paginated history lineage for %s: missing source rollout" % source)
            return history_positions(source_path, source, base.get("end_byte_offset")) + out[1:]
    return out


def is_injected(text):
    return text.startswith("# AGENTS.md instructions") or text.startswith("<environment_context>")


def history_turns(entries):
    """The turns of a history: each task_started opens one; its user item and
    the answer become a userMessage and an agentMessage."""
    turns = []
    for e in entries:
        p = e.get("payload") if isinstance(e.get("payload"), dict) else {}
        if e.get("type") == "event_msg" and p.get("type") == "task_started":
            turns.append({"id": p.get("turn_id"), "items": [], "status": "completed", "error": None})
        elif e.get("type") == "response_item" and p.get("type") == "message" and turns:
            text = "".join(c.get("text", "") for c in p.get("content") or [] if isinstance(c, dict))
            if p.get("role") == "user" and not is_injected(text):
                turns[-1]["items"].append({"type": "userMessage", "id": "user-" + turns[-1]["id"],
                                           "content": [{"type": "text", "text": text, "text_elements": []}]})
            elif p.get("role") == "assistant":
                turns[-1]["items"].append({"type": "agentMessage", "id": p.get("id"), "text": text})
    return turns


def recorded_cwd(lines):
    """The folder a thread last ran in, as codex 0.172.0 opens it when it is
    told none: its last turn_context's `cwd`, else its session_meta's (the
    listing reads the session_meta's alone)."""
    cwd = None
    for line in lines:
        payload = line.get("payload") if isinstance(line.get("payload"), dict) else {}
        if line.get("type") in ("session_meta", "turn_context") and isinstance(payload.get("cwd"), str):
            if line.get("type") == "turn_context" or cwd is None:
                cwd = payload["cwd"]
    return cwd


def load_thread(thread_id, path, cwd=None):
    """A thread read from its rollout: later turns append to the same file. It
    works in `cwd` (thread/resume's parameter) when given."""
    with open(path, "r", encoding="utf-8") as f:
        own = [json.loads(l) for l in f if l.strip()]
    meta = own[0].get("payload", {}) if own else {}
    thread = {"path": path, "ordinal": (own[-1].get("ordinal", len(own) - 1) + 1) if own else 0,
              "cwd": cwd or recorded_cwd(own) or os.getcwd(), "model": TABLE.get("model", "gpt-fake"),
              "forked_from": meta.get("forked_from_id")}
    THREADS[thread_id] = thread
    return thread


def resume_thread(msg):
    params = msg.get("params") if isinstance(msg.get("params"), dict) else {}
    thread_id = params.get("threadId")
    path = find_rollout(thread_id) if isinstance(thread_id, str) else None
    if path is None:
        if isinstance(thread_id, str) and find_archived_rollout(thread_id):
            app_error(msg, "session %s is archived. Run `codex unarchive %s` to unarchive it first." % (thread_id, thread_id))
        else:
            app_error(msg, "no rollout found for thread id %s" % thread_id)
        return
    try:
        turns = history_turns(read_history(path))
    except LineageError as e:
        app_error(msg, str(e))
        return
    refused = take_writer_lock(thread_id)
    if refused:
        app_error(msg, refused)
        return
    cwd = params.get("cwd") if isinstance(params.get("cwd"), str) and params.get("cwd") else None
    thread = load_thread(thread_id, path, cwd)
    obj = dict(thread_object(thread_id, thread), turns=turns, forkedFromId=thread.get("forked_from"))
    send({"id": msg.get("id"), "result": {"thread": obj}})


def fork_thread(msg):
    """A fork as today's app-server makes it: the new rollout is written at once
    and holds only its session_meta (forked_from_id, history_base up to the end
    of the turn `lastTurnId` names, else the whole source) and a settings line;
    the history before the fork stays in the source's rollout. `messageId` is
    not a parameter of today's thread/fork and is ignored."""
    params = msg.get("params") if isinstance(msg.get("params"), dict) else {}
    source = params.get("threadId")
    path = (find_rollout(source) or find_archived_rollout(source)) if isinstance(source, str) else None
    if path is None:
        app_error(msg, "no rollout found for thread id %s" % source)
        return
    # The fork point is sought in the whole history the source shows, its
    # inherited part included: a fork there reads that part's own rollout.
    try:
        positions = history_positions(path, source)
    except LineageError as e:
        app_error(msg, str(e))
        return
    last_turn = params.get("lastTurnId")
    chosen = positions[-1] if positions else None
    if last_turn is not None:
        chosen = None
        for pos in positions:
            p = pos["entry"].get("payload") if isinstance(pos["entry"].get("payload"), dict) else {}
            if pos["entry"].get("type") == "event_msg" and p.get("type") == "task_complete" \
                    and p.get("turn_id") == last_turn:
                chosen = pos
                break
        if chosen is None:
            app_error(msg, "turn %s not found in thread %s" % (last_turn, source))
            return
    base_thread, path, end_offset = (chosen["thread"], chosen["path"], chosen["end"]) if chosen else (source, path, 0)
    end_ordinal = (chosen["entry"].get("ordinal", 0) + 1) if chosen else 0
    try:
        turns = history_turns(read_history(path, end_offset))
    except LineageError as e:
        app_error(msg, str(e))
        return
    child = new_thread_id()
    stamp = time.strftime("%Y-%m-%dT%H-%M-%S", time.gmtime())
    folder = os.path.join(codex_home(), "sessions", *time.strftime("%Y/%m/%d", time.gmtime()).split("/"))
    os.makedirs(folder, exist_ok=True)
    # The fork works in `cwd` when told one, else where its source last ran.
    cwd = params.get("cwd") if isinstance(params.get("cwd"), str) and params.get("cwd") else None
    if cwd is None:
        cwd = THREADS.get(source, {}).get("cwd")
    if cwd is None:
        with open(find_rollout(source) or find_archived_rollout(source), "r", encoding="utf-8") as f:
            cwd = recorded_cwd(json.loads(l) for l in f if l.strip())
    cwd = cwd or os.getcwd()
    thread = {"path": os.path.join(folder, "rollout-%s-%s.jsonl" % (stamp, child)), "ordinal": end_ordinal or 0,
              "cwd": cwd, "model": TABLE.get("model", "gpt-fake"), "forked_from": source}
    THREADS[child] = thread
    take_writer_lock(child)
    rollout_line(thread, "session_meta", {
        "session_id": child, "id": child, "forked_from_id": source, "forked_from_ordinal_exclusive": end_ordinal,
        "timestamp": iso_now(), "cwd": cwd, "originator": "codex-tui", "cli_version": "0.172.0", "source": "vscode",
        "model_provider": "fake", "history_mode": "paginated",
        "history_base": {"thread_id": base_thread, "end_ordinal_exclusive": end_ordinal,
                         "end_byte_offset": end_offset}})
    rollout_line(thread, "event_msg", {"type": "thread_settings_applied", "thread_id": child})
    obj = dict(thread_object(child, thread), turns=turns, forkedFromId=source)
    send({"id": msg.get("id"), "result": {"thread": obj}})
    send({"method": "thread/started", "params": {"thread": dict(obj, turns=[])}})


def unarchive_by_rollout(msg):
    """Unarchiving moves the rollout back below sessions/ (the date folder of
    its name); without an archived rollout the app-server refuses."""
    params = msg.get("params") if isinstance(msg.get("params"), dict) else {}
    thread_id = params.get("threadId")
    path = find_archived_rollout(thread_id) if isinstance(thread_id, str) else None
    if path is None:
        app_error(msg, "no archived rollout found for thread id %s" % thread_id)
        return
    name = os.path.basename(path)
    date = name[len("rollout-"):len("rollout-") + 10].split("-")
    folder = os.path.join(codex_home(), "sessions", *date) if len(date) == 3 else os.path.join(codex_home(), "sessions")
    os.makedirs(folder, exist_ok=True)
    os.rename(path, os.path.join(folder, name))
    thread = {"path": os.path.join(folder, name), "cwd": os.getcwd(), "model": TABLE.get("model", "gpt-fake")}
    send({"id": msg.get("id"), "result": {"thread": dict(thread_object(thread_id, thread), status={"type": "notLoaded"})}})


def built_in_reply(msg):
    """Requests the fake answers itself when the table scripts nothing for them."""
    method = msg.get("method")
    params = msg.get("params") if isinstance(msg.get("params"), dict) else {}
    if method == "thread/archive":
        archive_by_rollout(msg)
        return True
    if method == "thread/unarchive":
        unarchive_by_rollout(msg)
        return True
    if not TABLE.get("write_rollouts"):
        return False
    if method == "thread/start":
        start_thread(msg)
        return True
    if method == "thread/resume":
        resume_thread(msg)
        return True
    if method == "thread/fork":
        fork_thread(msg)
        return True
    if method == "turn/start" and params.get("threadId") in THREADS:
        run_turn(msg)
        return True
    if method == "turn/start":
        # A thread is taken only once opened (started, resumed or forked) here.
        app_error(msg, "thread not found: %s" % params.get("threadId"))
        return True
    if method == "thread/list":
        list_threads(msg)
        return True
    return False


def handle_request(msg):
    method = msg.get("method")
    params = msg.get("params") if isinstance(msg.get("params"), dict) else {}
    ctx = {"$id": msg.get("id"), "$threadId": params.get("threadId")}
    refused = refuse_like_codex(msg)
    if refused is not None:
        send(dict(refused, id=msg.get("id")))
        return
    replies = TABLE.get("replies", {})
    spec = replies.get(method)
    if isinstance(spec, list):
        # The n-th request of the method plays the n-th entry (the last one repeats).
        n = REPLY_COUNTS.get(method, 0)
        REPLY_COUNTS[method] = n + 1
        spec = spec[min(n, len(spec) - 1)] if spec else None
    if spec is None and "default_reply" not in TABLE and built_in_reply(msg):
        return
    if isinstance(spec, dict) and spec.get("builtin"):
        # This entry leaves the request to the fake's own answer.
        run_actions(spec.get("before"), ctx)
        if not built_in_reply(msg):
            send({"id": msg.get("id"), "result": {}})
        return
    if isinstance(spec, dict) and spec.get("builtin"):
        # This entry leaves the request to the fake's own answer.
        run_actions(spec.get("before"), ctx)
        if not built_in_reply(msg):
            send({"id": msg.get("id"), "result": {}})
        return
    if spec is None:
        spec = TABLE.get("default_reply", {"result": {}})
    run_actions(spec.get("before"), ctx)
    if "delay_ms" in spec:
        time.sleep(spec["delay_ms"] / 1000.0)
    if not spec.get("no_reply"):
        reply = {"id": msg.get("id")}
        if "error" in spec:
            reply["error"] = substitute(spec["error"], ctx)
        else:
            reply["result"] = substitute(spec.get("result", {}), ctx)
        send(reply)
    run_actions(spec.get("then"), ctx)


def app_server():
    start = TABLE.get("start", {})
    if start.get("pid_file"):
        with open(start["pid_file"] + ".tmp", "w") as f:
            f.write(str(os.getpid()))
        os.rename(start["pid_file"] + ".tmp", start["pid_file"])
    if start.get("pid_dir"):
        os.makedirs(start["pid_dir"], exist_ok=True)
        with open(os.path.join(start["pid_dir"], str(os.getpid())), "w") as f:
            f.write(str(os.getpid()))
    if "fail" in start:
        sys.stderr.write(start.get("stderr", "fake codex failed to start") + "\n")
        sys.exit(int(start["fail"]))
    run_actions(TABLE.get("on_start"), {})
    for raw in sys.stdin:
        log_received(raw)
        try:
            msg = json.loads(raw)
        except ValueError:
            continue
        if not isinstance(msg, dict):
            continue
        if "method" in msg and "id" in msg:
            handle_request(msg)
        elif "method" in msg:
            run_actions(TABLE.get("on_notification", {}).get(msg["method"]), {})
        else:
            record_answer(msg)
            key = json.dumps(msg.get("id"), separators=(",", ":"))
            ctx = {"$id": msg.get("id"), "$result": msg.get("result"),
                   "$threadId": SERVER_REQUEST_THREADS.get(id_key(msg.get("id")))}
            run_actions(TABLE.get("on_answer", {}).get(key), ctx)
    run_actions(TABLE.get("on_eof"), {})
    sys.exit(int(TABLE.get("exit_on_eof", 0)))


def main():
    args = sys.argv[1:]
    if TABLE.get("argv_file"):
        with open(TABLE["argv_file"], "w", encoding="utf-8") as f:
            json.dump({"argv": args, "cwd": os.getcwd(),
                       "env": {k: os.environ.get(k) for k in TABLE.get("env_keys", [])}}, f)
    if "--version" in args:
        if TABLE.get("version") is not None:
            print(TABLE["version"])
        sys.exit(int(TABLE.get("version_exit_code", 0)))
    if "app-server" in args:
        if "--help" in args:
            sys.exit(int(TABLE.get("app_server_help_exit_code", 0)))
        app_server()
        return
    if "--help" in args:
        sys.exit(int(TABLE.get("help_exit_code", 0)))
    sys.exit(0)


def run():
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    main()
