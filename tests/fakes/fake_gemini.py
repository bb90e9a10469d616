"""A scripted stand-in for the `gemini` command line (0.61), for tests.

It is driven by a JSON table named by FAKE_GEMINI_SCRIPT; see README.md beside
this file for the table format. It never touches the network.
"""

import os
import sys
import time
import warnings

# The standard modules' own C parts: `json` and `signal` import `re` and
# `enum`, most of what a start of this fake would cost.
import _signal as signal
import fake_json as json
import fake_random

warnings.simplefilter("ignore", FutureWarning)


def load_table():
    path = os.environ.get("FAKE_GEMINI_SCRIPT")
    if not path:
        return {}
    with open(path, "r", encoding="utf-8") as f:
        return json.load(f)


TABLE = load_table()
OUT = sys.stdout.buffer
STDOUT_OPEN = True
ARGS = sys.argv[1:]
UNTRUSTED = ("\x1b[31mGemini CLI is not running in a trusted directory. To proceed, either use `--skip-trust`, "
             "set the `GEMINI_CLI_TRUST_WORKSPACE=true` environment variable, or trust this directory in "
             "interactive mode. For more details, see "
             "https://geminicli.com/docs/cli/trusted-folders/#headless-and-automated-environments\x1b[0m")


def arg_after(*flags):
    for flag in flags:
        if flag in ARGS:
            i = ARGS.index(flag)
            if i + 1 < len(ARGS):
                return ARGS[i + 1]
    return None


def now_text():
    """The time in UTC to the millisecond, e.g. "2026-01-31T09:05:00.123Z"."""
    seconds, nanoseconds = divmod(time.time_ns(), 10 ** 9)
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(seconds)) + ".%03dZ" % (nanoseconds // 10 ** 6)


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


# The turn being played, so that the chat records follow the output lines as
# the real command line writes them.
CHAT = {"ctx": None, "state": None}
RESULT_SENT = [False]


def send(obj):
    ctx, state = CHAT["ctx"], CHAT["state"]
    echo = False
    if isinstance(obj, dict) and obj.get("type") == "result":
        RESULT_SENT[0] = True
    if ctx is not None and isinstance(obj, dict):
        kind = obj.get("type")
        echo = kind == "message" and obj.get("role") == "user"
        if kind != "init" and not echo:
            record_prompt(ctx, state)
        if kind == "result":
            record_answer(ctx, state)
    write_bytes((json.dumps(obj, separators=(",", ":"), ensure_ascii=False) + "\n").encode("utf-8"))
    if echo:
        # Like the real one, it records the prompt right after echoing it,
        # before the model has answered anything.
        record_prompt(ctx, state)


# ---------------------------------------------------------------- chat files

def gemini_dir():
    """Today's command line takes GEMINI_CLI_HOME as the user's home."""
    base = os.environ.get("GEMINI_CLI_HOME") or os.environ.get("HOME") or "."
    return os.path.join(base, ".gemini")


def project_owner(gdir, name):
    for sub in ("tmp", "history"):
        try:
            with open(os.path.join(gdir, sub, name, ".project_root")) as f:
                return f.read().strip()
        except OSError:
            continue
    return None


def project_name():
    """The project of the working folder (its real path, as the system gives
    it), as today's command line keys it: the folder's entry in projects.json
    when the project's marker agrees, else the project whose marker names the
    folder, else the folder's last part (with "-1", "-2", ... when another
    folder holds that name)."""
    gdir = gemini_dir()
    folder = os.getcwd()
    try:
        with open(os.path.join(gdir, "projects.json")) as f:
            projects = json.load(f).get("projects", {})
    except (OSError, ValueError, AttributeError):
        projects = {}
    name = projects.get(folder)
    if name and project_owner(gdir, name) in (None, folder):
        return name
    tmp = os.path.join(gdir, "tmp")
    for candidate in sorted(os.listdir(tmp)) if os.path.isdir(tmp) else []:
        if project_owner(gdir, candidate) == folder:
            return candidate
    base = os.path.basename(folder.rstrip("/")) or "root"
    taken = set(v for k, v in projects.items() if k != folder)
    n = 0
    while True:
        candidate = base if n == 0 else "%s-%d" % (base, n)
        if candidate not in taken and project_owner(gdir, candidate) in (None, folder):
            return candidate
        n += 1


def resume_as_recorded(session):
    """With "strict_resume" in the table, `--resume` finds the session as today's
    command line does: among the chats of the working folder's project only
    ("latest": the newest). Without any chat there, or without that session,
    it fails (exit 42) as the real one does. Answers the session to go on
    with; the prompts of its earlier turns are recorded."""
    chats = os.path.join(gemini_dir(), "tmp", project_name(), "chats")
    names = sorted(n for n in os.listdir(chats) if n.startswith("session-")) if os.path.isdir(chats) else []
    if not names:
        if session == "latest":
            return fake_random.uuid4()
        sys.stderr.write("Error resuming session: No previous sessions found for this project.\n")
        sys.exit(42)
    if session == "latest":
        newest = max((os.path.join(chats, n) for n in names), key=os.path.getmtime)
        with open(newest) as f:
            session = json.loads(f.readline()).get("sessionId") or session
    path = find_chat(chats, session)
    if path is None:
        sys.stderr.write('Error resuming session: Invalid session identifier "%s".\n' % session)
        sys.exit(42)
    prompts = [m.get("content") for m in replay_messages(path) if m.get("type") == "user" and m.get("id") != "ctx"]
    record({"event": "history", "session": session, "prompts": prompts})
    return session


def register_project(gdir, name):
    for sub in ("tmp", "history"):
        folder = os.path.join(gdir, sub, name)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, ".project_root"), "w") as f:
            f.write(os.getcwd())
    path = os.path.join(gdir, "projects.json")
    try:
        with open(path) as f:
            data = json.load(f)
    except (OSError, ValueError):
        data = {}
    data.setdefault("projects", {})[os.getcwd()] = name
    with open(path, "w") as f:
        json.dump(data, f, indent=2)


