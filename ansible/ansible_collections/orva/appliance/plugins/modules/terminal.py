#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright 2026 the ORVA authors. All rights reserved.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: terminal
short_description: Terminal access of an ORVA appliance (SSH shell, telnet, SSH port, cipher option)
version_added: 1.0.0
description:
  - Brings the SSH shell, telnet, the SSH daemon's port and its hardware-accelerated-cipher option of one
    appliance to the given state through the appliance's web API (C(ORVA.Core.Terminal) version 2).
  - Reads the settings first and changes only the ones that differ; nothing given, nothing changed.
  - With C(confirm_timeout) the appliance keeps the change only once this module has checked from the
    controller that the appliance still answers (and that a moved SSH port greets); otherwise the change is
    undone and the task fails.
author:
  - ORVA authors (@orva)
extends_documentation_fragment:
  - orva.appliance.connection
options:
  ssh:
    description:
      - Whether the SSH shell service is on.
    type: bool
  telnet:
    description:
      - Whether the telnet service is on.
    type: bool
  ssh_port:
    description:
      - The SSH daemon's port, 1 to 65535. A port another service uses is refused by the appliance
        (code 2403).
    type: int
  hw_cipher_only:
    description:
      - Whether the SSH daemon offers only the hardware-accelerated ciphers.
    type: bool
  confirm_timeout:
    description:
      - Seconds (30 to 600) the appliance waits for a confirmation of the change before it undoes the change
        by itself.
      - After the change the module checks from the controller that the API still answers with the new
        settings and, when the SSH port changed or the SSH shell was switched on, that the SSH port of
        C(ssh_check_host) greets with C(SSH-) within C(timeout) seconds. If both hold it confirms the change;
        otherwise it asks the appliance to undo it at once (or, when the API does not answer, waits for the
        window to end), waits until the previous settings are back and fails with the reason.
      - Without it the change is kept at once.
    type: int
  ssh_check_host:
    description:
      - The address the SSH check of C(confirm_timeout) connects to. Default the host name of C(url).
    type: str
notes:
  - Check mode reads the settings and reports what would change; it changes nothing. With C(user)/C(password)
    it still logs in and out, which the appliance's audit trail records.
  - When nothing differs but the appliance holds a change that waits for its confirmation (made from the page,
    or left by a run whose answer was lost), the settings shown are undone at that window's end, so the task
    fails with code 1013. When something differs the appliance itself refuses the change with 1013. Check
    mode warns of a held change either way.
  - Supports C(--diff) (the four settings before and after).
seealso:
  - module: orva.appliance.terminal_info
'''

EXAMPLES = r'''
- name: SSH on port 2222, telnet off, hardware ciphers only; kept once SSH answers there
  orva.appliance.terminal:
    url: "https://{{ inventory_hostname }}:8443"
    token: "{{ orva_token }}"
    ca_path: "certs/{{ inventory_hostname }}.pem"
    ssh: true
    telnet: false
    ssh_port: 2222
    hw_cipher_only: true
    confirm_timeout: 90

- name: Telnet off, as an account of the orva-admin group
  orva.appliance.terminal:
    url: https://appliance1.example.net:8443
    user: alice
    password: "{{ alice_password }}"
    ca_path: certs/appliance1.pem
    telnet: false
'''

RETURN = r'''
before:
  description: The four settings before the task.
  returned: success
  type: dict
  sample: {"ssh": true, "telnet": false, "ssh_port": 22, "hw_cipher_only": false}
after:
  description: The four settings after the task (in check mode, what they would be).
  returned: success
  type: dict
  sample: {"ssh": true, "telnet": false, "ssh_port": 2222, "hw_cipher_only": true}
changes:
  description: The settings the task changed (or would change), with their new values.
  returned: always
  type: dict
  sample: {"ssh_port": 2222, "hw_cipher_only": true}
confirmed:
  description: Whether a change made with C(confirm_timeout) was confirmed.
  returned: when confirm_timeout was given and something changed
  type: bool
pending_id:
  description: The appliance's id of the change made with C(confirm_timeout).
  returned: when confirm_timeout was given and something changed
  type: str
  sample: change-1766683200-1
restored:
  description: Whether the appliance is back on its previous settings after a failed change.
  returned: failure, when the appliance said so or the module checked it
  type: bool
pending:
  description: The change the appliance holds for its confirmation.
  returned: when the appliance holds a pending change and nothing differed (or in check mode)
  type: dict
  sample: {"pending": true, "id": "change-000000000001", "api": "ORVA.Core.Terminal", "method": "set",
           "remaining": 41}
code:
  description: The host's or the terminal module's error code of a failed request.
  returned: failure, when the appliance answered with a code
  type: int
  sample: 2403
code_meaning:
  description: What C(code) means.
  returned: failure, when the appliance answered with a code
  type: str
  sample: port used by another service
http_status:
  description: The HTTP status of the failed answer.
  returned: failure, when the appliance answered
  type: int
  sample: 409
