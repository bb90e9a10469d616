#!/usr/bin/env python3
"""Hand check with the real engine command lines (never part of the tests): a
daemon started with nohup from a terminal that has since closed (so it runs in
a session whose leader has ended, beside the user's own `sleep`) is killed
outright while a turn's tool runs; the next start ends the turn's processes
and leaves the user's process alone.

usage: leaderless_session_crash.py ENGINE TRIAL   (claude|gemini|opencode)
Needs what finished_turn_leftovers.py needs (the stub model on STUB_PORT,
started with STUB_CTL=$HC_ROOT/ctl.json). Appends one JSON line to
$HC_ROOT/results.jsonl.
"""
import json, os, shutil, signal, subprocess, sys, time

import finished_turn_leftovers as hc


def session_of(pid):
    try:
        with open('/proc/%d/stat' % pid) as f:
            return int(f.read().rsplit(')', 1)[1].split()[3])
    except OSError:
        return 0


def main():
    engine, trial = sys.argv[1], sys.argv[2]
    tdir = os.path.join(hc.ROOT, 'trials', 'leaderless-%s-%s' % (engine, trial))
    shutil.rmtree(tdir, ignore_errors=True)
    home, data, ws = (os.path.join(tdir, n) for n in ('home', 'data', 'ws'))
    os.makedirs(ws)
    os.makedirs(data)
    hc.make_home(home)
    env = hc.env_for(home)
    res = {'check': 'leaderless_session_crash', 'engine': engine, 'trial': trial, 'ok': False}
    err = os.path.join(tdir, 'daemon.err')
    # The terminal's shell: it starts the daemon with nohup and the user's own
    # process, then goes.
    script = ('nohup "$0" --listen 127.0.0.1:0 --data-dir "$1" --token "$2" >"$3" 2>&1 </dev/null & echo $! > "$4"/daemon.pid; '
              'sleep 3000 </dev/null >/dev/null 2>&1 & echo $! > "$4"/user.pid; exit 0')
    subprocess.run(['setsid', 'sh', '-c', script, hc.DAEMON, data, hc.TOKEN, err, tdir], env=env, check=True)
    daemon = hc.read_pid(os.path.join(tdir, 'daemon.pid'))
    user = hc.read_pid(os.path.join(tdir, 'user.pid'))
    res['same_session'] = session_of(daemon) == session_of(user) != 0
    res['leader_gone'] = not hc.alive(session_of(user))
    port = None
    end = time.time() + 120
    while port is None and time.time() < end:
        text = open(err, errors='replace').read() if os.path.exists(err) else ''
        for line in text.splitlines():
            if 'velto_daemon listening on ' in line:
                port = int(line.split('listening on ')[1].split()[0].rsplit(':', 1)[1])
        time.sleep(0.1)
    c = hc.connect(port)
    w = c.call('add_workspace', {'path': ws}, 180)['id']
    if engine == 'opencode':
        s = c.call('get_app_settings')
        s['opencodeEnabled'] = True
        c.call('update_app_settings', {'settings': s})
    tool_pid = os.path.join(tdir, 'tool.pid')
    with open(os.path.join(hc.ROOT, 'ctl.json'), 'w') as f:
        json.dump({'mode': 'tool', 'cmd': 'echo $$ > %s; exec sleep 40' % tool_pid}, f)
    model = {'claude': None, 'gemini': 'gemini-2.5-flash', 'opencode': 'stub/stub-model'}[engine]
    params = {'workspaceId': w, 'engine': engine, 'text': 'run the tool', 'accessMode': 'full-access'}
    if model:
        params['model'] = model
    c.call('engine_send_message', params, 120)
    res['tool_ran'] = hc.wait_for(lambda: hc.read_pid(tool_pid) > 0 and hc.alive(hc.read_pid(tool_pid)), 120)
    tool = hc.read_pid(tool_pid)
    os.kill(daemon, signal.SIGKILL)
    # Gone from the table (reaped once its last thread has ended, which is
    # when its lock is let go), not merely a zombie.
    hc.wait_for(lambda: not os.path.exists('/proc/%d' % daemon), 30)
    res['tool_alive_after_kill'] = hc.alive(tool)
    second, _ = hc.start_daemon(env, data, os.path.join(tdir, 'second.err'))
    res['tool_gone'] = hc.wait_for(lambda: not hc.alive(tool), 15)
    res['user_alive'] = hc.alive(user)
    res['ok'] = bool(res['same_session'] and res['leader_gone'] and res['tool_ran'] and res['tool_alive_after_kill']
                     and res['tool_gone'] and res['user_alive'])
    second.send_signal(signal.SIGTERM)
    second.wait(60)
    for p in (user, tool):
        if hc.alive(p):
            os.kill(p, signal.SIGKILL)
    hc.log(json.dumps(res))
    with open(os.path.join(hc.ROOT, 'results.jsonl'), 'a') as f:
        f.write(json.dumps(res) + '\n')


if __name__ == '__main__':
    main()
