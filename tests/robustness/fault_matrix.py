#!/usr/bin/env python3
"""Every failure path of "set" and "get", through the real host, module and
platform: each path is set up in the root (service states, configuration,
the fault switch etc/faults.conf), one request is sent, and the answer
code, the module's log lines (host stderr) and the root's state afterwards
are compared with what must hold: the module's code as it answers it, and
a set that answers an error leaves nothing changed, since the host restores
its snapshot (the answer's "restored", one "undone" event per service the
restore acted on). Prints the table; exits 1 when any path does not match.
"""

import json
import os
import re
import socket
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the checkout
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import robust_host as rh  # noqa: E402

ENABLED, DISABLED = 0x11B00100, 0x11B00101
ENABLE_FAILED, DISABLE_FAILED = 0x11B00106, 0x11B00107
UNDONE, UNDO_FAILED = 0x11B00120, 0x11B00121
CHANGED = object()  # the value changes; to what is not fixed

DEFAULT_SYSTEM_CONF = 'supportssh="yes"\nhw_acc_cipher_support="yes"\n'
DEFAULT_SSHD_CONFIG = ("# managed by the fault matrix\nPort 22\nUsePAM yes\n"
                       "Subsystem sftp /usr/lib/openssh/sftp-server\n")
DEFAULT_SERVICES = {"ssh-shell": True, "sftp": True, "rsyncd": False, "telnet": False}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def set_services(root, states):
    for name, on in states.items():
        state = rh.service_state(root, name)
        state["enabled"] = "yes" if on else "no"
        rh.write_file(root, "var/lib/services/%s.state" % name,
                      "".join('%s="%s"\n' % kv for kv in state.items()))


class Path:
    """One failure path: `setup` changes the defaults, `request` is (version,
    method, params); the expectations are the HTTP status, the answer's
    code (None: success), the module's log messages as regexes in order, the
    state changes relative to the state before the request, and the answer's
    "restored" (True for a set that answers an error, unless given)."""

    def __init__(self, name, request, code, log, changes, faults="", services=None,
                 system_conf=DEFAULT_SYSTEM_CONF, sshd_config=DEFAULT_SSHD_CONFIG,
                 restored=None, status=200):
        self.name, self.request, self.code = name, request, code
        if restored is None and code is not None and request[1] == "set":
            restored = True
        self.restored = restored
        self.status = status
        self.log, self.changes, self.faults = log, changes, faults
        self.services = dict(DEFAULT_SERVICES, **(services or {}))
        self.system_conf, self.sshd_config = system_conf, sshd_config


