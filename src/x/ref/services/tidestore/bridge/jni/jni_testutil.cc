// Natives the Java test alone uses: the string conversions of the JNI layer
// seen from Java, an error record raised as the layer raises one, and rows
// written and read through the C interface with exact bytes, as a C host
// does. The shared library exports only its C interface and its natives, so
// this library builds the conversions (jni_convert.cc) itself.
#include <jni.h>

#include <cstdlib>

#include "x/ref/services/tidestore/bridge/jni/jni.h"

namespace jni = ::x::ref::services::tidestore::bridge::jni;

namespace {

// A malloc'd copy of a Java byte array, as the C interface takes it.
y42_tidestore_String cString(JNIEnv* env, jbyteArray b) {
  jsize n = env->GetArrayLength(b);
  auto* p = static_cast<char*>(malloc(n > 0 ? n : 1));
  env->GetByteArrayRegion(b, 0, n, reinterpret_cast<jbyte*>(p));
  return y42_tidestore_String{p, n};
}

jbyteArray javaBytes(JNIEnv* env, const char* p, int n) {
  jbyteArray out = env->NewByteArray(n);
  if (out != nullptr) env->SetByteArrayRegion(out, 0, n, reinterpret_cast<const jbyte*>(p));
  return out;
}

// A failed call's identifier, raised as a Java AssertionError.
bool failed(JNIEnv* env, y42_tidestore_YError* err) {
  if (err->id.p == nullptr) return false;
  jclass c = env->FindClass("java/lang/AssertionError");
  if (c != nullptr) env->ThrowNew(c, err->id.p);
  y42_tidestore_FreeYError(err);
  return true;
}

}  // namespace

extern "C" {

// The bytes a Java string reaches the store as.
JNIEXPORT jbyteArray JNICALL Java_yj_tidestore_internal_Testing_StoreBytes(JNIEnv* env, jclass,
                                                                           jstring s) {
  y42_tidestore_String c = jni::JStringToY42SString(env, s);
  jbyteArray out = javaBytes(env, c.p, c.n);
  free(c.p);
  return out;
}

// The Java string of a store string.
JNIEXPORT jstring JNICALL Java_yj_tidestore_internal_Testing_FromStoreBytes(JNIEnv* env, jclass,
                                                                            jbyteArray b) {
  y42_tidestore_String c = cString(env, b);
  jstring out = jni::Y42SStringToJString(env, c);
  free(c.p);
  return out;
}

// Raises an error record made here, to check every field crosses.
JNIEXPORT void JNICALL Java_yj_tidestore_internal_Testing_Throw(JNIEnv* env, jclass, jstring id,
                                                                jlong action, jstring msg) {
  static jni::YErrorClass cls;  // the test calls from one thread
  if (cls.c.cls == nullptr && !jni::CacheYErrorClass(env, &cls)) return;
  y42_tidestore_YError rec{};
  rec.id = jni::JStringToY42SString(env, id);
  rec.actionCode = static_cast<unsigned int>(action);
  rec.msg = jni::JStringToY42SString(env, msg);
  jobject obj = jni::NewYError(env, cls, rec);
  if (obj != nullptr) env->Throw(static_cast<jthrowable>(obj));
  free(rec.id.p);
  free(rec.msg.p);
}

// Puts value under the row named by exactly these bytes, through the C
// interface.
JNIEXPORT void JNICALL Java_yj_tidestore_internal_Testing_PutFromC(JNIEnv* env, jclass,
                                                                   jbyteArray name,
                                                                   jbyteArray value) {
  y42_tidestore_String v = cString(env, value);
  y42_tidestore_YError err{};
  y42_tidestore_RowPut(cString(env, name), y42_tidestore_String{},
                       y42_tidestore_Bytes{reinterpret_cast<uint8_t*>(v.p), v.n}, &err);
  failed(env, &err);
}

// The value of the row named by exactly these bytes, through the C
// interface.
JNIEXPORT jbyteArray JNICALL Java_yj_tidestore_internal_Testing_GetFromC(JNIEnv* env, jclass,
                                                                         jbyteArray name) {
  y42_tidestore_Bytes v{};
  y42_tidestore_YError err{};
  y42_tidestore_RowGet(cString(env, name), y42_tidestore_String{}, &v, &err);
  if (failed(env, &err)) return nullptr;
  jbyteArray out = javaBytes(env, reinterpret_cast<const char*>(v.p), v.n);
  y42_tidestore_FreeBytes(&v);
  return out;
}

}  // extern "C"
