// Natives the Java test alone uses: the string conversions of the JNI layer
// seen from Java, and a store call that is refused before start-up.
#include <jni.h>

#include <cstdlib>

#include "x/ref/services/tidestore/bridge/jni/jni.h"

namespace jni = ::x::ref::services::tidestore::bridge::jni;

extern "C" {

// The bytes a Java string reaches the store as.
JNIEXPORT jbyteArray JNICALL Java_yj_tidestore_internal_Testing_StoreBytes(JNIEnv* env, jclass,
                                                                           jstring s) {
  y42_tidestore_String c = jni::JStringToY42SString(env, s);
  jbyteArray out = env->NewByteArray(c.n);
  if (out != nullptr) env->SetByteArrayRegion(out, 0, c.n, reinterpret_cast<jbyte*>(c.p));
  free(c.p);
  return out;
}

// The Java string of a store string.
JNIEXPORT jstring JNICALL Java_yj_tidestore_internal_Testing_FromStoreBytes(JNIEnv* env, jclass,
                                                                            jbyteArray b) {
  jsize n = env->GetArrayLength(b);
  auto* p = static_cast<char*>(malloc(n > 0 ? n : 1));
  env->GetByteArrayRegion(b, 0, n, reinterpret_cast<jbyte*>(p));
  jstring out = jni::Y42SStringToJString(env, y42_tidestore_String{p, n});
  free(p);
  return out;
}

// Raises an error record made here, to check every field crosses.
JNIEXPORT void JNICALL Java_yj_tidestore_internal_Testing_Throw(JNIEnv* env, jclass, jstring id,
                                                                jlong action, jstring msg) {
  y42_tidestore_YError rec{};
  rec.id = jni::JStringToY42SString(env, id);
  rec.actionCode = static_cast<unsigned int>(action);
  rec.msg = jni::JStringToY42SString(env, msg);
  jni::throwException(env, rec);
  free(rec.id.p);
  free(rec.msg.p);
}

}  // extern "C"
