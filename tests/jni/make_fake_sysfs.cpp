// Writes the fake sysfs tree the Java check lists from: a modem-class USB
// terminal whose manufacturer holds non-ASCII bytes, an RS232 port with a
// UART, one without, and a virtual console. Usage: make_fake_sysfs ROOT
#include "tests/devicebridge/fake_sysfs.h"

#include <cstdio>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s ROOT\n", argv[0]);
        return 2;
    }
    ryn::test::FakeSysfs sys(argv[1]);
    sys.addUsb("ttyACM0", 2, "M\xc3\xbcller", "SPM-7");
    sys.addUart("ttyS0", "4");
    sys.addUart("ttyS1", "0");
    sys.addVirtual("tty0");
    return 0;
}