def find_chat(chats, session):
    if not os.path.isdir(chats):
        return None
    for name in sorted(os.listdir(chats)):
        path = os.path.join(chats, name)
        try:
            with open(path) as f:
                head = json.loads(f.readline())
            if head.get("sessionId") == session:
                return path
        except (OSError, ValueError):
            continue
    return None


def replay_messages(path):
    messages = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            try:
                rec = json.loads(line)
            except ValueError:
                continue
            if "$set" in rec:
                if "messages" in rec["$set"]:
                    messages = rec["$set"]["messages"]
            elif "type" in rec:
                same = [i for i, m in enumerate(messages) if m.get("id") == rec.get("id")]
                if same:
                    messages[same[0]] = rec
                else:
                    messages.append(rec)
    return messages


# ---------------------------------------------------------------- ignore files

def merged_filtering():
    """The file-filtering settings, merged as today's command line merges its
    layers: system defaults, the user's, the folder's, the system's."""
    system = os.environ.get("GEMINI_CLI_SYSTEM_SETTINGS_PATH") or "/etc/gemini-cli/settings.json"
    defaults = os.environ.get("GEMINI_CLI_SYSTEM_DEFAULTS_PATH") or os.path.join(os.path.dirname(system),
                                                                                 "system-defaults.json")
    out = {"respectGitIgnore": True, "respectGeminiIgnore": True, "customIgnoreFilePaths": []}
    for path in (defaults, os.path.join(gemini_dir(), "settings.json"), os.path.join(os.getcwd(), ".gemini",
                                                                                    "settings.json"), system):
        try:
            with open(path) as f:
                layer = ((json.load(f).get("context") or {}).get("fileFiltering")) or {}
        except (OSError, ValueError, AttributeError):
            continue
        for key in ("respectGitIgnore", "respectGeminiIgnore"):
            if isinstance(layer.get(key), bool):
                out[key] = layer[key]
        for name in layer.get("customIgnoreFilePaths") or []:
            if name not in out["customIgnoreFilePaths"]:
                out["customIgnoreFilePaths"].append(name)
    return out


