#!/usr/bin/env python3
"""Loopback ports for the simulated controller.

  free_port.py udp|tcp             prints a port that is free right now
  free_port.py owned PID udp|tcp PORT
                                   exits 0 when PID alone holds 127.0.0.1:PORT

The rule every starter of the simulated controller follows (this script for
the shell and the in-band test, the same steps in the C++ fixture): ask the
kernel for a free port by binding port 0 on 127.0.0.1 with the protocol that
ipmi_sim will listen on, release it, start ipmi_sim on it, and take the
simulator as up only once the single socket on 127.0.0.1:PORT belongs to that
ipmi_sim (/proc/net/udp or /proc/net/tcp and /proc/PID/fd). ipmi_sim binds
with SO_REUSEADDR and starts without complaint on a busy port, so a port taken
meanwhile shows as a second socket: stop it and start again with a new port,
at most five times.
"""

import os
import socket
import sys

PROTOCOLS = {"udp": socket.SOCK_DGRAM, "tcp": socket.SOCK_STREAM}


def free_loopback_port(protocol):
    with socket.socket(socket.AF_INET, PROTOCOLS[protocol]) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def socket_inodes(protocol, port):
    """Inodes of the sockets bound to 127.0.0.1:port (TCP: listening ones)."""
    wanted = f"0100007F:{port:04X}"
    inodes = []
    with open(f"/proc/net/{protocol}") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            if fields[1] == wanted and (protocol == "udp" or fields[3] == "0A"):
                inodes.append(fields[9])
    return inodes


def owned_alone(pid, protocol, port):
    """True when exactly one socket is bound to 127.0.0.1:port and process pid holds it."""
    inodes = socket_inodes(protocol, port)
    if len(inodes) != 1:
        return False
    wanted = f"socket:[{inodes[0]}]"
    try:
        for descriptor in os.listdir(f"/proc/{pid}/fd"):
            try:
                if os.readlink(f"/proc/{pid}/fd/{descriptor}") == wanted:
                    return True
            except OSError:
                continue
    except OSError:
        pass
    return False


def main(arguments):
    if len(arguments) == 1 and arguments[0] in PROTOCOLS:
        print(free_loopback_port(arguments[0]))
        return 0
    if len(arguments) == 4 and arguments[0] == "owned" and arguments[2] in PROTOCOLS:
        return 0 if owned_alone(int(arguments[1]), arguments[2], int(arguments[3])) else 1
    print("usage: free_port.py udp|tcp | free_port.py owned PID udp|tcp PORT", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
