import com.calvorin.rynbridge.Device;
import com.calvorin.rynbridge.PPPchannel;
import java.util.List;

/**
 * Lists the payment terminals attached to this computer, activates one (the
 * first, or the one whose device path is given), starts the service, waits
 * up to 30 seconds for the terminal to connect and stops the service again.
 *
 * <pre>
 * java -Djava.library.path=build/release \
 *      -cp build/release/rynbridge.jar:build/release/rynbridge-example.jar \
 *      RynBridgeExample [/dev/ttyACM0]
 * </pre>
 */
public final class RynBridgeExample {
    public static void main(String[] args) throws InterruptedException {
        List<String> devices = Device.list();
        if (devices.isEmpty()) {
            System.out.println("No terminal attached.");
        }
        String chosen = null;
        for (String d : devices) {
            String[] f = d.split(":", -1);
            System.out.printf("%-4s %-14s %-30s %s%n", f[0], f[1], f[2], f[3].equals("YES") ? "(activated)" : "");
            if (chosen == null && (args.length == 0 || f[1].equals(args[0]))) {
                chosen = d;
            }
        }
        if (chosen != null) {
            int rc = Device.activateRynDeviceNative(chosen);
            System.out.println("Activate " + chosen.split(":")[1] + ": " + (rc == PPPchannel.SUCCESS ? "ok" : "error " + rc));
        }
        System.out.println("Activated terminal: " + Device.getActivatedRynDeviceNative());

        if (PPPchannel.startRynNative() != PPPchannel.SUCCESS) {
            System.out.println("The service did not start (see /tmp/RYNLog.txt).");
            System.exit(1);
        }
        System.out.println("Service started; waiting for the terminal...");
        int status = PPPchannel.STATUS_COMPANION_NOT_CONNECTED;
        for (int i = 0; i < 300 && status != PPPchannel.STATUS_COMPANION_CONNECTED; i++) {
            Thread.sleep(100);
            status = PPPchannel.serverStatusNative();
        }
        System.out.println(status == PPPchannel.STATUS_COMPANION_CONNECTED ? "Terminal connected." : "Terminal not connected.");
        PPPchannel.stopRynNative();
        System.out.println("Service stopped.");
    }
}