def pattern_regex(pattern):
    """A gitignore pattern (without "!" and anchoring) as a regular expression
    over a path relative to its base."""
    import re  # imported where used: most starts never need it
    out, i = "", 0
    while i < len(pattern):
        c = pattern[i]
        if pattern.startswith("**/", i):
            out += "(?:.*/)?"
            i += 3
            continue
        if pattern.startswith("**", i):
            out += ".*"
            i += 2
            continue
        if c == "*":
            out += "[^/]*"
        elif c == "?":
            out += "[^/]"
        elif c == "[" and "]" in pattern[i + 2:]:
            # A bracket expression goes to the matcher as it is, as the real
            # one's does: git's classes ("[[:alnum:]]") mean nothing to it.
            close = pattern.index("]", i + 2)
            out += pattern[i:close + 1]
            i = close + 1
            continue
        elif c == "\\" and i + 1 < len(pattern):
            i += 1
            out += re.escape(pattern[i])
        else:
            out += re.escape(c)
        i += 1
    return out


def read_patterns(path, base):
    """The patterns of one ignore file, each with the folder (relative to the
    working folder, "" for it) it applies below."""
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError:
        return []
    return [(line.strip(), base) for line in lines if line.strip() and not line.strip().startswith("#")]


def matches(rules, rel, is_dir):
    """Whether the last rule that names `rel` ignores it (gitignore rules)."""
    import re  # imported where used: most starts never need it
    ignored = False
    for raw, base in rules:
        negate = raw.startswith("!")
        p = raw[1:] if negate else raw
        dir_only = p.endswith("/")
        p = p.rstrip("/")
        if not p or (dir_only and not is_dir):
            continue
        if base:
            if not rel.startswith(base + "/"):
                continue
            sub = rel[len(base) + 1:]
        else:
            sub = rel
        anchored = "/" in p
        regex = pattern_regex(p.lstrip("/"))
        hit = re.fullmatch(regex, sub) if anchored else re.fullmatch(regex, sub.rsplit("/", 1)[-1])
        if hit:
            ignored = not negate
    return ignored


def ignored_by(rules, rel):
    """A path is left out when it or a folder above it is ignored."""
    parts = rel.split("/")
    for n in range(1, len(parts)):
        if matches(rules, "/".join(parts[:n]), True):
            return True
    return matches(rules, rel, False)


def in_git_repository(folder):
    while True:
        if os.path.exists(os.path.join(folder, ".git")):
            return True
        parent = os.path.dirname(folder)
        if parent == folder:
            return False
        folder = parent


def left_out(full):
    """Whether today's command line leaves a file named with "@" out of the
    prompt: in a git repository what the folder's `.git/info/exclude` and the
    `.gitignore` files from the folder down name (unless respectGitIgnore is
    off), what its `.geminiignore` names (unless respectGeminiIgnore is off),
    and always what the custom ignore files name. Files outside the folder
    are not filtered."""
    cwd = os.getcwd()
    rel = os.path.relpath(os.path.abspath(full), cwd)
    if rel.startswith(".."):
        return False
    settings = merged_filtering()
    custom = []
    for name in settings["customIgnoreFilePaths"]:
        custom += read_patterns(os.path.join(cwd, name), "")
    if custom and ignored_by(custom, rel):
        return True
    if settings["respectGitIgnore"] and in_git_repository(cwd):
        rules = [(".git", "")] + read_patterns(os.path.join(cwd, ".git", "info", "exclude"), "")
        parts = rel.split("/")
        for n in range(len(parts)):
            base = "/".join(parts[:n])
            if n and ignored_by(rules, base):
                break
            rules += read_patterns(os.path.join(cwd, base, ".gitignore"), base)
        if ignored_by(rules, rel):
            return True
    if settings["respectGeminiIgnore"]:
        rules = read_patterns(os.path.join(cwd, ".geminiignore"), "")
        if rules and ignored_by(rules, rel):
            return True
    return False


