// Loads the installed Java bindings as an application would: the jar from
// the class path, libRynBridgeJni.so from java.library.path (or the JVM's
// own search path), and through it the installed libRynBridge and
// libRYNService. Before a start the service's status is unknown.
import com.calvorin.rynbridge.PPPchannel;

public class InstalledCheck {
    public static void main(String[] args) {
        int status = PPPchannel.serverStatusNative();
        System.out.println("serverStatus " + status);
        System.exit(status == PPPchannel.STATUS_UNKNOWN ? 0 : 1);
    }
}
