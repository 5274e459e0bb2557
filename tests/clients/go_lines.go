// SPDX-License-Identifier: ISC
// A statically linked client with no libc, whose ioctls only a kernel-side filter
// can answer: DTR and RTS of one end read back as DSR, CD and CTS of the other.
// go-serial's SetDTR and SetRTS pass TIOCMSET its value, not a pointer to it, and
// get EFAULT, as from a real port; the lines are set here as they should be.
package main

import (
	"fmt"
	"os"

	"github.com/albenik/go-serial/v2"
	"golang.org/x/sys/unix"
)

func check(err error) {
	if err != nil {
		fmt.Println(err)
		os.Exit(1)
	}
}

func main() {
	b, err := serial.Open(os.Getenv("WIREPAIR_SECOND"), serial.WithBaudrate(9600))
	check(err)
	fd, err := unix.Open(os.Getenv("WIREPAIR_FIRST"), unix.O_RDWR|unix.O_NOCTTY, 0)
	check(err)
	for _, on := range []bool{false, true} {
		dtr, rts := uint(unix.TIOCMBIC), uint(unix.TIOCMBIS)
		if on {
			dtr, rts = rts, dtr
		}
		check(unix.IoctlSetPointerInt(fd, dtr, unix.TIOCM_DTR))
		check(unix.IoctlSetPointerInt(fd, rts, unix.TIOCM_RTS))
		s, err := b.GetModemStatusBits()
		check(err)
		if s.DSR != on || s.DCD != on || s.CTS != !on || s.RI {
			fmt.Printf("DTR %v, RTS %v: the other end sees %+v\n", on, !on, *s)
			os.Exit(1)
		}
	}
	fmt.Println("ok")
}
