"""The Ansible collection seen from a test: built with ansible-galaxy and
installed into a temporary collections path, an inventory of appliances
(tokens in Ansible Vault), and ansible-playbook runs whose results come back
through the json callback. Standard library only."""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

CHECKOUT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
COLLECTION_SRC = os.path.join(CHECKOUT, "ansible", "ansible_collections", "orva", "appliance")
sys.path.insert(0, os.path.join(CHECKOUT, "tests", "integration"))
sys.path.insert(0, os.path.join(CHECKOUT, "tests", "sandbox"))

CALLBACKS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "callback_plugins")
PLAYBOOK_TIMEOUT = 120
VAULT_PASSWORD = "fleet-test-vault-password"

# The playbook of the tests: each host's wanted settings come from its
# host_vars (`want`, and `confirm_timeout`/`check_timeout` when set).
TERMINAL_PLAYBOOK = """\
- hosts: appliances
  gather_facts: false
  tasks:
    - name: Terminal settings
      orva.appliance.terminal:
        url: "{{ orva_url }}"
        token: "{{ orva_token }}"
        ca_path: "{{ orva_ca | default(omit) }}"
        ssh: "{{ want.ssh | default(omit) }}"
        telnet: "{{ want.telnet | default(omit) }}"
        ssh_port: "{{ want.ssh_port | default(omit) }}"
        hw_cipher_only: "{{ want.hw_cipher_only | default(omit) }}"
        confirm_timeout: "{{ confirm_timeout | default(omit) }}"
        timeout: "{{ check_timeout | default(10) }}"
      register: terminal
      ignore_errors: true

    - name: What the appliance reports
      orva.appliance.terminal_info:
        url: "{{ orva_url }}"
        token: "{{ orva_token }}"
        ca_path: "{{ orva_ca | default(omit) }}"
      register: info
"""


def _run(args, env=None, timeout=PLAYBOOK_TIMEOUT, prefix=()):
    return subprocess.run(list(prefix) + list(args), capture_output=True, text=True,
                          stdin=subprocess.DEVNULL,
                          env=env, timeout=timeout)


