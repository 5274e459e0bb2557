# SPDX-License-Identifier: ISC
"""Run as an outer relay's command, so that the relay under test, started here
on its device DEVICE (the outer's first end), is under the outer's filter: its
breaks on the device reach the board at BOARD as a port's would, and the board's
breaks reach the device. Each way: a byte, a break, a byte, read at the far end;
the application reads with PARMRK, and gets the board's break as its marker and
the board's 0xff doubled. Prints "app to board: ..." and "board to app: ..."
with what arrived.

usage: tapped_board.py WIREPAIR DEVICE BOARD APP CONTROL
"""
import os
import socket
import sys
import termios
from patience import receive
from tapping import raw, tapping


def main(wirepair, device, board_end, app_end, control_path):
    with tapping([wirepair, "--control=" + control_path, "--device=" + device, app_end]):
        board = raw(board_end)
        app = raw(app_end)
        control = socket.socket(socket.AF_UNIX)
        control.connect(control_path)
        os.write(app, b"A")
        if receive(board, 1) != b"A":
            sys.exit("the device carried nothing")
        control.sendall(b"break first 300\n")
        control.recv(100)
        os.write(app, b"B")
        print("app to board:", receive(board, 2), flush=True)
        marked = termios.tcgetattr(app)
        marked[0] |= termios.PARMRK
        termios.tcsetattr(app, termios.TCSANOW, marked)
        os.write(board, b"C")
        termios.tcsendbreak(board, 0)
        os.write(board, b"D\xff")
        print("board to app:", receive(app, 7), flush=True)


if __name__ == "__main__":
    main(*sys.argv[1:6])
