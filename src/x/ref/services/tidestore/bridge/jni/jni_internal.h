// What the natives of the JNI layer share: the virtual machine and the
// cached members, raising error records, and running a native's body so
// that nothing is thrown across the JNI boundary.
#ifndef X_REF_SERVICES_TIDESTORE_BRIDGE_JNI_JNI_INTERNAL_H_
#define X_REF_SERVICES_TIDESTORE_BRIDGE_JNI_JNI_INTERNAL_H_

#include <jni.h>

#include <exception>

#include "x/ref/services/tidestore/bridge/capi/tidestore_c.h"
#include "x/ref/services/tidestore/bridge/jni/jni.h"

namespace x::ref::services::tidestore::bridge::jni {

// Null before JNI_OnLoad.
JavaVM* VM();
// void onKeyValue(String, byte[]) and void onDone(YError) of
// yj.tidestore.internal.ScanCallbacks.
jmethodID ScanOnKeyValue();
jmethodID ScanOnDone();
// java.lang.String and byte[], for the arrays a query delivers; void
// onHeader(String[]), void onRow(byte[][]) and void onDone(YError) of
// yj.tidestore.internal.ExecCallbacks.
jclass StringClass();
jclass ByteArrayClass();
jmethodID ExecOnHeader();
jmethodID ExecOnRow();
jmethodID ExecOnDone();
// yj.tidestore.internal.WatchChange and its constructor of every field;
// void onChange(WatchChange) and void onError(YError) of WatchCallbacks.
jclass WatchChangeClass();
jmethodID WatchChangeInit();
jmethodID WatchOnChange();
jmethodID WatchOnError();

// A new YError object of the record, of the cached class; null with an exception pending when
// the virtual machine cannot make it.
jobject NewYError(JNIEnv* env, const y42_tidestore_YError& rec);
// Raises rec when it holds an error and frees it; true when it did.
bool Raise(JNIEnv* env, y42_tidestore_YError* rec);
// Raises an error without identifier (what escaped a native).
void RaiseUnexpected(JNIEnv* env, const char* what);
// The permissions a Java object carries: its text (toString) as JSON; null
// gives none. *failed when toString threw (the exception stays pending).
y42_tidestore_Permissions PermsOf(JNIEnv* env, jobject perms, bool* failed);

// Runs a native's body; a C++ exception becomes a YError (unless a Java
// exception is already pending) and the native returns a zero value.
template <typename Fn>
auto Guarded(JNIEnv* env, Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    if (!Pending(env)) RaiseUnexpected(env, e.what());
  } catch (...) {
    if (!Pending(env)) RaiseUnexpected(env, "unknown exception");
  }
  return decltype(fn())();
}

}  // namespace x::ref::services::tidestore::bridge::jni

#endif  // X_REF_SERVICES_TIDESTORE_BRIDGE_JNI_JNI_INTERNAL_H_