class Controller:
    """An Ansible controller in a temporary directory: the collection built
    and installed there, an inventory, a vault password file. `prefix` is
    prepended to every ansible command (a network namespace to run in)."""

    def __init__(self, prefix=()):
        self.dir = tempfile.mkdtemp(prefix="orva-fleet-")
        self.prefix = list(prefix)
        self.collections = os.path.join(self.dir, "collections")
        self.inventory = os.path.join(self.dir, "inventory")
        os.makedirs(os.path.join(self.inventory, "host_vars"))
        os.makedirs(os.path.join(self.dir, "certs"))
        self.vault_password_file = os.path.join(self.dir, "vault-password")
        with open(self.vault_password_file, "w") as f:
            f.write(VAULT_PASSWORD + "\n")
        os.chmod(self.vault_password_file, 0o600)
        self.env = dict(os.environ)
        self.env.update({
            "ANSIBLE_CONFIG": os.path.join(self.dir, "no-ansible.cfg"),
            "ANSIBLE_HOME": os.path.join(self.dir, "ansible-home"),
            "ANSIBLE_LOCAL_TEMP": os.path.join(self.dir, "ansible-tmp"),
            "ANSIBLE_COLLECTIONS_PATH": self.collections,
            "ANSIBLE_NOCOLOR": "1",
            "ANSIBLE_FORCE_COLOR": "0",
            "ANSIBLE_RETRY_FILES_ENABLED": "0",
            "ANSIBLE_VAULT_PASSWORD_FILE": self.vault_password_file,
            "ANSIBLE_CALLBACK_PLUGINS": CALLBACKS,
        })
        self.tarball = self._build_and_install()
        self.playbook = self.write("site.yml", TERMINAL_PLAYBOOK)

    def _build_and_install(self):
        """As an operator would: the release tarball, then installed from it."""
        result = _run(["ansible-galaxy", "collection", "build", "--output-path", self.dir,
                       COLLECTION_SRC], self.env)
        if result.returncode != 0:
            raise RuntimeError("collection build failed:\n" + result.stdout + result.stderr)
        tarball = os.path.join(self.dir, "orva-appliance-1.0.0.tar.gz")
        result = _run(["ansible-galaxy", "collection", "install", "-p", self.collections,
                       tarball], self.env)
        if result.returncode != 0:
            raise RuntimeError("collection install failed:\n" + result.stdout + result.stderr)
        return tarball

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return path

    # The inventory ------------------------------------------------------------

    def set_inventory(self, hosts):
        """`hosts`: name -> {"url":..., "token":..., "ca": path or None}. The
        tokens go into one vault-encrypted file per host."""
        lines = ["appliances:", "  vars:", "    ansible_connection: local",
                 '    ansible_python_interpreter: "{{ ansible_playbook_python }}"', "  hosts:"]
        vaults = []
        for name, host in sorted(hosts.items()):
            lines.append("    %s:" % name)
            lines.append("      orva_url: %s" % host["url"])
            if host.get("ca"):
                lines.append("      orva_ca: %s" % host["ca"])
            vault = os.path.join(self.inventory, "host_vars", name, "vault.yml")
            os.makedirs(os.path.dirname(vault), exist_ok=True)
            with open(vault, "w") as f:
                f.write("orva_token: %s\n" % json.dumps(host["token"]))
            vaults.append(vault)
        with open(os.path.join(self.inventory, "hosts.yml"), "w") as f:
            f.write("\n".join(lines) + "\n")
        result = _run(["ansible-vault", "encrypt"] + vaults, self.env)
        if result.returncode != 0:
            raise RuntimeError("ansible-vault failed:\n" + result.stdout + result.stderr)

    def set_wanted(self, name, want, **more):
        """The settings host `name` is to have in the next run, and more
        host variables (confirm_timeout, check_timeout)."""
        path = os.path.join(self.inventory, "host_vars", name, "wanted.yml")
        with open(path, "w") as f:
            json.dump(dict(more, want=want), f)  # JSON is YAML

    # Runs -----------------------------------------------------------------------

    def run_playbook(self, *args, playbook=None, callback="results_json"):
        """(exit status, the results_json callback's document, or the text of another callback)."""
        env = dict(self.env, ANSIBLE_STDOUT_CALLBACK=callback)
        result = _run(["ansible-playbook", "-i", self.inventory, "--forks", "10",
                       playbook or self.playbook] + list(args), env, prefix=self.prefix)
        if callback != "results_json":
            return result.returncode, result.stdout + result.stderr
        try:
            return result.returncode, json.loads(result.stdout)
        except ValueError:
            raise AssertionError("ansible-playbook printed no JSON (exit %d):\n%s%s"
                                 % (result.returncode, result.stdout, result.stderr))


def task_results(output, task_name):
    """host -> result of the task named `task_name` in a json callback output."""
    for play in output["plays"]:
        for task in play["tasks"]:
            if task["task"]["name"] == task_name:
                return task["hosts"]
    return {}


def tree_digest(root, skip=()):
    """path -> SHA-256 of every regular file (and link target) under
    `root` (or of the file `root`), except the relative paths starting with
    one of `skip`."""
    digests = {}
    if os.path.isfile(root):
        with open(root, "rb") as f:
            return {os.path.basename(root): hashlib.sha256(f.read()).hexdigest()}
    for directory, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(directory, name)
            relative = os.path.relpath(path, root)
            if any(relative.startswith(prefix) for prefix in skip):
                continue
            if os.path.islink(path):
                digests[relative] = "link:" + os.readlink(path)
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    digests[relative] = hashlib.sha256(f.read()).hexdigest()
    return digests
