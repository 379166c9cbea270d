#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright 2026 the ORVA authors. All rights reserved.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: terminal_info
short_description: Terminal settings and host status of an ORVA appliance
version_added: 1.0.0
description:
  - Reads the terminal settings of one appliance (C(ORVA.Core.Terminal) "get" version 2), the change that waits
    for its confirmation, and the host's status with its drift items where the host reports one.
  - Changes nothing; runs the same in check mode.
author:
  - ORVA authors (@orva)
extends_documentation_fragment:
  - orva.appliance.connection
seealso:
  - module: orva.appliance.terminal
'''

EXAMPLES = r'''
- name: What each appliance says
  orva.appliance.terminal_info:
    url: "https://{{ inventory_hostname }}:8443"
    token: "{{ orva_token }}"
    ca_path: "certs/{{ inventory_hostname }}.pem"
  register: appliance

- name: Telnet is off everywhere
  ansible.builtin.assert:
    that: not appliance.terminal.telnet
'''

RETURN = r'''
terminal:
  description: The settings, under the names M(orva.appliance.terminal) takes, and the read-only cipher facts.
  returned: success
  type: dict
  sample: {"ssh": true, "telnet": false, "ssh_port": 22, "hw_cipher_only": false,
           "hw_cipher_support": true, "hw_cipher_list": ""}
pending:
  description:
    - The change waiting for its confirmation (C(pending) true, with C(id), C(api), C(method), C(params),
      C(window), C(deadline), C(remaining)), or C(pending) false with C(last), how the last one ended.
  returned: success
  type: dict
  sample: {"pending": false, "last": "confirmed"}
status:
  description: The host's status (C(ORVA.Host) "status"), with its drift items; null on a host without it.
  returned: success
  type: dict
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.orva.appliance.plugins.module_utils.appliance import (
    CONNECTION_ARGS, CONNECTION_MUTUALLY_EXCLUSIVE, CONNECTION_REQUIRED_ONE_OF,
    CONNECTION_REQUIRED_TOGETHER, HOST_API, Appliance, ApplianceError)
from ansible_collections.orva.appliance.plugins.module_utils.terminal_settings import read_settings

NO_SUCH_METHOD = 1003


def main():
    module = AnsibleModule(argument_spec=dict(CONNECTION_ARGS), supports_check_mode=True,
                           mutually_exclusive=CONNECTION_MUTUALLY_EXCLUSIVE,
                           required_one_of=CONNECTION_REQUIRED_ONE_OF,
                           required_together=CONNECTION_REQUIRED_TOGETHER)
    appliance = None
    try:
        appliance = Appliance(module.params)
        result = dict(changed=False, terminal=read_settings(appliance, with_read_only=True),
                      pending=appliance.call(HOST_API, 1, "pending")["data"])
        try:
            result["status"] = appliance.call(HOST_API, 1, "status")["data"]
        except ApplianceError as e:
            if e.code != NO_SUCH_METHOD:
                raise
            result["status"] = None
    except ApplianceError as e:
        module.fail_json(msg=str(e), **e.result())
    finally:
        if appliance is not None:
            appliance.close()
    module.exit_json(**result)


if __name__ == "__main__":
    main()
