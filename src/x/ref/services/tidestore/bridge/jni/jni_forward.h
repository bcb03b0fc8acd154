// The one place that reaches the Java virtual machine: one small function
// per JNI operation the layer uses, each forwarding to the function of that
// name in the JNI function table. Keeping them apart lets the rest of the
// layer read as plain calls.
#ifndef X_REF_SERVICES_TIDESTORE_BRIDGE_JNI_JNI_FORWARD_H_
#define X_REF_SERVICES_TIDESTORE_BRIDGE_JNI_JNI_FORWARD_H_

#include <jni.h>

namespace x::ref::services::tidestore::bridge::jni {

inline jint GetEnv(JavaVM* jvm, JNIEnv** env, jint version) {
  return jvm->GetEnv(reinterpret_cast<void**>(env), version);
}
inline jclass FindClass(JNIEnv* env, const char* name) { return env->FindClass(name); }
inline jthrowable ExceptionOccurred(JNIEnv* env) { return env->ExceptionOccurred(); }
inline jobject NewGlobalRef(JNIEnv* env, jobject obj) { return env->NewGlobalRef(obj); }
inline void DeleteLocalRef(JNIEnv* env, jobject obj) { env->DeleteLocalRef(obj); }
inline jmethodID GetMethodID(JNIEnv* env, jclass cls, const char* name, const char* sig) {
  return env->GetMethodID(cls, name, sig);
}
inline jfieldID GetFieldID(JNIEnv* env, jclass cls, const char* name, const char* sig) {
  return env->GetFieldID(cls, name, sig);
}
inline jobject NewObjectA(JNIEnv* env, jclass cls, jmethodID init, const jvalue* args) {
  return env->NewObjectA(cls, init, args);
}
inline jboolean CallBooleanMethodA(JNIEnv* env, jobject obj, jmethodID m, const jvalue* args) {
  return env->CallBooleanMethodA(obj, m, args);
}
inline jobject CallObjectMethodA(JNIEnv* env, jobject obj, jmethodID m, const jvalue* args) {
  return env->CallObjectMethodA(obj, m, args);
}
inline void SetObjectField(JNIEnv* env, jobject obj, jfieldID f, jobject v) {
  env->SetObjectField(obj, f, v);
}
inline void SetLongField(JNIEnv* env, jobject obj, jfieldID f, jlong v) {
  env->SetLongField(obj, f, v);
}
inline jint Throw(JNIEnv* env, jthrowable obj) { return env->Throw(obj); }
inline jstring NewStringUTF(JNIEnv* env, const char* utf) { return env->NewStringUTF(utf); }
inline jsize GetStringLength(JNIEnv* env, jstring s) { return env->GetStringLength(s); }
inline jsize GetStringUTFLength(JNIEnv* env, jstring s) { return env->GetStringUTFLength(s); }
inline void GetStringUTFRegion(JNIEnv* env, jstring s, jsize start, jsize len, char* buf) {
  env->GetStringUTFRegion(s, start, len, buf);
}

}  // namespace x::ref::services::tidestore::bridge::jni

#endif  // X_REF_SERVICES_TIDESTORE_BRIDGE_JNI_JNI_FORWARD_H_
