#!/usr/bin/env python3
"""TCP into another network namespace (standard library only).

As a program it forwards a port on this machine's loopback into a sandbox:

    scripts/sandbox_net.py NETNS_PID LOCAL_PORT INSIDE_PORT

accepts on 127.0.0.1:LOCAL_PORT in the caller's namespace and connects each
client to 127.0.0.1:INSIDE_PORT in the network namespace of process
NETNS_PID, until SIGINT or SIGTERM. It prints "forwarding" once listening.

As a module, connect_in_namespace() makes one such connection."""

import ctypes
import os
import select
import signal
import socket
import sys
import threading

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def run_in_namespace(pid, function, timeout):
    """Runs function() in a thread that has joined the network namespace of
    process `pid` and returns its result (or raises what it raised). Sockets
    it creates keep that namespace."""
    result = {}

    def run():
        # setns() changes only this thread's network namespace.
        try:
            fd = os.open("/proc/%d/ns/net" % pid, os.O_RDONLY)
            try:
                if _libc.setns(fd, CLONE_NEWNET) != 0:
                    errno = ctypes.get_errno()
                    raise OSError(errno, os.strerror(errno))
            finally:
                os.close(fd)
            result["value"] = function()
        except BaseException as e:  # handed to the caller
            result["error"] = e

    thread = threading.Thread(target=run)
    thread.start()
    thread.join(timeout)
    if "error" in result:
        raise result["error"]
    if "value" not in result:
        raise OSError("no answer from namespace of PID %d within %s s" % (pid, timeout))
    return result["value"]


def connect_in_namespace(pid, address, port, timeout):
    """A TCP socket created in the network namespace of process `pid` and
    connected to address:port; raises OSError as connect() would."""
    return run_in_namespace(pid, lambda: socket.create_connection((address, port), timeout),
                            timeout + 5)


def _pump(client, server):
    sockets = [client, server]
    try:
        while True:
            ready, _, _ = select.select(sockets, [], [], 300)
            if not ready:
                return  # idle for 5 minutes
            for sock in ready:
                data = sock.recv(65536)
                if not data:
                    return
                (server if sock is client else client).sendall(data)
    except OSError:
        return
    finally:
        client.close()
        server.close()


def _serve(client, pid, inside_port):
    try:
        server = connect_in_namespace(pid, "127.0.0.1", inside_port, 5)
    except OSError as e:
        sys.stderr.write("sandbox_net: cannot reach the sandbox: %s\n" % e)
        client.close()
        return
    server.settimeout(None)
    _pump(client, server)


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    pid, local_port, inside_port = int(argv[1]), int(argv[2]), int(argv[3])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", local_port))
    listener.listen(64)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print("forwarding 127.0.0.1:%d" % listener.getsockname()[1], flush=True)
    try:
        while True:
            client, _ = listener.accept()
            threading.Thread(target=_serve, args=(client, pid, inside_port), daemon=True).start()
    except KeyboardInterrupt:
        return 0
    finally:
        listener.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