IMAGE_TYPES = {".png": "image/png", ".jpg": "image/jpeg", ".jpeg": "image/jpeg", ".gif": "image/gif",
               ".webp": "image/webp", ".bmp": "image/bmp", ".tif": "image/tiff", ".tiff": "image/tiff",
               ".heic": "image/heic", ".heif": "image/heif"}


def file_type(full, data):
    """What the model gets of a referenced file, decided as today's command
    line decides it: by the file's name alone for an image (its media type),
    else "binary" for bytes that are not text (it sends only "Cannot display
    content of binary file"), else "text/plain"."""
    mime = IMAGE_TYPES.get(os.path.splitext(full)[1].lower())
    if mime:
        return mime
    if b"\0" in data[:4096]:
        return "binary"
    try:
        data[:4096].decode("utf-8")
    except UnicodeDecodeError as e:
        if e.start < min(len(data), 4096) - 4:
            return "binary"
    return "text/plain"


# What today's command line takes as an "@" reference: a quoted text, or
# escapes and characters up to white space or one of `,;!?()[]{}` (a "." ends
# it before white space or at the end). Escapes are undone afterwards.
AT_REFERENCE = r'(?<!\\)@(?:(?:"[^"]*")|(?:\\.|[^ \t\n\r,;!?()\[\]{}.]|\.(?![ \t\n\r]|\Z)))+'


def at_references(prompt):
    """The matches of AT_REFERENCE in a prompt (none without an "@")."""
    if "@" not in prompt:
        return []
    import re  # imported where used: most starts never need it
    return re.finditer(AT_REFERENCE, prompt)


def workspace_dirs():
    """The working folder and the folders of --include-directories (each
    argument split at commas), as real paths."""
    dirs = [os.path.realpath(os.getcwd())]
    for i, a in enumerate(ARGS):
        if a == "--include-directories" and i + 1 < len(ARGS):
            for d in ARGS[i + 1].split(","):
                d = d.strip()
                if d and os.path.isdir(d):
                    dirs.append(os.path.realpath(d))
    return dirs


def within(path, folder):
    return path == folder or path.startswith(folder.rstrip("/") + "/")


def glob_first(pattern_text, folder):
    """The first file of `**/*<text>*` below `folder`, as the real glob tool
    lists them: newest first, what the ignore rules name left out."""
    import re  # imported where used: most starts never need it
    regex = "(?:.*/)?" + "[^/]*" + re.escape(pattern_text).replace("/", "/") + "[^/]*"
    found = []
    for root, dirs, files in os.walk(folder):
        dirs[:] = [d for d in dirs if d not in (".git", "node_modules")]
        for name in files:
            full = os.path.join(root, name)
            rel = os.path.relpath(full, folder)
            if re.fullmatch(regex, rel) and not left_out(full):
                found.append(full)
    found.sort(key=lambda f: -os.path.getmtime(f))
    return found[0] if found else None


def resolve_reference(path):
    """The file an "@" reference reads, as the real one finds it: none when
    its ignore rules name it; the file when it exists in a workspace folder;
    else the first match of a search for `**/*<path>*`."""
    cwd = os.getcwd()
    full = path if os.path.isabs(path) else os.path.join(cwd, path)
    if left_out(full):
        return None
    real = os.path.realpath(full)
    if any(within(real, d) for d in workspace_dirs()) and os.path.isfile(real):
        return full
    for d in workspace_dirs():
        hit = glob_first(path, d)
        if hit:
            return hit
    return None


