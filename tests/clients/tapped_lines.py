# SPDX-License-Identifier: ISC
"""Run as an outer relay's command, with the relay under test serving its device
DEVICE (the outer's first end) over RFC 2217: a pyserial RFC 2217 client sees
the board's lines, the board sees the client's, and the client's break reaches
the board. Prints one line per look, "client sees dsr=1 cd=1" and the like.

usage: tapped_lines.py WIREPAIR DEVICE BOARD
"""
import fcntl
import struct
import sys
import termios
import time

import serial
from patience import PATIENCE, receive, until
from tapping import raw, tapping


def board_inputs(fd):
    bits = struct.unpack("i", fcntl.ioctl(fd, termios.TIOCMGET, struct.pack("i", 0)))[0]
    return bits


def set_board(fd, line, on):
    fcntl.ioctl(fd, termios.TIOCMBIS if on else termios.TIOCMBIC, struct.pack("i", line))


def main(wirepair, device, board_end):
    with tapping([wirepair, "--device=" + device, "--serve=rfc2217://127.0.0.1:0"]) as (_, line):
        url = line.strip().split("<=> (")[1].rstrip(")")
        board = raw(board_end)
        client = serial.serial_for_url(url, timeout=PATIENCE)
        until(lambda: client.dsr and client.cd)
        print("client sees dsr=%d cd=%d" % (client.dsr, client.cd), flush=True)
        set_board(board, termios.TIOCM_DTR, False)
        start = time.monotonic()
        until(lambda: not client.dsr)
        print("client sees dsr=%d cd=%d" % (client.dsr, client.cd), flush=True)
        print("within 200 ms:", time.monotonic() - start < 0.2, flush=True)
        client.rts = False
        until(lambda: not board_inputs(board) & termios.TIOCM_CTS)
        print("board sees cts=%d" % bool(board_inputs(board) & termios.TIOCM_CTS), flush=True)
        client.rts = True
        until(lambda: board_inputs(board) & termios.TIOCM_CTS)
        print("board sees cts=%d" % bool(board_inputs(board) & termios.TIOCM_CTS), flush=True)
        client.write(b"A")
        client.send_break(0.3)
        client.write(b"B")
        print("board reads", receive(board, 3), flush=True)


if __name__ == "__main__":
    main(*sys.argv[1:4])
