#!/bin/busybox sh
# /init of the test machine. The runner packs this script with busybox, the
# two input modules, the helper and the test program; it passes the run's
# settings in /etc/vm-run/ (mode, args, env), one item a line.
/bin/busybox --install -s /bin
export PATH=/bin:/sbin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs -o mode=1777 tmpfs /tmp

host_channel=/dev/ttyS1
stty -F "$host_channel" raw -echo 2>/dev/null

say() { echo "vm: $*"; }

# The status goes to the host over its own serial line, where no kernel
# message can interleave with it; the console copy is for people. In console
# mode it is the helper's, and the runner names it.
finish() {
    [ -n "${ORLUNE_VM_CONSOLE_LINE:-}" ] || say "tests exited with status $1"
    echo "exit $1" > "$host_channel"
    sync
    poweroff -f
    sleep 10
}

insmod /lib/modules/evdev.ko || say "insmod evdev.ko failed"
insmod /lib/modules/uinput.ko || say "insmod uinput.ko failed"
n=0
while [ ! -c /dev/uinput ]; do
    n=$((n + 1))
    if [ "$n" -gt 500 ]; then
        say "/dev/uinput did not appear"
        finish 1
    fi
    usleep 10000
done

# The desktop's view (run_vm.py --desktop): udevd applies Debian's rules to
# every device present (coldplug) and to those that come later, as on a
# desktop; libinput reads what it recorded.
start_udev() {
    mkdir -p /run
    mount -t tmpfs -o mode=755 tmpfs /run
    if ! /lib/systemd/systemd-udevd --daemon; then
        say "systemd-udevd did not start"
        finish 1
    fi
    udevadm trigger --type=subsystems --action=add
    udevadm trigger --type=devices --action=add
    udevadm settle --timeout=120 || say "udevadm settle: the queue did not empty"
}
[ -e /etc/vm-run/desktop ] && start_udev
# The X server's terminal (run_vm.py --xorg) opens its pseudo-terminals here.
if [ -e /etc/vm-run/xorg ]; then
    mkdir -p /dev/pts
    mount -t devpts -o mode=620,ptmxmode=666 devpts /dev/pts
fi
# The Wayland terminal (run_vm.py --wayland) opens its pseudo-terminals in
# /dev/pts too, and the clients make their shared-memory buffers in /dev/shm.
if [ -e /etc/vm-run/wayland ]; then
    mkdir -p /dev/pts /dev/shm
    mount -t devpts -o mode=620,ptmxmode=666 devpts /dev/pts
    mount -t tmpfs -o mode=1777 tmpfs /dev/shm
fi

while IFS= read -r kv; do
    [ -n "$kv" ] && export "$kv"
done < /etc/vm-run/env

set --
while IFS= read -r a; do
    set -- "$@" "$a"
done < /etc/vm-run/args

cd /tmp
mode=$(cat /etc/vm-run/mode)
if [ "$mode" = shell ]; then
    say "shell; the tests are $ORLUNE_VM_TESTS, the helper $ORLUNE_HELPER; 'exit' powers off"
    setsid cttyhack sh -l
    finish 0
fi

"$ORLUNE_VM_TESTS" "$@"
finish $?