def user_content(prompt):
    """The user message as today's command line records it. When "@path"
    references of the prompt name files, `content` holds its own rewrite of the
    prompt (text and references joined by blanks, escapes undone, paths under
    the folder made relative) and the files between its "Content from
    referenced files" lines, and `displayContent` the prompt as it came."""
    text, files, last = [], [], 0
    for m in at_references(prompt):
        if prompt[last:m.start()].strip():
            text.append(prompt[last:m.start()].strip())
        last = m.end()
        import re  # imported where used: most starts never need it
        path = re.sub(r"\\(.)", r"\1", m.group(0)[1:])
        hit = resolve_reference(path)
        if hit:
            files.append(hit)
            cwd = os.getcwd().rstrip("/") + "/"
            path = hit[len(cwd):] if hit.startswith(cwd) else hit
        text.append("@" + path)
    if prompt[last:].strip():
        text.append(prompt[last:].strip())
    datas, types = [], []
    for full in files:
        import base64  # imported where used: most starts never need it
        with open(full, "rb") as f:
            raw = f.read()
        datas.append(base64.b64encode(raw).decode("ascii"))
        types.append(file_type(full, raw))
    record({"event": "files", "files": files, "data": datas, "types": types})
    if not files:
        return {"content": [{"text": prompt}]}
    parts = [{"text": " ".join(text)}, {"text": "\n--- Content from referenced files ---"}]
    for full, data, mime in zip(files, datas, types):
        if mime == "binary":
            parts.append({"text": "Cannot display content of binary file: " + full})
            continue
        parts.append({"inlineData": {"data": data, "mimeType": mime}})
    parts.append({"text": "\n--- End of content ---"})
    return {"content": parts, "displayContent": [{"text": prompt}]}


def thought_text(thought):
    """The thought part a recorded thought came from."""
    subject = thought.get("subject") or ""
    description = thought.get("description") or ""
    if subject:
        return ("**%s** %s" % (subject, description)).strip()
    return description


def sent_content(message):
    """A message's content as the command line sent it to the model: parts, an
    answer's thoughts as parts marked `"thought": true` in front of its text."""
    content = message.get("content")
    if isinstance(content, str):
        content = [{"text": content}] if content else []
    if message.get("type") == "gemini":
        thoughts = [{"text": thought_text(t), "thought": True} for t in message.get("thoughts") or []
                    if isinstance(t, dict) and thought_text(t)]
        content = thoughts + (content or [])
    return content


def as_sent(message, stamp):
    """A message as the command line sets it again from what it sent the model:
    its parts only, stamped anew, without "displayContent"."""
    return {"id": message.get("id"), "timestamp": stamp, "type": message.get("type"), "content": sent_content(message)}


def parse_thought(raw):
    """A thought part as the command line records it: a **bold** subject, if
    any, and the rest as its description."""
    import re  # imported where used: most starts never need it
    m = re.search(r"\*\*(.*?)\*\*", raw)
    if not m:
        return {"subject": "", "description": raw.strip()}
    return {"subject": m.group(1).strip(), "description": (raw[:m.start()] + raw[m.end():]).strip()}


def chat_paths(ctx):
    gdir = gemini_dir()
    name = project_name()
    register_project(gdir, name)
    chats = os.path.join(gdir, "tmp", name, "chats")
    os.makedirs(chats, exist_ok=True)
    return chats


def append_lines(path, lines):
    with open(path, "a", encoding="utf-8") as f:
        for line in lines:
            f.write(json.dumps(line, separators=(",", ":"), ensure_ascii=False) + "\n")


def open_chat(ctx, state):
    """What today's command line writes at its start, before its first output
    line: a header and the context block in the file of the current minute
    (`chat_minute` stands in for it). A resumed session then goes on in the
    file it began in: the session id is set again there and, as the command
    line sends the model the conversation so far, every message with it. So a
    session continued in a later minute leaves a further file that holds only
    the header and the context block."""
    if state.get("chat"):
        return
    chats = chat_paths(ctx)
    session = ctx["$session"]
    start = now_text()
    earlier = find_chat(chats, session)
    history = replay_messages(earlier) if earlier else None
    stamp = TABLE.get("chat_minute") or time.strftime("%Y-%m-%dT%H-%M", time.gmtime())
    fresh = os.path.join(chats, "session-%s-%s.jsonl" % (stamp, session[:8]))
    context = {"id": "ctx", "timestamp": start, "type": "user",
               "content": [{"text": "<session_context>\nThis is the Gemini CLI.\n</session_context>"}]}
    append_lines(fresh, [{"sessionId": session, "projectHash": "0" * 64, "startTime": start, "lastUpdated": start,
                          "kind": "main"}, {"$set": {"messages": [context]}}])
    path = fresh
    if earlier is not None:
        path = earlier
        if earlier == fresh:
            # In the same minute the context block just set again leaves the
            # reloaded chat without the earlier messages: they are set anew
            # from what was sent to the model.
            stamp = now_text()
            history = [context] + [as_sent(m, stamp) for m in history if m.get("id") != "ctx"]
        else:
            # In a later minute the messages keep their records; an answer's
            # content becomes the parts it was sent as.
            history = [dict(m, content=sent_content(m)) if m.get("type") == "gemini" else m for m in history]
        append_lines(path, [{"$set": {"sessionId": session}}, {"$set": {"messages": history}}])
    state["chat"] = path


