// SPDX-License-Identifier: MIT
// port_list.h - the serial ports this system has, told without opening any of them.
//
// Opening a tty raises DTR, which resets many boards, so everything here comes from
// what the system says about its devices: sysfs for the ports and their drivers, the
// /dev/serial/by-id links, and the lock conventions of port_claim.h for who holds a
// port. A platform without sysfs cannot list its ports, and says so by failing.
//
// A port is an entry of /sys/class/tty with a device behind it (a "device" link):
// pseudo-terminals, the console and the virtual consoles have none. A port whose
// sysfs "type" reads 0 is left out: serial_core's name for a port with no UART behind
// it, as most of ttyS0..ttyS31 are on a PC.
//
// The driver is the one of the hardware behind the port. Since Linux 6.5 the device of
// a serial_core port is a serial-base port under a serial-base controller, bound to
// the drivers "port" and "ctrl"; those are passed over for the device above them.
#ifndef PORT_LIST_H
#define PORT_LIST_H

#include <sys/types.h>

// One port. Every text is NUL-terminated, cut short where it would not fit.
struct PortListEntry {
    char path[128];        // "/dev/ttyS0"
    char driver[64];       // "serial8250", "serial", "ftdi_sio", "uart-pl011"; "" if none
    char maker[128];       // a USB adapter's manufacturer string ("" otherwise)
    char product[128];     // a USB adapter's product string ("" otherwise)
    char by_id[256];       // the /dev/serial/by-id name (basename of the link) whose target
                           // is this port, "" when none
    pid_t holder;          // a live process that holds the port's lock, 0 when none
    char lock_reason[320]; // something at the port's lock file name that holds no lock
                           // file: why ("LCK..ttyS0 is no regular file"); "" otherwise
};

// Where the system keeps what the list is read from.
inline constexpr char kPortListSysRoot[] = "/sys";
inline constexpr char kPortListDevRoot[] = "/dev";

// Calls each(entry, context) for every port, in the order of their names with numbers
// compared as numbers (ttyS0, ttyS1, ttyS10, then ttyUSB0). Reads sysfs under sys_root
// ("/sys"), device nodes and by-id links under dev_root ("/dev"), and lock files in
// lock_dir ("/var/lock"). The holder is a live lock file of the port's name, else the
// holder of an exclusive flock on its device node. Opens no port, and reads lock files
// as port_claim.h does: no FIFO or device there is opened, and no link followed.
// Gives false with errno set when sys_root/class/tty cannot be read (no sysfs: the
// platform cannot list); each has not been called then.
bool PortListEach(void (*each)(const PortListEntry &, void *), void *context, const char *sys_root,
                  const char *dev_root, const char *lock_dir);

#endif
