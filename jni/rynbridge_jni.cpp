// Native methods of com.calvorin.rynbridge.Device and PPPchannel: each
// forwards to one export of libRynBridge.so, converting arguments and
// results, nothing more. The headers are generated from the Java classes
// by javac -h, so a changed signature fails the build.
#include "com_calvorin_rynbridge_Device.h"
#include "com_calvorin_rynbridge_PPPchannel.h"

#include "RynBridge.h"
#include "jni/modified_utf8.h"

namespace {

// The bridge's text (a static buffer of its) as a Java string; the text is
// made valid modified UTF-8 first, whatever bytes it holds.
jstring javaString(JNIEnv *env, const char *text) {
    try {
        const std::string utf = ryn::jni::toModifiedUtf8(text ? text : "");
        return env->NewStringUTF(utf.c_str());  // null with OutOfMemoryError pending
    } catch (...) {
        if (jclass oom = env->FindClass("java/lang/OutOfMemoryError")) env->ThrowNew(oom, "RynBridgeJni");
        return nullptr;
    }
}

}  // namespace

extern "C" {

JNIEXPORT jstring JNICALL Java_com_calvorin_rynbridge_Device_getRynDeviceNative(JNIEnv *env, jclass) {
    return javaString(env, GetRynDevice());
}

JNIEXPORT jstring JNICALL Java_com_calvorin_rynbridge_Device_getRynNextDeviceNative(JNIEnv *env, jclass) {
    return javaString(env, GetRynNextDevice());
}

JNIEXPORT jint JNICALL Java_com_calvorin_rynbridge_Device_activateRynDeviceNative(JNIEnv *env, jclass,
                                                                                  jstring device) {
    if (!device) return RYNBRIDGE_ERROR_UNKNOWN;  // GetStringUTFChars would crash the JVM
    const char *chars = env->GetStringUTFChars(device, nullptr);
    if (!chars) return RYNBRIDGE_ERROR_UNKNOWN;  // OutOfMemoryError pending
    const jint result = ActivateRynDevice(chars);
    env->ReleaseStringUTFChars(device, chars);
    return result;
}

JNIEXPORT jstring JNICALL Java_com_calvorin_rynbridge_Device_getActivatedRynDeviceNative(JNIEnv *env, jclass) {
    return javaString(env, GetActivatedRynDevice());
}

JNIEXPORT jint JNICALL Java_com_calvorin_rynbridge_PPPchannel_startRynNative(JNIEnv *, jclass) { return StartRyn(); }

JNIEXPORT jint JNICALL Java_com_calvorin_rynbridge_PPPchannel_addRynPPPchannelNative(JNIEnv *, jclass, jint port,
                                                                                     jint direction) {
    return AddRynPPPchannel(port, direction);
}

JNIEXPORT jint JNICALL Java_com_calvorin_rynbridge_PPPchannel_stopRynNative(JNIEnv *, jclass) { return StopRyn(); }

JNIEXPORT jint JNICALL Java_com_calvorin_rynbridge_PPPchannel_serverStatusNative(JNIEnv *, jclass) {
    return ServerStatus();
}

JNIEXPORT void JNICALL Java_com_calvorin_rynbridge_PPPchannel_enableRynLogNative(JNIEnv *, jclass, jint enable) {
    EnableRynLog(enable != 0 ? 1 : 0);
}

}  // extern "C"