def record_prompt(ctx, state):
    """The user message, recorded once the prompt goes to the model: right
    after the echo of the prompt (or before the first other line after the
    init line, when there is no echo)."""
    if state.get("prompt_recorded") or TABLE.get("no_chat"):
        return
    open_chat(ctx, state)
    user = {"id": fake_random.uuid4(), "timestamp": now_text(), "type": "user"}
    user.update(user_content(ctx["$prompt"]))
    append_lines(state["chat"], [user, {"$set": {"lastUpdated": now_text()}}])
    state["prompt_recorded"] = True


def record_answer(ctx, state):
    """The model's message with its thoughts, recorded once its stream has
    ended: before the result line."""
    if state.get("chat_written") or TABLE.get("no_chat"):
        return
    record_prompt(ctx, state)
    thoughts = list(TABLE.get("chat_thoughts", []))
    stamp = now_text()
    for raw in state.get("thought_parts") or []:
        t = parse_thought(raw)
        t["timestamp"] = stamp
        thoughts.append(t)
    append_lines(state["chat"], [
        {"id": fake_random.uuid4(), "timestamp": now_text(), "type": "gemini", "content": TABLE.get("reply", "hi from stub"),
         "thoughts": thoughts,
         "tokens": {"input": 100, "output": 5, "cached": 0, "thoughts": 0, "tool": 0, "total": 105},
         "model": ctx["$model"] or "gemini-2.5-flash"},
        {"$set": {"lastUpdated": now_text()}}])
    state["chat_written"] = True


# ---------------------------------------------------------------- session clean-up

RETENTION_UNITS = {"h": 3600, "d": 86400, "w": 7 * 86400, "m": 30 * 86400}


def read_retention():
    try:
        with open(os.path.join(gemini_dir(), "settings.json")) as f:
            settings = json.load(f)
        retention = (settings.get("general") or {}).get("sessionRetention") or {}
    except (OSError, ValueError, AttributeError):
        retention = {}
    return {"enabled": retention.get("enabled", True), "maxAge": retention.get("maxAge", "30d"),
            "maxCount": retention.get("maxCount")}


def chat_summary(path):
    """What the clean-up reads of a chat: None when it is broken (no session id
    or project hash, a subagent's, or no message worth resuming), else its
    session id and last update."""
    meta, messages = {}, []
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                if not line.strip():
                    continue
                try:
                    rec = json.loads(line)
                except ValueError:
                    continue
                if not isinstance(rec, dict) or "$rewindTo" in rec:
                    continue
                if "$set" in rec:
                    if isinstance(rec["$set"].get("messages"), list):
                        messages = list(rec["$set"]["messages"])
                    meta.update(rec["$set"])
                elif "id" in rec and "type" in rec:
                    messages = [m for m in messages if m.get("id") != rec["id"]] + [rec]
                else:
                    meta.update(rec)
    except OSError:
        return None
    if not meta.get("sessionId") or not meta.get("projectHash") or meta.get("kind") == "subagent":
        return None

    def text_of(content):
        if isinstance(content, str):
            return content
        if isinstance(content, list):
            return "".join(p.get("text", "") for p in content if isinstance(p, dict))
        return ""

    def resumable(m):
        t = text_of(m.get("content")).strip()
        if m.get("type") == "user":
            return bool(t) and not t.startswith(("/", "?", "<session_context>", "<hook_context>"))
        if m.get("type") == "gemini":
            return bool(t) or bool(m.get("toolCalls")) or bool(m.get("thoughts"))
        return False

    if not any(resumable(m) for m in messages):
        return None
    return {"id": meta["sessionId"], "lastUpdated": meta.get("lastUpdated") or meta.get("startTime") or ""}


