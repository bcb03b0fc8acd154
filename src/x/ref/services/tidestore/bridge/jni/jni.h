// The Java native interface of the library: JNI_OnLoad starts the store and
// caches the Java classes the natives build; the natives of
// yj.tidestore.internal.Service and .Database call the exported C functions
// and raise a failure as a yj.tidestore.internal.YError exception carrying
// the error record's identifier, action code, message and stack.
//
//   // Java
//   System.loadLibrary("tidestore");                 // runs JNI_OnLoad
//   Database.Create("app,db", permissionsJson);      // throws YError
//   ArrayList<Id> dbs = Service.ListDatabases();
//
// Strings cross as the C string record in standard UTF-8, both ways: a
// character beyond the Basic Multilingual Plane is its one 4-byte form and
// U+0000 a single 0x00 byte, so what Java writes is what a C host, a query
// or a peer reads, and back. An unpaired surrogate from Java, and bytes
// that are not UTF-8 on their way to Java, become U+FFFD.
//
// A native never lets a C++ exception or a pending Java exception turn into
// a crash: a Java exception that a JNI call leaves pending (out of memory)
// ends the native at once, and Java raises it when the native returns.
//
// The caches are written once by JNI_OnLoad, before any native can run, and
// only read afterwards; the natives run on any Java thread.
#ifndef X_REF_SERVICES_TIDESTORE_BRIDGE_JNI_JNI_H_
#define X_REF_SERVICES_TIDESTORE_BRIDGE_JNI_JNI_H_

#include <jni.h>

#include <string>

#include "x/ref/services/tidestore/bridge/capi/tidestore_c.h"

extern "C" {
JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* jvm, void* reserved);
JNIEXPORT jobject JNICALL Java_yj_tidestore_internal_Service_ListDatabases(JNIEnv* env, jclass cls);
JNIEXPORT void JNICALL Java_yj_tidestore_internal_Database_Create(JNIEnv* env, jclass cls,
                                                                  jstring name, jobject perms);
}

namespace x::ref::services::tidestore::bridge::jni {

// The JNI version the layer asks for and answers with (1.6).
inline constexpr jint kJNIVersion = 0x10006;

// A class's global reference and no-argument constructor.
struct CachedClass {
  jclass cls = nullptr;
  jmethodID init = nullptr;
};

// yj.tidestore.internal.YError: the class and its four fields.
struct YErrorClass {
  CachedClass c;
  jfieldID id = nullptr;
  jfieldID actionCode = nullptr;
  jfieldID message = nullptr;
  jfieldID stack = nullptr;
};

// True when a Java exception is pending.
bool Pending(JNIEnv* env);
// One lookup each; null when it fails (its exception stays pending).
jclass JFindClass(JNIEnv* env, const char* name);
jmethodID JGetMethodID(JNIEnv* env, jclass cls, const char* name, const char* sig);
jfieldID JGetFieldID(JNIEnv* env, jclass cls, const char* name, const char* sig);

// Looks name up and caches it; false when a lookup fails (a Java exception
// may then be pending).
bool initClass(JNIEnv* env, const char* name, CachedClass* out);
// Caches the error class and its fields, in the order id, actionCode,
// message, stack; false at the first lookup that fails.
bool CacheYErrorClass(JNIEnv* env, YErrorClass* out);
// A new error object of cls carrying the record (only read); null with an
// exception pending when the virtual machine cannot make it.
jobject NewYError(JNIEnv* env, const YErrorClass& cls, const y42_tidestore_YError& rec);

// Raises the error record as a YError (the record is only read).
void throwException(JNIEnv* env, const y42_tidestore_YError& err);

// A new malloc'd C string of s, ready to hand to an exported function
// (which frees it); a null s gives the empty record.
y42_tidestore_String JStringToY42SString(JNIEnv* env, jstring s);
// A new Java string of s (s is only read). Null with a Java exception
// pending when the virtual machine is out of memory.
jstring Y42SStringToJString(JNIEnv* env, const y42_tidestore_String& s);

// The two text forms: the JVM's modified UTF-8 (U+0000 as C0 80, each
// surrogate of a pair as a 3-byte form) and standard UTF-8.
// ModifiedToUTF8 rewrites buf's n bytes in place, an unpaired surrogate as
// U+FFFD, and returns the new length (never more than n). UTF8ToModified
// gives the modified form of any bytes, each maximal ill-formed part (the
// longest start of a well-formed sequence, or else one byte) as U+FFFD,
// NUL-terminated for NewStringUTF.
int ModifiedToUTF8(char* buf, int n);
std::string UTF8ToModified(const char* p, int n);

}  // namespace x::ref::services::tidestore::bridge::jni

#endif  // X_REF_SERVICES_TIDESTORE_BRIDGE_JNI_JNI_H_
