import com.calvorin.rynbridge.Device;
import com.calvorin.rynbridge.PPPchannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;

/**
 * Every native method of Device and PPPchannel, with good and bad
 * arguments, run with -Xcheck:jni by java_check.sh over a fake sysfs tree
 * and with spmsim-ip as an IP terminal. Argument: "stop" ends with the
 * service stopped, "leave-running" returns from main while the service
 * runs with its terminal connected (the library stops it as it unloads).
 * Prints "BridgeCheck OK" when every check passed; exits 1 otherwise.
 */
public final class BridgeCheck {
    private static int failures = 0;

    private static void expect(Object actual, Object expected, String what) {
        if (!expected.equals(actual)) {
            failures++;
            System.out.println("FAILED " + what + ": got <" + actual + ">, expected <" + expected + ">");
        }
    }

    private static boolean waitConnected() throws InterruptedException {
        for (int i = 0; i < 3000; i++) {  // 60 s
            if (PPPchannel.serverStatusNative() == PPPchannel.STATUS_COMPANION_CONNECTED) return true;
            Thread.sleep(20);
        }
        return false;
    }

    private static void writeActivation(byte[] content) throws Exception {
        Path folder = Path.of(System.getenv("RYN_HOME"), ".CalvorinKestova");
        Files.createDirectories(folder);
        Files.write(folder.resolve("KestovaLinux.txt"), content);
    }

    private static String log() throws Exception {
        return new String(Files.readAllBytes(Path.of("/tmp/RYNLog.txt")), StandardCharsets.ISO_8859_1);
    }