def clean_up_sessions(current):
    """The session clean-up of today's command line at its start: broken chats,
    and chats past the retention, go; for each the files of every chat that
    shares its eight-character id are removed, but for the current session's."""
    retention = read_retention()
    if not retention["enabled"]:
        return
    chats = os.path.join(gemini_dir(), "tmp", project_name(), "chats")
    try:
        names = sorted(n for n in os.listdir(chats) if n.startswith("session-") and n.endswith((".json", ".jsonl")))
    except OSError:
        return
    summaries = {n: chat_summary(os.path.join(chats, n)) for n in names}
    doomed = [n for n in names if summaries[n] is None]
    import datetime  # imported where used: most starts never need it
    import re  # imported where used: most starts never need it
    match = re.match(r"^(\d+)([hdwm])$", str(retention["maxAge"] or ""))
    cutoff = None
    if match and int(match.group(1)) > 0:
        cutoff = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(
            seconds=int(match.group(1)) * RETENTION_UNITS[match.group(2)])
    for n in names:
        s = summaries[n]
        if s is None or n.find(current[:8]) >= 0 or cutoff is None:
            continue
        try:
            updated = datetime.datetime.fromisoformat(s["lastUpdated"].replace("Z", "+00:00"))
        except ValueError:
            continue
        if updated < cutoff:
            doomed.append(n)
    done, removed = set(), []
    for n in doomed:
        m = re.search(r"-([a-zA-Z0-9]{8})\.jsonl?$", n)
        if not m:
            continue
        if m.group(1) in done:
            continue
        done.add(m.group(1))
        for other in names:
            if not other.endswith(("-%s.json" % m.group(1), "-%s.jsonl" % m.group(1))):
                continue
            try:
                with open(os.path.join(chats, other), encoding="utf-8") as f:
                    head = json.loads(f.readline() or "{}")
            except (OSError, ValueError):
                head = {}
            if head.get("sessionId") != current:
                try:
                    os.unlink(os.path.join(chats, other))
                    removed.append(other)
                except OSError:
                    pass
    if removed:
        record({"event": "cleanup", "removed": removed})


# ---------------------------------------------------------------- actions

def start_grandchild(spec):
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


def send_init(ctx, state):
    if state.get("init_sent"):
        return
    state["init_sent"] = True
    model = ctx["$model"] or "gemini-2.5-flash"
    send({"type": "init", "timestamp": now_text(), "session_id": ctx["$session"], "model": model})
    send({"type": "message", "timestamp": now_text(), "role": "user", "content": ctx["$prompt"]})


def default_turn(ctx, state):
    send_init(ctx, state)
    events = []
    for piece in TABLE.get("reply_deltas", ["hi from ", "stub"]):
        events.append({"type": "message", "timestamp": now_text(), "role": "assistant", "content": piece,
                       "delta": True})
    events.append({"type": "result", "timestamp": now_text(), "status": "success",
                   "stats": {"total_tokens": 105, "input_tokens": 100, "output_tokens": 5, "cached": 0,
                             "input": 100, "duration_ms": 153, "tool_calls": 0}})
    for e in events:
        send(e)


def tool_call(spec):
    """One tool call as today's command line reports it: the `tool_use` line
    names the tool, its `tool_result` line carries only the id."""
    name = spec.get("name", "run_shell_command")
    tool_id = spec.get("id", "%s__%s_%d_0" % (name, name, int(time.time() * 1000)))
    send({"type": "tool_use", "timestamp": now_text(), "tool_name": name, "tool_id": tool_id,
          "parameters": spec.get("parameters", {"command": "echo done", "description": "echo"})})
    if "sleep_ms" in spec:
        time.sleep(spec["sleep_ms"] / 1000.0)
    if "hold" in spec:
        while not os.path.exists(spec["hold"]):
            time.sleep(0.01)
    send({"type": "tool_result", "timestamp": now_text(), "tool_id": tool_id,
          "status": spec.get("status", "success"), "output": spec.get("output", "done")})


