#!/usr/bin/env python3
"""Hand check with the real engine command lines (never part of the tests):
what a finished turn left running (a `nohup python3 -m http.server` and a
`setsid sleep`, started by the turn's shell tool) runs on after the turn and
ends with remove_workspace, remove_worktree (the turn ran in a worktree),
remove_workspace of a worktree's parent (remove_parent), SIGKILL of the
daemon then a start on the same data directory (sigkill), or a graceful stop
(sigterm, sigint, sighup, sigquit); a process the check started itself in the
same folder survives.

usage: finished_turn_leftovers.py ENGINE WAY TRIAL
  ENGINE claude|gemini|opencode. Appends one JSON line to $HC_ROOT/results.jsonl.
Needs: the engines' command lines first on ENGINE_PATH (default
/tmp/engines/node_modules/.bin), a loopback stub model on STUB_PORT whose
`/ctl` prefix answers a shell tool call with the command the file
$HC_ROOT/ctl.json names (started with STUB_CTL=$HC_ROOT/ctl.json), and the
daemon HC_DAEMON (default: this checkout's build/release). HC_HIDDEN=1 starts
instead leftovers that hide the daemon's mark (`nohup env -i python3 …`, and
`setsid -f env -i` of a program that writes its title over its environment). Every run gets a
private HOME, data directory and workspace under $HC_ROOT/trials.
"""
import json, os, signal, socket, subprocess, sys, time, shutil, urllib.request

ROOT = os.environ.get('HC_ROOT', '/tmp/velto-hand-checks')
STUB_PORT = int(os.environ.get('STUB_PORT', '18794'))
DAEMON = os.environ.get('HC_DAEMON', os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'build',
                                                   'release', 'src', 'server', 'velto_daemon'))
ENGINE_PATH = os.environ.get('ENGINE_PATH', '/tmp/engines/node_modules/.bin')
TOKEN = 'hc-token'


def log(*a):
    print(time.strftime('%H:%M:%S'), *a, flush=True)


def alive(pid):
    try:
        with open('/proc/%d/stat' % pid) as f:
            st = f.read().rsplit(')', 1)[1].split()[0]
        return st not in ('Z', 'X')
    except OSError:
        return False


def wait_for(cond, secs):
    end = time.time() + secs
    while time.time() < end:
        if cond():
            return True
        time.sleep(0.1)
    return cond()


class Conn:
    def __init__(self, port):
        self.s = socket.create_connection(('127.0.0.1', port))
        self.f = self.s.makefile('rb')
        self.next = 1
        self.notes = []

    def call(self, method, params=None, timeout=120):
        i = self.next
        self.next += 1
        msg = {'id': i, 'method': method}
        if params is not None:
            msg['params'] = params
        self.s.sendall((json.dumps(msg) + '\n').encode())
        self.s.settimeout(timeout)
        while True:
            line = self.f.readline()
            if not line:
                raise RuntimeError('connection closed waiting for %s' % method)
            j = json.loads(line)
            if j.get('id') == i:
                if 'error' in j:
                    raise RuntimeError('%s: %s' % (method, j['error']))
                return j['result']
            self.notes.append(j)

    def wait_note(self, pred, timeout):
        end = time.time() + timeout
        for n in self.notes:
            if pred(n):
                return n
        while time.time() < end:
            self.s.settimeout(max(0.1, end - time.time()))
            try:
                line = self.f.readline()
            except socket.timeout:
                break
            if not line:
                break
            j = json.loads(line)
            self.notes.append(j)
            if pred(j):
                return j
        return None


def env_for(home):
    e = {
        'HOME': home,
        'PATH': ENGINE_PATH + ':/usr/local/bin:/usr/bin:/bin',
        'SHELL': '/bin/sh',
        'LANG': 'C.UTF-8',
        'TMPDIR': os.path.join(home, 'tmp'),
        'DISABLE_AUTOUPDATER': '1',
        'IS_SANDBOX': '1',
        'ANTHROPIC_BASE_URL': 'http://127.0.0.1:%d/ctl' % STUB_PORT,
        'ANTHROPIC_API_KEY': 'dummy-key',
        'OPENCODE_DISABLE_MODELS_FETCH': '1',
        'OPENCODE_DISABLE_AUTOUPDATE': '1',
        'OPENCODE_DISABLE_LSP_DOWNLOAD': '1',
        'CODEX_HOME': os.path.join(home, '.codex'),
    }
    return e


