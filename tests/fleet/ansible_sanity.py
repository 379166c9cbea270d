"""ansible-test sanity on a copy of the collection, offline.

ansible-test runs most checks in virtual environments into which it installs
pinned packages with pip. Without a package index those checks cannot start;
for the ones whose packages Debian ships (validate-modules: voluptuous,
pep8: pycodestyle, yamllint: yamllint, runtime-metadata: voluptuous) this
script makes the environment ansible-test asks for from the system's
packages, so that they run as ansible-test would run them. ansible-doc,
whose ansible-test check needs pip, runs by itself on the collection as
installed from its tarball. It prints which checks ran and which could not,
and fails on any finding."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

CHECKOUT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
COLLECTION = os.path.join(CHECKOUT, "ansible", "ansible_collections", "orva", "appliance")
# The interpreter ansible-core is installed for, and its version.
SYSTEM_PYTHON = "/usr/bin/python3"
PYTHON = subprocess.run([SYSTEM_PYTHON, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                        capture_output=True, text=True,
                        stdin=subprocess.DEVNULL, check=True).stdout.strip()
# Checks that need what Debian does not provide here: pylint and ansible-doc
# want their own pinned packages, import a controlled pip environment,
# pslint PowerShell.
CANNOT_RUN = {"pylint": "needs pylint pinned by ansible-test (pip)",
              "ansible-doc": "needs its pip environment; ansible-doc itself runs below",
              "import": "needs a pip-built environment of its own",
              "pslint": "needs PowerShell"}
NO_PIP = re.compile(r'^FATAL: Python [\d.]+ at "(.*)/bin/python" does not have pip available\.$',
                    re.M)
TIMEOUT = 240


def ansible_test(env, cwd, *tests):
    args = ["ansible-test", "sanity", "--local", "--python", PYTHON, "--color", "no"]
    for test in tests:
        args += ["--test", test]
    return subprocess.run(args, cwd=cwd, env=env, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL,
                          timeout=TIMEOUT)


def system_venv(path):
    """The environment ansible-test wants at `path`, from the system's
    packages (marked complete, so it installs nothing)."""
    shutil.rmtree(path, ignore_errors=True)
    subprocess.run([SYSTEM_PYTHON, "-m", "venv", "--without-pip", "--system-site-packages",
                    path], check=True, timeout=60)
    with open(os.path.join(path, "meta.install.json"), "w") as f:
        f.write("[]")
    with open(os.path.join(path, "meta.yaml.json"), "w") as f:
        json.dump({"yaml": True, "cloader": True}, f)
    open(os.path.join(path, "marker.txt"), "w").close()


def ansible_doc(env, work, copy):
    """ansible-doc on the collection as installed from its tarball: every
    module's documentation builds, without a warning. Returns the problems."""
    build = subprocess.run(["ansible-galaxy", "collection", "build", "--output-path", work, copy],
                           env=env, capture_output=True, text=True,
                           stdin=subprocess.DEVNULL, timeout=TIMEOUT)
    installed = os.path.join(work, "installed")
    tarball = os.path.join(work, "orva-appliance-1.0.0.tar.gz")
    install = subprocess.run(["ansible-galaxy", "collection", "install", "-p", installed, tarball],
                             env=env, capture_output=True, text=True,
                             stdin=subprocess.DEVNULL, timeout=TIMEOUT)
    if build.returncode != 0 or install.returncode != 0:
        return [build.stdout + build.stderr + install.stdout + install.stderr]
    modules = sorted(name[:-3] for name in os.listdir(os.path.join(copy, "plugins", "modules"))
                     if name.endswith(".py"))
    doc = subprocess.run(["ansible-doc", "--json"] + ["orva.appliance." + m for m in modules],
                         env=dict(env, ANSIBLE_COLLECTIONS_PATH=installed),
                         capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=TIMEOUT)
    problems = []
    if doc.returncode != 0:
        problems.append("ansible-doc failed:\n" + doc.stderr)
    for line in doc.stderr.splitlines():
        if "documentation" in line.lower() or "error" in line.lower():
            problems.append(line)
    documented = json.loads(doc.stdout or "{}") if doc.returncode == 0 else {}
    for module in modules:
        if "orva.appliance." + module not in documented:
            problems.append("no documentation for " + module)
    return problems


def main():
    work = tempfile.mkdtemp(prefix="orva-ansible-sanity-")
    try:
        copy = os.path.join(work, "ansible_collections", "orva", "appliance")
        shutil.copytree(COLLECTION, copy, ignore=shutil.ignore_patterns("output", "*.tar.gz"))
        # ansible-test keeps its environments under ~/.ansible/test.
        env = dict(os.environ, HOME=os.path.join(work, "home"))
        listed = subprocess.run(["ansible-test", "sanity", "--list-tests"], cwd=copy, env=env,
                                capture_output=True, text=True,
                                stdin=subprocess.DEVNULL, timeout=TIMEOUT)
        tests = [t for t in listed.stdout.split() if t not in CANNOT_RUN]
        # Each check that stops for want of pip gets its environment made,
        # until all start (a check may ask for more than one).
        for _ in range(len(tests) + 1):
            result = ansible_test(env, copy, *tests)
            missing = NO_PIP.findall(result.stdout + result.stderr)
            if not missing:
                break
            for path in missing:
                system_venv(path)
        output = result.stdout + result.stderr
        doc_problems = ansible_doc(env, work, copy)
        skipped = re.findall(r'^WARNING: Skipping sanity test "([^"]+)"[^\n]*', output, re.M)
        ran = [t for t in tests if t not in skipped]
        print("ran: " + ", ".join(ran))
        for test in skipped:
            print("skipped by ansible-test: " + test)
        for test, why in sorted(CANNOT_RUN.items()):
            print("not run: %s (%s)" % (test, why))
        print("ansible-doc of the installed collection: %s"
              % ("; ".join(doc_problems) if doc_problems else "clean"))
        if result.returncode != 0:
            print(output)
        return 1 if result.returncode != 0 or doc_problems else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
