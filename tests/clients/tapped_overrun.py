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
import sys
import termios
from patience import until
from tapping import raw, tapping


def main(wirepair, device, board_end, app_end, trace):
    with tapping([wirepair, "--trace=" + trace, "--device=" + device, app_end]) as (tap, _):
        board = raw(board_end, termios.B921600)
        raw(app_end)
        os.kill(tap.pid, signal.SIGSTOP)
        os.write(board, b"x" * 65536)
        termios.tcdrain(board)  # the outer relay has paced it all out, and lost what found no room
        os.kill(tap.pid, signal.SIGCONT)
        said = []
        until(lambda: said.extend(re.findall(r"second end's device overran: \d+ bytes lost", open(trace).read())) or said)
        print(said[0] if said else "the tap said nothing of an overrun", flush=True)


if __name__ == "__main__":
    main(*sys.argv[1:6])