def make_home(home):
    os.makedirs(os.path.join(home, 'tmp'), exist_ok=True)
    os.makedirs(os.path.join(home, '.claude'), exist_ok=True)
    with open(os.path.join(home, '.claude', 'settings.json'), 'w') as f:
        json.dump({'env': {'DISABLE_AUTOUPDATER': '1'}}, f)
    os.makedirs(os.path.join(home, '.velto'), exist_ok=True)
    with open(os.path.join(home, '.velto', 'config.json'), 'w') as f:
        json.dump({'gemini': {'auth_mode': 'gemini_api_key', 'env': {
            'GEMINI_API_KEY': 'dummy-key',
            'GOOGLE_GEMINI_BASE_URL': 'http://127.0.0.1:%d/ctl' % STUB_PORT,
            'GEMINI_CLI_TRUST_WORKSPACE': 'true'}}}, f)
    os.makedirs(os.path.join(home, '.config', 'opencode'), exist_ok=True)
    with open(os.path.join(home, '.config', 'opencode', 'opencode.json'), 'w') as f:
        json.dump({'provider': {'stub': {'npm': '@ai-sdk/openai-compatible', 'name': 'stub', 'options': {
            'baseURL': 'http://127.0.0.1:%d/ctl/v1' % STUB_PORT, 'apiKey': 'dummy'},
            'models': {'stub-model': {'name': 'stub-model'}}}}}, f)
    os.makedirs(os.path.join(home, '.codex'), exist_ok=True)
    with open(os.path.join(home, '.codex', 'config.toml'), 'w') as f:
        f.write('model = "stub-model"\nmodel_provider = "stub"\n\n[model_providers.stub]\nname = "stub"\n'
                'base_url = "http://127.0.0.1:%d/ok/v1"\nwire_api = "responses"\nenv_key = "STUB_KEY"\n' % STUB_PORT)


def start_daemon(env, data, errpath):
    err = open(errpath, 'ab')
    p = subprocess.Popen([DAEMON, '--listen', '127.0.0.1:0', '--data-dir', data, '--token', TOKEN],
                         env=env, stdin=subprocess.DEVNULL, stdout=err, stderr=err, start_new_session=True)
    port = None
    end = time.time() + 120
    while time.time() < end and port is None:
        if p.poll() is not None:
            raise RuntimeError('daemon exited %s' % p.returncode)
        with open(errpath, 'rb') as f:
            for line in f.read().decode(errors='replace').splitlines():
                if 'velto_daemon listening on ' in line:
                    port = int(line.split('listening on ')[1].split()[0].rsplit(':', 1)[1])
        time.sleep(0.1)
    if port is None:
        raise RuntimeError('daemon did not listen')
    return p, port


def connect(port):
    c = Conn(port)
    c.call('auth', {'token': TOKEN})
    return c


def free_port():
    s = socket.socket()
    s.bind(('127.0.0.1', 0))
    p = s.getsockname()[1]
    s.close()
    return p


def http_up(port):
    try:
        urllib.request.urlopen('http://127.0.0.1:%d/' % port, timeout=2).read()
        return True
    except Exception:
        return False


def read_pid(path):
    try:
        return int(open(path).read().strip())
    except Exception:
        return 0