def run_actions(actions, ctx, state):
    global STDOUT_OPEN
    for action in actions or []:
        if "touch" in action:
            with open(action["touch"], "w") as f:
                f.write("1")
        if "hold" in action:
            while not os.path.exists(action["hold"]):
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
        if action.get("init"):
            send_init(ctx, state)
        if action.get("default_turn"):
            default_turn(ctx, state)
        if "tool_call" in action:
            tool_call(action["tool_call"])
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
        if "big_line" in action:
            # One assistant delta whose text is that many "x".
            n = int(action["big_line"])
            line = '{"type":"message","role":"assistant","content":"' + "x" * n + '","delta":true}\n'
            write_bytes(line.encode("ascii"))
        if "repeat" in action:
            template = json.dumps(action["template"], separators=(",", ":"), ensure_ascii=False)
            lines = [template.replace("$i", str(i)) for i in range(action["repeat"])]
            write_bytes(("\n".join(lines) + "\n").encode("utf-8"))
        if action.get("write_chat"):
            record_answer(ctx, state)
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
            os._exit(int(action["exit"]))


def choose_rule(prompt):
    for rule in TABLE.get("responses", []):
        if rule.get("contains", "") in prompt:
            return rule
    if "on_message" in TABLE:
        return {"actions": TABLE["on_message"]}
    return {"actions": [{"default_turn": True}]}


def main():
    if "--version" in ARGS or "-v" in ARGS:
        print(TABLE.get("version", "0.61.0"))
        sys.exit(0)
    env = {k: os.environ.get(k) for k in TABLE.get("env_keys", [])}
    record({"event": "start", "argv": ARGS, "cwd": os.getcwd(), "env": env})
    if TABLE.get("pid_file"):
        with open(TABLE["pid_file"] + ".tmp", "w") as f:
            f.write(str(os.getpid()))
        os.rename(TABLE["pid_file"] + ".tmp", TABLE["pid_file"])
    trusted = os.environ.get("GEMINI_CLI_TRUST_WORKSPACE") == "true" or "--skip-trust" in ARGS
    if not trusted:
        sys.stderr.write(UNTRUSTED + "\n")
        sys.stderr.flush()
        sys.exit(55)
    session = arg_after("--resume", "-r") or TABLE.get("session_id") or fake_random.uuid4()
    if TABLE.get("strict_resume") and arg_after("--resume", "-r"):
        session = resume_as_recorded(session)
    ctx = {"$session": session, "$model": arg_after("--model", "-m") or "", "$prompt": ""}
    state = {"chat_written": False}
    clean_up_sessions(session)
    if not TABLE.get("no_chat"):
        open_chat(ctx, state)
    run_actions(TABLE.get("on_start"), ctx, state)
    prompt = arg_after("--prompt", "-p")
    if prompt is None:
        prompt = ""
    if prompt == "":
        # A long prompt arrives on standard input.
        prompt = sys.stdin.read()
        record({"event": "stdin", "length": len(prompt), "text": prompt[:200]})
    ctx["$prompt"] = prompt
    record({"event": "prompt", "prompt": prompt})
    rule = choose_rule(prompt)
    state["thought_parts"] = rule.get("thought_parts", TABLE.get("thought_parts", []))
    CHAT["ctx"], CHAT["state"] = ctx, state
    run_actions(rule.get("actions", []), ctx, state)
    record_answer(ctx, state)
    OUT.flush()
    if RESULT_SENT[0]:
        # Like the real one, it runs on for a while after its result line,
        # its output still open.
        time.sleep(TABLE.get("linger_ms", 2000) / 1000.0)
        record({"event": "lingered"})
    sys.exit(int(TABLE.get("exit_code", 0)))


def run():
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    main()
