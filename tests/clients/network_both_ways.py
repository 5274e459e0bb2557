# SPDX-License-Identifier: ISC
"""A pyserial client over the network (an rfc2217:// or socket:// URL) and a
pyserial client on the other end exchange every byte value, both ways."""
import sys
import time

import serial

PAYLOAD = bytes(range(256))


def connect(url):
    # The server may still be starting.
    deadline = time.monotonic() + 20
    while True:
        try:
            return serial.serial_for_url(url, 9600, timeout=20)
        except serial.SerialException:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def main(url, end):
    remote = connect(url)
    local = serial.Serial(end, 9600, timeout=20)
    for src, dst, way in ((remote, local, "network to end"), (local, remote, "end to network")):
        src.write(PAYLOAD)
        src.flush()
        got = dst.read(len(PAYLOAD))
        if got != PAYLOAD:
            print(f"{way}: sent {PAYLOAD!r}, got {got!r}")
            return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