def paths(new_port, host_port):
    cfg_err = r"\[0x0107 \S+:\d+\]"
    return [
        Path("set: parameter of the wrong type",
             (2, "set", {"ssh_port": str(new_port), "enable_telnet": True}),
             2402, [r"wrong the paramter: ssh_port"], {}),
        Path("set: port out of range (telnet switch undone)",
             (2, "set", {"ssh_port": 65536, "enable_telnet": True}),
             2402, [r"wrong the paramter: ssh_port"], {"events": [ENABLED, UNDONE]}),
        Path("set: telnet action refused",
             (1, "set", {"enable_telnet": True}), 2401, [r"cannot set action"], {},
             faults="ORVAServiceActionSet:4 fail"),
        Path("set: telnet not confirmed on (rolled back)",
             (1, "set", {"enable_telnet": True}), 2401, [r"There is no error setup"],
             {"events": [ENABLE_FAILED]}, faults="ORVAServiceActionSet:4 noeffect"),
        Path("set: telnet not confirmed off (rolled back)",
             (1, "set", {"enable_telnet": False}), 2401, [r"There is no error setup"],
             {"events": [DISABLE_FAILED]}, faults="ORVAServiceActionSet:4 noeffect",
             services={"telnet": True}),
        Path("set: supportssh not \"yes\" (telnet switch undone)",
             (1, "set", {"enable_telnet": True}), 2401, [r"cannot set action"],
             {"events": [ENABLED, UNDONE]},
             system_conf='supportssh="YES"\n'),
        Path("set: supportssh missing",
             (1, "set", {}), 2401, [r"cannot set action"], {}, system_conf=""),
        # The host reads "get" before and after each change for the audit
        # trail; where the configuration cannot be read, those reads log
        # their own failure around the one of "set".
        Path("set: configuration read fails",
             (2, "set", {"ssh_port": new_port}), 2401,
             [r"Failed to get ssh config\." + cfg_err, r"Failed to get SSH config\." + cfg_err,
              r"Failed to get ssh config\." + cfg_err], {},
             faults="ORVAServiceSSHConfGet fail"),
        Path("set: configuration unreadable (malformed Port line)",
             (2, "set", {"ssh_port": new_port}), 2401,
             [r"Failed to get ssh config\.\[0x0102 \S+:\d+\]",
              r"Failed to get SSH config\.\[0x0102 \S+:\d+\]",
              r"Failed to get ssh config\.\[0x0102 \S+:\d+\]"], {},
             sshd_config="Port twenty-two\n"),
        Path("set: port conflict (switch; telnet switch undone)",
             (2, "set", {"ssh_port": new_port, "enable_telnet": True}), 2403,
             [r"Port conflict\."], {"events": [ENABLED, UNDONE]},
             faults="WebUtils::IsPortConflict fail"),
        Path("set: port conflict (the host's own port)",
             (2, "set", {"ssh_port": host_port}), 2403, [r"Port conflict\."], {}),
        Path("set: configuration write fails (telnet switch undone)",
             (2, "set", {"ssh_port": new_port, "enable_telnet": True}), 2401,
             [r"Failed to set SSH config\." + cfg_err], {"events": [ENABLED, UNDONE]},
             faults="ORVAServiceSSHConfSet fail"),
        # The undo restarts the daemon's services on the old configuration:
        # the faulty restart fails again, and the answer says so.
        Path("set: restart of ssh-shell fails (old port back, restart refused again)",
             (2, "set", {"ssh_port": new_port}), 2401, [r"cannot restart ssh service"],
             {"events": [UNDO_FAILED, UNDONE]}, faults="OLIBServiceRestart:ssh-shell fail",
             restored=False),
        Path("set: restart of sftp fails (cipher option back, restart refused again)",
             (2, "set", {"ssh_hw_acc_cipher_only": True}), 2401,
             [r"cannot restart sftp service", r"cannot restart sshd"], {"events": [UNDO_FAILED]},
             faults="OLIBServiceRestart:sftp fail", services={"ssh-shell": False},
             restored=False),
        Path("set: restart of rsyncd fails (cipher option back, restart refused again)",
             (2, "set", {"ssh_hw_acc_cipher_only": True}), 2401,
             [r"cannot restart rsync service", r"cannot restart sshd"], {"events": [UNDO_FAILED]},
             faults="OLIBServiceRestart:rsyncd fail",
             services={"ssh-shell": False, "sftp": False, "rsyncd": True}, restored=False),
        Path("set: SSH start refused",
             (1, "set", {"enable_ssh": True}), 2401, [r"cannot set action"], {},
             faults="OLIBServiceStart:ssh-shell fail", services={"ssh-shell": False}),
        Path("set: SSH stop refused",
             (1, "set", {"enable_ssh": False}), 2401, [r"cannot set action"], {},
             faults="OLIBServiceStop:ssh-shell fail"),
        Path("set: SSH start not confirmed (stopped again; old port back)",
             (2, "set", {"enable_ssh": True, "ssh_port": new_port}), 2401,
             [r"There is no error setup"], {"events": [UNDONE]},
             faults="OLIBServiceStart:ssh-shell noeffect", services={"ssh-shell": False}),
        Path("set: SSH stop not confirmed (started again; rules put back)",
             (1, "set", {"enable_ssh": False}), 2401, [r"There is no error setup"], {},
             faults="OLIBServiceStop:ssh-shell noeffect"),
        # The module answers success, but the rules in force still hold the
        # old port only: the host undoes the change and says which check failed.
        Path("set: firewall reload fails (the host undoes it: 1022)",
             (2, "set", {"ssh_port": new_port}), 1022, [r"Failed to reload firewall rules"],
             {"events": [UNDONE, UNDONE]}, faults="ORVAFwRuleHup fail", status=502),
        Path("set: every step passes",
             (2, "set", {"ssh_port": new_port, "enable_telnet": True}), None, [],
             {"port": new_port, "telnet": True, "events": [ENABLED], "ssh-shell restarts": 1,
              "firewall": CHANGED}),
        Path("get v2: configuration read fails",
             (2, "get", {}), 2401, [r"Failed to get ssh config\." + cfg_err], {},
             faults="ORVAServiceSSHConfGet fail"),
        Path("get v2: sshd_config missing",
             (2, "get", {}), 2401, [r"Failed to get ssh config\.\[0x0101 \S+:\d+\]"], {},
             sshd_config=None),
        Path("get v1: configuration read fault does not matter",
             (1, "get", {}), None, [], {}, faults="ORVAServiceSSHConfGet fail"),
        Path("get v2: every step passes",
             (2, "get", {}), None, [], {}),
    ]


