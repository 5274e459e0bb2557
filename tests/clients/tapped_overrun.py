# SPDX-License-Identifier: ISC
"""Run as the command of an outer relay that paces and overruns its first end,
DEVICE: the relay under test taps DEVICE, and is stopped while the board pours
into it, so that the outer relay loses what DEVICE has no room for, as a UART's
receiver overruns. The tap, continued, learns the count from DEVICE's
TIOCGICOUNT, which the outer relay answers as a port's driver would. Prints
the tap's trace line for it.

usage: tapped_overrun.py WIREPAIR DEVICE BOARD APP TRACE
"""
import os
import re
import signal
import subprocess
import sys
import termios
import tty
from patience import until


def raw(path, speed=termios.B9600):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd, termios.TCSANOW)
    t = termios.tcgetattr(fd)
    t[4] = t[5] = speed
    termios.tcsetattr(fd, termios.TCSANOW, t)
    return fd


def main(wirepair, device, board_end, app_end, trace):
    tap = subprocess.Popen([wirepair, "--trace=" + trace, "--device=" + device, app_end],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        tap.stdout.readline()
        board = raw(board_end, termios.B921600)
        raw(app_end)
        os.kill(tap.pid, signal.SIGSTOP)
        os.write(board, b"x" * 65536)
        termios.tcdrain(board)  # the outer relay has paced it all out, and lost what found no room
        os.kill(tap.pid, signal.SIGCONT)
        said = []
        until(lambda: said.extend(re.findall(r"second end's device overran: \d+ bytes lost", open(trace).read())) or said)
        print(said[0] if said else "the tap said nothing of an overrun", flush=True)
    finally:
        tap.terminate()
        tap.wait()


if __name__ == "__main__":
    main(*sys.argv[1:6])