def main():
    engine, way, trial = sys.argv[1], sys.argv[2], sys.argv[3]
    tdir = os.path.join(ROOT, 'trials', '%s-%s-%s' % (engine, way, trial))
    shutil.rmtree(tdir, ignore_errors=True)
    home = os.path.join(tdir, 'home')
    data = os.path.join(tdir, 'data')
    ws = os.path.join(tdir, 'ws')
    os.makedirs(ws)
    os.makedirs(ROOT, exist_ok=True)
    make_home(home)
    env = env_for(home)
    subprocess.run('git init -q -b main . && git -c user.name=t -c user.email=t@t commit -q --allow-empty -m start',
                   shell=True, cwd=ws, check=True, env=env)
    errpath = os.path.join(tdir, 'daemon.err')
    res = {'engine': engine, 'way': way, 'trial': trial, 'ok': False}
    daemon = None
    stranger = None
    left = []
    try:
        daemon, port = start_daemon(env, data, errpath)
        c = connect(port)
        w = c.call('add_workspace', {'path': ws}, 180)['id']
        target = w
        if way in ('remove_worktree', 'remove_parent'):
            target = c.call('add_worktree', {'parentId': w, 'branch': 'feat-%s' % trial, 'baseRef': 'main',
                                             'publishToOrigin': False}, 180)['id']
        if engine == 'opencode':
            s = c.call('get_app_settings')
            s['opencodeEnabled'] = True
            c.call('update_app_settings', {'settings': s})
        http_port = free_port()
        pf_http = os.path.join(tdir, 'http.pid')
        pf_sleep = os.path.join(tdir, 'sleep.pid')
        cmd = ('nohup python3 -m http.server %d --bind 127.0.0.1 >/dev/null 2>&1 & echo $! > %s; '
               'setsid sleep 600 >/dev/null 2>&1 & echo $! > %s; echo started' % (http_port, pf_http, pf_sleep))
        if os.environ.get('HC_HIDDEN') == '1':
            # Leftovers that hide the daemon's mark: a cleared environment, and
            # a double-forked program that writes its title over its environment.
            cmd = ('nohup env -i python3 -m http.server %d --bind 127.0.0.1 >/dev/null 2>&1 & echo $! > %s; '
                   'setsid -f env -i sh -c \'echo $$ > %s; exec perl -e "\\$0=q(devserver); sleep 600"\' '
                   '>/dev/null 2>&1; echo started' % (http_port, pf_http, pf_sleep))
        with open(os.path.join(ROOT, 'ctl.json'), 'w') as f:
            json.dump({'mode': 'tool', 'cmd': cmd}, f)
        model = {'claude': None, 'gemini': 'gemini-2.5-flash', 'opencode': 'stub/stub-model'}[engine]
        params = {'workspaceId': target, 'engine': engine, 'text': 'start the dev server', 'accessMode': 'full-access'}
        if model:
            params['model'] = model
        t0 = time.time()
        ans = c.call('engine_send_message', params, 120)
        turn = ans['turn']['id']

        def ended(n):
            m = n.get('params', {}).get('message', {})
            return m.get('method') in ('turn/completed', 'turn/error') and m.get('params', {}).get('turnId') == turn

        end = c.wait_note(ended, 240)
        if end is None:
            res['why'] = 'turn did not end'
            return res
        res['turn_end'] = end['params']['message']['method']
        res['turn_secs'] = round(time.time() - t0, 1)
        if res['turn_end'] != 'turn/completed':
            res['why'] = 'turn ended %s' % json.dumps(end['params']['message'])[:400]
            return res
        hp, sp = read_pid(pf_http), read_pid(pf_sleep)
        left = [p for p in (hp, sp) if p]
        if not (hp and sp):
            res['why'] = 'tool did not leave both processes (http %d, sleep %d)' % (hp, sp)
            return res
        # Give the engine's own process time to be reaped, then the leftovers must still run.
        ledger = os.path.join(data, 'engine-process-ledger.json')

        def reaped_row():
            try:
                return any(r.get('reaped') for r in json.load(open(ledger)).get('processes', []))
            except Exception:
                return False

        res['ledger_reaped_row'] = wait_for(reaped_row, 30)
        res['left_alive_after_turn'] = all(alive(p) for p in left) and wait_for(lambda: http_up(http_port), 10)
        if not res['left_alive_after_turn']:
            res['why'] = 'leftover ended with its turn'
            return res
        stranger = subprocess.Popen(['sleep', '3000'], cwd=ws, start_new_session=True)
        t1 = time.time()
        if way in ('remove_workspace', 'remove_worktree', 'remove_parent'):
            r = c.call('remove_workspace' if way == 'remove_parent' else way,
                       {'id': w if way == 'remove_parent' else target}, 120)
            res['answer'] = r
            res['gone_at_answer'] = not any(alive(p) for p in left)
        elif way in ('sigterm', 'sigint', 'sighup', 'sigquit'):
            daemon.send_signal(getattr(signal, way.upper()))
            daemon.wait(60)
            res['daemon_rc'] = daemon.returncode
        elif way == 'sigkill':
            c.s.close()
            daemon.send_signal(signal.SIGKILL)
            daemon.wait(60)
            res['alive_after_kill'] = all(alive(p) for p in left)
            t1 = time.time()
            daemon, port = start_daemon(env, data, errpath)
        res['left_gone'] = wait_for(lambda: not any(alive(p) for p in left), 15)
        res['gone_secs'] = round(time.time() - t1, 2)
        res['http_down'] = not http_up(http_port)
        res['stranger_alive'] = alive(stranger.pid)
        if way == 'sigkill':
            try:
                rows = json.load(open(ledger)).get('processes')
            except Exception:
                rows = None
            res['ledger_rows_after_start'] = rows if rows is None else len(rows)
        res['ok'] = bool(res['left_gone'] and res['stranger_alive'] and res['http_down']
                         and res.get('answer', {'ok': True}) == {'ok': True}
                         and (way != 'sigkill' or res['alive_after_kill']))
        if not res['ok']:
            res['why'] = 'see fields'
        return res
    except Exception as e:
        res['why'] = 'exception: %r' % (e,)
        return res
    finally:
        for p in left:
            if alive(p):
                try:
                    os.kill(p, signal.SIGKILL)
                except OSError:
                    pass
        if stranger:
            stranger.kill()
            stranger.wait()
        if daemon and daemon.poll() is None:
            daemon.send_signal(signal.SIGTERM)
            try:
                daemon.wait(60)
            except subprocess.TimeoutExpired:
                os.killpg(daemon.pid, signal.SIGKILL)
                daemon.wait()


if __name__ == '__main__':
    r = main()
    log(json.dumps(r))
    with open(os.path.join(ROOT, 'results.jsonl'), 'a') as f:
        f.write(json.dumps(r) + '\n')
