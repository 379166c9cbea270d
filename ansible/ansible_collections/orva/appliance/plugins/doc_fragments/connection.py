# -*- coding: utf-8 -*-
# Copyright 2026 the ORVA authors. All rights reserved.

from __future__ import absolute_import, division, print_function
__metaclass__ = type


class ModuleDocFragment(object):
    # How every module of the collection reaches an appliance's web API.
    DOCUMENTATION = r'''
options:
  url:
    description:
      - Base URL of the appliance's web API host, for example C(https://appliance1.example.net:8443).
      - The host answers only when the URL names it (its address, its name or a name it allows).
    type: str
    required: true
  token:
    description:
      - The appliance's admin token (its C(admin.token) file), sent as a bearer token.
      - Keep it in Ansible Vault. Mutually exclusive with C(user).
    type: str
  user:
    description:
      - An account of the appliance (checked by PAM) in the C(orva-admin) group, or C(orva-viewer) for reads.
      - The module logs in, keeps the session cookie and its CSRF header for the task, and logs out.
    type: str
  password:
    description:
      - The password of C(user).
    type: str
  ca_path:
    description:
      - PEM file of the certificate(s) to trust for HTTPS, for example the appliance's own self-signed
        C(/var/lib/orva/tls/cert.pem) copied to the controller (the certificate is pinned).
    type: path
  validate_certs:
    description:
      - Whether the HTTPS certificate is verified. Leave it on; use C(ca_path) for a self-signed certificate.
    type: bool
    default: true
  timeout:
    description:
      - Seconds to wait for each answer, and for the SSH check of C(confirm_timeout) of M(orva.appliance.terminal).
    type: int
    default: 10
notes:
  - Secrets (C(token), C(password)) never appear in results or logs.
  - Error results carry C(code) (the host's or the terminal module's error code), C(code_meaning) and
    C(http_status).
'''