    public static void main(String[] args) throws Exception {
        final boolean leaveRunning = args.length > 0 && args[0].equals("leave-running");
        final String acm = "USB:/dev/ttyACM0:M??ller SPM-7";
        final String com = "COM:/dev/ttyS0:RS232 port ttyS0:NO:NO";

        // Listing.
        expect(Device.getRynNextDeviceNative(), "", "next before any listing");
        expect(Device.getRynDeviceNative(), acm + ":NO:NO", "first device");
        expect(Device.getRynNextDeviceNative(), com, "second device");
        expect(Device.getRynNextDeviceNative(), "", "past the end");
        expect(Device.getRynNextDeviceNative(), "", "past the end, again");
        expect(Device.list(), List.of(acm + ":NO:NO", com), "list");

        // The service with the IP terminal the script activated.
        expect(Device.getActivatedRynDeviceNative(), "IP:LANE 1:LANE 1:YES", "activated IP terminal");
        expect(PPPchannel.serverStatusNative(), PPPchannel.STATUS_UNKNOWN, "status before start");
        expect(PPPchannel.addRynPPPchannelNative(9000, 0), -5, "bridge before start");
        expect(PPPchannel.startRynNative(), PPPchannel.SUCCESS, "start");
        expect(PPPchannel.startRynNative(), PPPchannel.ERROR_SERVICE_NOT_STARTED, "second start");
        expect(waitConnected(), true, "terminal connected");
        expect(PPPchannel.addRynPPPchannelNative(9000, PPPchannel.HOST_TO_TERMINAL), 0, "bridge, IP terminal");
        for (int direction : new int[] {2, -1, Integer.MAX_VALUE}) {
            expect(PPPchannel.addRynPPPchannelNative(9000, direction),
                    PPPchannel.ERROR_BRIDGE_INITIALIZATION_FAILED, "bridge direction " + direction);
        }
        expect(PPPchannel.stopRynNative(), PPPchannel.SUCCESS, "stop");
        expect(PPPchannel.stopRynNative(), PPPchannel.ERROR_UNKNOWN, "second stop");
        expect(PPPchannel.serverStatusNative(), PPPchannel.STATUS_UNKNOWN, "status after stop");

        // Activation: refusals, then the listed terminal.
        expect(Device.activateRynDeviceNative(null), PPPchannel.ERROR_UNKNOWN, "null device");
        expect(Device.activateRynDeviceNative(""), Device.ACTIVATION_TOO_FEW_FIELDS, "empty device");
        expect(Device.activateRynDeviceNative("USB:/dev/ttyACM0"), Device.ACTIVATION_TOO_FEW_FIELDS, "two fields");
        expect(Device.activateRynDeviceNative(acm + ":NO"), Device.ACTIVATION_TOO_FEW_FIELDS, "four fields");
        expect(Device.activateRynDeviceNative("BT:/dev/rfcomm0:pen:NO:NO"), Device.ACTIVATION_UNSUPPORTED_TYPE, "BT");
        expect(Device.activateRynDeviceNative("IP:LANE 1:127.0.0.1:NO:NO"), Device.ACTIVATION_UNSUPPORTED_TYPE, "IP");
        expect(Device.activateRynDeviceNative("USB:ttyACM0:x:NO:NO"), PPPchannel.ERROR_UNKNOWN, "relative path");
        expect(Device.activateRynDeviceNative("USB:/dev/ttyACM0;Type=3:x:NO:NO"), PPPchannel.ERROR_UNKNOWN,
                "path with ';'");
        expect(Device.getActivatedRynDeviceNative(), "IP:LANE 1:LANE 1:YES", "refusals kept the activation");
        expect(Device.activateRynDeviceNative(acm + ":NO:NO"), PPPchannel.SUCCESS, "activate the USB terminal");
        expect(Device.getActivatedRynDeviceNative(), "USB:/dev/ttyACM0:/dev/ttyACM0:YES", "activated USB terminal");
        expect(Device.getRynDeviceNative(), acm + ":YES:NO", "listing marks it");

        // Names beyond ASCII: a Java string comes back as it went; bytes
        // that are no UTF-8 come back replaced, never as invalid text.
        final String wide = "/dev/tty\u00e9\u20ac\ud83d\ude00\u0000x";
        expect(Device.activateRynDeviceNative("COM:" + wide + ":x:NO:NO"), PPPchannel.SUCCESS, "non-ASCII path");
        expect(Device.getActivatedRynDeviceNative(), "COM:" + wide + ":" + wide + ":YES", "non-ASCII path back");
        writeActivation("Name=/dev/tty\u00ff\u00fe;Type=2".getBytes(StandardCharsets.ISO_8859_1));
        expect(Device.getActivatedRynDeviceNative(), "COM:/dev/tty\ufffd\ufffd:/dev/tty\ufffd\ufffd:YES", "invalid UTF-8");
        writeActivation("Name=/dev/tty\ud83d\ude00;Type=0".getBytes(StandardCharsets.UTF_8));
        expect(Device.getActivatedRynDeviceNative(), "USB:/dev/tty\ud83d\ude00:/dev/tty\ud83d\ude00:YES", "4-byte UTF-8");

        // A serial terminal that is not there: the service starts and waits.
        expect(Device.activateRynDeviceNative(acm + ":NO:NO"), PPPchannel.SUCCESS, "activate again");
        expect(PPPchannel.startRynNative(), PPPchannel.SUCCESS, "start, serial");
        expect(PPPchannel.serverStatusNative(), PPPchannel.STATUS_COMPANION_NOT_CONNECTED, "status, no terminal");
        int added = PPPchannel.addRynPPPchannelNative(7000, PPPchannel.HOST_TO_TERMINAL);
        expect(added == 0 || added == -4, true, "bridge while the link is down (" + added + ")");
        expect(PPPchannel.stopRynNative(), PPPchannel.SUCCESS, "stop, serial");

        // The log switch: off writes nothing, any non-zero value is on.
        PPPchannel.enableRynLogNative(0);
        String before = log();
        expect(PPPchannel.stopRynNative(), PPPchannel.ERROR_UNKNOWN, "stop while stopped, log off");
        expect(log(), before, "nothing logged while off");
        PPPchannel.enableRynLogNative(2);
        expect(PPPchannel.stopRynNative(), PPPchannel.ERROR_UNKNOWN, "stop while stopped, log on");
        expect(log().equals(before), false, "logged while on");

        // The IP terminal again, left running or stopped.
        writeActivation("Type=3;AddrIP=127.0.0.1;Name=LANE 1;UseSsl=0".getBytes(StandardCharsets.US_ASCII));
        expect(PPPchannel.startRynNative(), PPPchannel.SUCCESS, "start again");
        expect(waitConnected(), true, "terminal connected again");
        if (!leaveRunning) {
            expect(PPPchannel.stopRynNative(), PPPchannel.SUCCESS, "final stop");
        }
        if (failures != 0) {
            System.out.println(failures + " checks failed");
            System.exit(1);
        }
        System.out.println("BridgeCheck OK");
    }
}
