# SPDX-License-Identifier: ISC
"""A program run by wirepair --attach (or not), on the end at PATH:

  get PATH [N]       prints the lines TIOCMGET gives, N times over as one line of
                     the answers it got, or "error ERRNO"
  get-pty            the same on a pseudo-terminal of its own, as a relay never serves
  watch PATH         once its DSR is on prints "ready" and its lines, then waits in
                     TIOCMIWAIT for DSR, CD or CTS and prints "woke" and its lines
  drop PATH GO       prints "ready", and once the file GO is there clears DTR and RTS
  send PATH GO       once GO is there writes "a", a break, then "b"
  marks PATH         with PARMRK prints "ready", then what came, up to 5 bytes, in hex
  survive PATH GO    prints "ready" after a TIOCMGET; once GO is there tries
                     TIOCMGET again and prints the errno's name, then writes GO.done
"""
import errno
import fcntl
import os
import struct
import sys
import termios
import time

from patience import PATIENCE, until

NAMES = [("DTR", termios.TIOCM_DTR), ("RTS", termios.TIOCM_RTS), ("CTS", termios.TIOCM_CTS),
         ("DSR", termios.TIOCM_DSR), ("CD", termios.TIOCM_CD), ("RI", termios.TIOCM_RI)]


def get(fd):
    try:
        bits = struct.unpack("i", fcntl.ioctl(fd, termios.TIOCMGET, struct.pack("i", 0)))[0]
    except OSError as e:
        return "error " + errno.errorcode[e.errno]
    return " ".join(name for name, bit in NAMES if bits & bit) or "none"


def open_end(path):
    return os.open(path, os.O_RDWR | os.O_NOCTTY)


def wait_for(path):
    return until(lambda: os.path.exists(path))


def main(role, args):
    if role == "get-pty":
        _, slave = os.openpty()
        print(get(slave))
        return
    fd = open_end(args[0])
    if role == "get":
        print(" | ".join(sorted({get(fd) for _ in range(int(args[1]) if len(args) > 1 else 1)})), flush=True)
    elif role == "watch":
        until(lambda: "DSR" in get(fd))
        print("ready", get(fd), flush=True)
        fcntl.ioctl(fd, termios.TIOCMIWAIT, termios.TIOCM_DSR | termios.TIOCM_CD | termios.TIOCM_CTS)
        print("woke", get(fd), flush=True)
    elif role == "drop":
        print("ready", flush=True)
        wait_for(args[1])
        fcntl.ioctl(fd, termios.TIOCMBIC, struct.pack("i", termios.TIOCM_DTR | termios.TIOCM_RTS))
    elif role == "send":
        wait_for(args[1])
        os.write(fd, b"a")
        termios.tcsendbreak(fd, 0)
        os.write(fd, b"b")
        termios.tcdrain(fd)
    elif role == "marks":
        attrs = termios.tcgetattr(fd)
        attrs[0] = termios.PARMRK
        attrs[3] = 0
        attrs[6][termios.VMIN], attrs[6][termios.VTIME] = 1, 0
        termios.tcsetattr(fd, termios.TCSANOW, attrs)
        print("ready", flush=True)
        got = b""
        deadline = time.monotonic() + PATIENCE
        while len(got) < 5 and time.monotonic() < deadline:
            got += os.read(fd, 5 - len(got))
        print(got.hex(), flush=True)
    elif role == "survive":
        print("ready", get(fd), flush=True)
        wait_for(args[1])
        print(get(fd), flush=True)
        with open(args[1] + ".done", "w") as f:
            f.write("done\n")


main(sys.argv[1], sys.argv[2:])