MODULE_LINE = re.compile(r"^orva-webapi-host\[\d+\]: (\S+):(\d+) (.*)$")


def module_messages(log_text):
    return [m.group(3) for m in map(MODULE_LINE.match, log_text.splitlines()) if m]


def run_path(host, path):
    root = host.root
    rh.remove_file(root, "etc/faults.conf")
    rh.write_file(root, "etc/system.conf", path.system_conf)
    if path.sshd_config is None:
        rh.remove_file(root, "etc/ssh/sshd_config")
    else:
        rh.write_file(root, "etc/ssh/sshd_config", path.sshd_config)
    set_services(root, path.services)
    before = rh.snapshot(root)
    if path.faults:
        rh.write_file(root, "etc/faults.conf", path.faults + "\n")
    log_start = len(host.log())

    version, method, params = path.request
    status, body = host.call(version, method, params)
    rh.remove_file(root, "etc/faults.conf")
    after = rh.snapshot(root)
    messages = module_messages(host.log()[log_start:])

    problems = []
    if body.get("restored") is False:
        # A failed undo stops changes until it is done: the administrator's
        # retry (revert) does it now that the fault is gone.
        retry = json.dumps({"api": "ORVA.Host", "version": 1, "method": "revert"})
        status_retry, _, retried = host.request(
            "POST", "/api", retry, dict(host.bearer(), **{"Content-Type": "application/json"}))
        if status_retry == 409:
            # The host's own retry (after a second) came first.
            _, _, retried = host.request(
                "GET", "/api?api=ORVA.Host&version=1&method=pending", None, host.bearer())
            if retried.get("data", {}).get("last") != "undone":
                problems.append("after the retry: %r" % retried)
        elif status_retry != 200 or retried.get("data", {}).get("restored") is not True:
            problems.append("retried undo answered %d %r" % (status_retry, retried))
    want_status = path.status
    code = rh.error_code(body)
    if status != want_status or code != path.code or (code is None and not body.get("success")):
        problems.append("answer %d %s, want %d %s" % (status, code, want_status, path.code))
    if body.get("restored") != path.restored:
        problems.append("restored %r, want %r" % (body.get("restored"), path.restored))
    if len(messages) != len(path.log) or not all(
            re.fullmatch(want, got) for want, got in zip(path.log, messages)):
        problems.append("log %r, want %r" % (messages, path.log))
    expected = dict(before)
    for key, value in path.changes.items():
        if key == "events":
            expected[key] = before[key] + tuple(value)
        elif key.endswith(" restarts"):
            expected[key] = before[key] + value
        else:
            expected[key] = value
    for key in sorted(set(expected) | set(after)):
        want = expected.get(key)
        got = after.get(key)
        if want is CHANGED:
            if got == before.get(key):
                problems.append("%s unchanged" % key)
        elif got != want:
            problems.append("%s %r, want %r" % (key, got, want))
    kept = {k: v for k, v in path.changes.items() if v is not CHANGED}
    return problems, messages, kept


def main():
    host = rh.Host()
    failures = 0
    rows = []
    try:
        for path in paths(free_port(), host.port):
            problems, messages, kept = run_path(host, path)
            failures += bool(problems)
            rows.append((path, problems, messages))
        alive = host.alive()
    finally:
        exit_status = host.stop()
        reports = host.sanitizer_reports()
        token_logged = host.token in host.log()
        host.cleanup()

    width = max(len(p.name) for p, _, _ in rows)
    print("%-*s  %-6s  %-5s  %s" % (width, "path", "answer", "match", "log / changed state"))
    for path, problems, messages in rows:
        answer = "ok" if path.code is None else str(path.code)
        changed = ", ".join("%s=%s" % (k, [hex(e) for e in v] if k == "events" else
                                       ("changed" if v is CHANGED else v))
                            for k, v in path.changes.items()) or "nothing"
        print("%-*s  %-6s  %-5s  %s | %s" % (width, path.name, answer,
                                             "yes" if not problems else "NO",
                                             "; ".join(messages) or "-", changed))
        for problem in problems:
            print("%*s  -> %s" % (width, "", problem))
    print("fault matrix: %d of %d paths matched" % (len(rows) - failures, len(rows)))
    if not alive or exit_status != 0 or reports or token_logged:
        print("host: alive=%s exit=%s sanitizer reports=%r admin token logged=%s" %
              (alive, exit_status, reports[:5], token_logged))
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
