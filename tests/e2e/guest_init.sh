#!/bin/busybox sh
# The guest's init: binds the virtual machine's 4-port PCI serial board to
# uio_pci_generic, runs quillmard --hardware on it and moves data between
# quillmar and the host's programs on the ports' sockets. Each step says
# "QMG <step> ..." on the console; the host answers on the sockets.
/bin/busybox --install -s /bin
export PATH=/bin:/usr/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /dev/shm /tmp
mount -t tmpfs shm /dev/shm
mount -t tmpfs tmp /tmp

fail() {
    echo "QMG fail $*"
    [ -f /tmp/qd.log ] && sed 's/^/QMG log /' /tmp/qd.log
    # What the driver and the kernel saw, for whoever reads the failure.
    grep uio /proc/interrupts | sed 's/^/QMG log /'
    quillmar stats 2>&1 | sed 's/^/QMG log /'
    quillmar status 0 2>&1 | sed "s/^/QMG log /"
    if [ -n "$QD" ]; then
        for t in /proc/$QD/task/*; do echo "QMG log thread $(cat $t/comm) $(cat $t/wchan) $(cut -d' ' -f3 $t/stat)"; done
        echo "QMG log command/status $(od -An -tx1 -j4 -N4 /sys/bus/pci/devices/$BDF/config)"
    fi
    poweroff -f
}

# Waits (bounded) until FILE holds TEXT.
await() {
    n=0
    until grep -q "$2" "$1" 2>/dev/null; do
        n=$((n + 1))
        [ $n -gt 600 ] && fail "waiting for '$2' in $1"
        sleep 0.05
    done
}

insmod /uio.ko || fail "insmod uio"
insmod /uio_pci_generic.ko || fail "insmod uio_pci_generic"
BDF=
for d in /sys/bus/pci/devices/*; do
    if [ "$(cat $d/vendor)" = 0x1b36 ] && [ "$(cat $d/device)" = 0x0004 ]; then BDF=${d##*/}; fi
done
[ -n "$BDF" ] || fail "no 1b36:0004 board on the PCI bus"
if [ -e /sys/bus/pci/devices/$BDF/driver ]; then
    echo $BDF > /sys/bus/pci/devices/$BDF/driver/unbind || fail "unbind $BDF"
fi
echo "1b36 0004" > /sys/bus/pci/drivers/uio_pci_generic/new_id || fail "new_id"
[ -e /sys/bus/pci/devices/$BDF/uio ] || fail "uio_pci_generic did not take $BDF"
IRQ=$(cat /sys/bus/pci/devices/$BDF/irq)

# The driver asked for a line the board is not on: one line, status 1,
# nothing left behind.
quillmard --namespace wrong --hardware -- -Q $((IRQ + 1)) > /tmp/wrong.log 2>&1
echo "QMG wrong-irq rc $? left [$(ls /dev/shm | tr '\n' ' ')] $(tr '\n' '|' < /tmp/wrong.log)"

quillmard --hardware -- -Q $IRQ > /tmp/qd.log 2>&1 &
QD=$!
n=0
until quillmar list > /dev/null 2>&1; do
    n=$((n + 1))
    [ $n -gt 200 ] && fail "quillmard did not come up"
    sleep 0.05
done
for p in 0 1 2 3; do
    quillmar config $p 115200,8N1 --rtscts > /dev/null || fail "config $p"
done
echo "QMG up $BDF irq $IRQ"

# 64 KiB in on port 0, then out on port 1.
quillmar recv 0 /tmp/in --bytes 65536 --timeout 8000 --ready 2> /tmp/recv.err &
RECV=$!
await /tmp/recv.err ready
echo "QMG relay-ready"
wait $RECV || fail "recv 0: $(tail -1 /tmp/recv.err)"
quillmar send 1 /tmp/in 2> /tmp/send.err || fail "send 1: $(cat /tmp/send.err)"
echo "QMG relay-sent $(md5sum < /tmp/in)"

# All four ports both ways at once, 256 KiB each way.
PIDS=
for p in 0 1 2 3; do
    head -c 262144 /dev/urandom > /tmp/out$p
    quillmar recv $p /tmp/in$p --bytes 262144 --timeout 30000 --share --ready 2> /tmp/recv$p.err &
    PIDS="$PIDS $!"
    await /tmp/recv$p.err ready
done
SUMS=
for p in 0 1 2 3; do SUMS="$SUMS $(md5sum < /tmp/out$p | cut -d' ' -f1)"; done
echo "QMG duplex-ready$SUMS"
for p in 0 1 2 3; do
    quillmar send $p /tmp/out$p --share 2> /tmp/send$p.err &
    PIDS="$PIDS $!"
done
for pid in $PIDS; do wait $pid || fail "a duplex transfer: $(cat /tmp/recv*.err /tmp/send*.err)"; done
SUMS=
for p in 0 1 2 3; do SUMS="$SUMS $(md5sum < /tmp/in$p | cut -d' ' -f1)"; done
echo "QMG duplex-done$SUMS"

# SIGTERM: the driver ends within 4 s and leaves nothing behind.
T0=$(cut -d' ' -f1 /proc/uptime)
kill -TERM $QD
wait $QD
RC=$?
T1=$(cut -d' ' -f1 /proc/uptime)
LEFT=$(ls /dev/shm | tr '\n' ' ')
echo "QMG term $T0 $T1 rc $RC left [$LEFT]"
sed 's/^/QMG log /' /tmp/qd.log
echo "QMG end"
poweroff -f