'''

import time

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.orva.appliance.plugins.module_utils.appliance import (
    CONNECTION_ARGS, CONNECTION_MUTUALLY_EXCLUSIVE, CONNECTION_REQUIRED_ONE_OF,
    CONNECTION_REQUIRED_TOGETHER, ERROR_MEANINGS, HOST_API, TERMINAL_API, Appliance, ApplianceError,
    ssh_greets)
from ansible_collections.orva.appliance.plugins.module_utils.terminal_settings import (
    SETTINGS, api_params, read_settings, render)

MIN_WINDOW = 30
MAX_WINDOW = 600
CHANGE_PENDING = 1013
ALREADY_RESTORED = 1015


def held_change(appliance):
    """The change the appliance holds for its confirmation, or None."""
    try:
        pending = appliance.call(HOST_API, 1, "pending")["data"]
    except ApplianceError:
        return None  # a host without the method holds none
    return pending if pending.get("pending") else None


def why_not_reachable(module, appliance, wanted_after, before, ssh_host):
    """None when the appliance answers with the new settings (and its SSH
    port greets where that matters), else the reason."""
    try:
        now = read_settings(appliance)
    except ApplianceError as e:
        return "the API does not answer after the change: %s" % e
    if now != wanted_after:
        return "after the change the appliance reports %s instead of %s" % (now, wanted_after)
    moved = now["ssh_port"] != before["ssh_port"] or (now["ssh"] and not before["ssh"])
    if now["ssh"] and moved:
        deadline = time.monotonic() + module.params["timeout"]
        if not ssh_greets(ssh_host, now["ssh_port"], deadline):
            return ("SSH on %s port %d did not greet with SSH- within %d s"
                    % (ssh_host, now["ssh_port"], module.params["timeout"]))
    return None


def undo(module, appliance, pending, before):
    """Has the appliance undo the pending change and waits until it has;
    returns whether the previous settings are back."""
    try:
        appliance.call(HOST_API, 1, "revert", {"id": pending["id"]})
    except ApplianceError as e:
        if e.code != ALREADY_RESTORED:
            module.warn("revert failed (%s): waiting for the confirm window to end" % e)
    # The window's end undoes it if the revert did not; bounded by it.
    limit = time.monotonic() + int(pending.get("remaining", MAX_WINDOW)) + 2 * module.params["timeout"]
    while True:
        try:
            if not appliance.call(HOST_API, 1, "pending")["data"].get("pending"):
                return read_settings(appliance) == before
        except ApplianceError:
            pass
        if time.monotonic() >= limit:
            return False
        time.sleep(1)


def main():
    argument_spec = dict(CONNECTION_ARGS)
    argument_spec.update(
        ssh=dict(type="bool"),
        telnet=dict(type="bool"),
        ssh_port=dict(type="int"),
        hw_cipher_only=dict(type="bool"),
        confirm_timeout=dict(type="int"),
        ssh_check_host=dict(type="str"),
    )
    module = AnsibleModule(argument_spec=argument_spec, supports_check_mode=True,
                           mutually_exclusive=CONNECTION_MUTUALLY_EXCLUSIVE,
                           required_one_of=CONNECTION_REQUIRED_ONE_OF,
                           required_together=CONNECTION_REQUIRED_TOGETHER)
    params = module.params
    port = params["ssh_port"]
    if port is not None and not 1 <= port <= 65535:
        module.fail_json(msg="ssh_port must be 1 to 65535, not %d" % port, changes={})
    window = params["confirm_timeout"]
    if window is not None and not MIN_WINDOW <= window <= MAX_WINDOW:
        module.fail_json(msg="confirm_timeout must be %d to %d seconds, not %d"
                         % (MIN_WINDOW, MAX_WINDOW, window), changes={})
    if params["timeout"] < 1:
        module.fail_json(msg="timeout must be at least 1 second", changes={})

    try:
        appliance = Appliance(params)
    except ApplianceError as e:
        module.fail_json(msg=str(e), changes={})
    try:
        run(module, appliance)
    finally:
        appliance.close()


def run(module, appliance):
    params = module.params
    try:
        before = read_settings(appliance)
    except ApplianceError as e:
        module.fail_json(msg=str(e), changes={}, **e.result())
    changes = dict((option, params[option]) for option, _ in SETTINGS
                   if params[option] is not None and params[option] != before[option])
    after = dict(before, **changes)
    result = dict(changed=bool(changes), before=before, after=after, changes=changes)
    if module._diff:
        result["diff"] = dict(before=render(before), after=render(after),
                              before_header=appliance.base, after_header=appliance.base)
    if not changes or module.check_mode:
        held = held_change(appliance)
        if held is not None:
            result["pending"] = held
            message = ("the appliance holds a change that waits for its confirmation (%s %s, %s s "
                       "left): the settings it shows are undone at the window's end unless that "
                       "change is confirmed" % (held.get("api"), held.get("method"),
                                                held.get("remaining")))
            if not module.check_mode:
                result.update(code=CHANGE_PENDING, code_meaning=ERROR_MEANINGS[CHANGE_PENDING])
                module.fail_json(msg=message, **result)
            module.warn(message)
    if not changes or module.check_mode:
        module.exit_json(**result)

    set_params = api_params(changes)
    window = params["confirm_timeout"]
    if window is not None:
        set_params["confirm_window"] = window
    try:
        answer = appliance.call(TERMINAL_API, 2, "set", set_params)
    except ApplianceError as e:
        result.update(e.result())
        result.update(changed=e.restored is False, after=before)
        module.fail_json(msg=str(e), **result)
    if window is None:
        module.exit_json(**result)

    pending = answer.get("pending") or {}
    if not pending.get("pending"):
        module.fail_json(msg="the appliance did not hold the change for a confirmation", **result)
    result["pending_id"] = pending["id"]
    ssh_host = params["ssh_check_host"] or appliance.hostname
    reason = why_not_reachable(module, appliance, after, before, ssh_host)
    if reason is None:
        try:
            appliance.call(HOST_API, 1, "confirm", {"id": pending["id"]})
            result["confirmed"] = True
            module.exit_json(**result)
        except ApplianceError as e:
            result.update(e.result())
            reason = "the confirmation failed: %s" % e
    restored = undo(module, appliance, pending, before)
    result.update(confirmed=False, restored=restored, changed=not restored,
                  after=before if restored else after)
    module.fail_json(msg="change not confirmed: %s; %s" % (
        reason, "the appliance is back on its previous settings" if restored
        else "the previous settings could not be seen back on the appliance"), **result)


if __name__ == "__main__":
    main()
