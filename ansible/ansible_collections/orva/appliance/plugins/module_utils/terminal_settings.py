# -*- coding: utf-8 -*-
# Copyright 2026 the ORVA authors. All rights reserved.
"""The four terminal settings under their task names, and their API names."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

from ansible_collections.orva.appliance.plugins.module_utils.appliance import TERMINAL_API

# (task option, key of "get"/"set" version 2), in the order they are shown.
SETTINGS = (
    ("ssh", "enable_ssh"),
    ("telnet", "enable_telnet"),
    ("ssh_port", "ssh_port"),
    ("hw_cipher_only", "ssh_hw_acc_cipher_only"),
)
# Reported by "get" only.
READ_ONLY = (
    ("hw_cipher_support", "ssh_hw_acc_cipher_support"),
    ("hw_cipher_list", "ssh_hw_acc_cipher_list"),
)


def read_settings(appliance, with_read_only=False):
    """The settings "get" version 2 reports, under the task's names."""
    data = appliance.call(TERMINAL_API, 2, "get")["data"]
    names = SETTINGS + (READ_ONLY if with_read_only else ())
    return dict((option, data.get(key)) for option, key in names)


def api_params(options):
    """The "set" parameters of task options."""
    keys = dict(SETTINGS)
    return dict((keys[option], value) for option, value in options.items())


def render(settings):
    """The settings as diff text, one "name: value" line each."""
    lines = []
    for option, _ in SETTINGS:
        value = settings.get(option)
        text = ("true" if value else "false") if isinstance(value, bool) else str(value)
        lines.append("%s: %s\n" % (option, text))
    return "".join(lines)
