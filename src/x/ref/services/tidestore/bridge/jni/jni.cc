/*
 * Starts the store when Java loads the library, looks up the Java classes, constructors, fields
 * and methods the bridge uses, and implements the natives that list and create databases.
 * JNI_OnLoad has to succeed first: it fills the file-level caches through cacheAll, and the
 * accessors, error helpers and natives then read them without a lock. A native turns its Java
 * arguments into C records, calls the exported function with an empty error record and passes that
 * record to Raise, which throws it as a Java exception if it is set. Results go back as Java
 * objects built from the cached constructors and field IDs.
 */
#include "x/ref/services/tidestore/bridge/jni/jni.h"

#include <cstdio>
#include <exception>
#include <string>

#include "x/ref/services/tidestore/bridge/jni/jni_forward.h"
#include "x/ref/services/tidestore/bridge/jni/jni_internal.h"
#include "x/ref/services/tidestore/tidestorelib/convert.h"

namespace x::ref::services::tidestore::bridge::jni {

namespace lib = ::x::ref::services::tidestore::tidestorelib;

namespace {

// Written once by JNI_OnLoad, read-only afterwards.
JavaVM* jVM = nullptr;
struct {
  CachedClass c;
  jmethodID add = nullptr;  // boolean add(Object)
} jArrayListClass;
struct {
  CachedClass c;
  jfieldID blessing = nullptr;
  jfieldID name = nullptr;
} jIdClass;
YErrorClass jYErrorClass;
// Looked up on Object, so the call dispatches to the toString of whatever class the permissions
// object has.
jmethodID jObjectToString = nullptr;  // String Object.toString()
struct {
  CachedClass c;
  jmethodID onKeyValue = nullptr;
  jmethodID onDone = nullptr;
} jScanCallbacks;
// The two classes are global references because the local ones from the lookup end with
// JNI_OnLoad. The element class [B gives a byte[][], which is what onRow takes.
struct {
  jclass string = nullptr;  // java/lang/String, for the header's array
  jclass bytes = nullptr;   // [B, for a row's array
  jmethodID onHeader = nullptr;
  jmethodID onRow = nullptr;
  jmethodID onDone = nullptr;
} jExec;
// WatchChange is built through its eight-argument constructor, so initClass, which looks for a
// no-argument one, cannot fill this entry.
struct {
  CachedClass change;  // init: the constructor of every field
  jmethodID onChange = nullptr;
  jmethodID onError = nullptr;
} jWatch;

// Looks up several fields that share one type signature. It stops at the first failure, because no
// further lookup may run while that failure's exception is pending.
bool cacheFields(JNIEnv* env, jclass cls,
                 std::initializer_list<std::pair<jfieldID*, const char*>> fields, const char* sig) {
  for (auto [out, name] : fields) {
    *out = JGetFieldID(env, cls, name, sig);
    if (*out == nullptr) return false;
  }
  return true;
}

// Runs inside JNI_OnLoad, where FindClass uses the class loader of the class that loaded the
// library and so finds the yj.tidestore classes. Each group is one short-circuit chain: the first
// null ends it, and the exception stays pending for Java.
bool cacheAll(JNIEnv* env) {
  if (!initClass(env, "java/util/ArrayList", &jArrayListClass.c) ||
      (jArrayListClass.add =
           JGetMethodID(env, jArrayListClass.c.cls, "add", "(Ljava/lang/Object;)Z")) == nullptr) {
    fprintf(stderr, "Error caching the ArrayList class\n");
    return false;
  }
  if (!initClass(env, "yj/tidestore/internal/Id", &jIdClass.c) ||
      !cacheFields(env, jIdClass.c.cls,
                   {{&jIdClass.blessing, "blessing"}, {&jIdClass.name, "name"}},
                   "Ljava/lang/String;")) {
    fprintf(stderr, "Error caching the ID class\n");
    return false;
  }
  if (!CacheYErrorClass(env, &jYErrorClass)) {
    fprintf(stderr, "Error caching the YError class\n");
    return false;
  }
  jclass scan = JFindClass(env, "yj/tidestore/internal/ScanCallbacks");
  if (scan == nullptr ||
      (jScanCallbacks.onKeyValue =
           JGetMethodID(env, scan, "onKeyValue", "(Ljava/lang/String;[B)V")) == nullptr ||
      (jScanCallbacks.onDone =
           JGetMethodID(env, scan, "onDone", "(Lyj/tidestore/internal/YError;)V")) == nullptr) {
    fprintf(stderr, "Error caching the ScanCallbacks class\n");
    return false;
  }
  DeleteLocalRef(env, scan);
  jclass change = JFindClass(env, "yj/tidestore/internal/WatchChange");
  // Looked up only if change was found, so a null watch stands for either failure and the test
  // below needs to check just one.
  jclass watch =
      change == nullptr ? nullptr : JFindClass(env, "yj/tidestore/internal/WatchCallbacks");
  if (watch == nullptr ||
      (jWatch.change.cls = static_cast<jclass>(NewGlobalRef(env, change))) == nullptr ||
      (jWatch.change.init = JGetMethodID(
           env, change, "<init>",
           "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;I[B[BZZ)V")) == nullptr ||
      (jWatch.onChange = JGetMethodID(env, watch, "onChange",
                                      "(Lyj/tidestore/internal/WatchChange;)V")) == nullptr ||
      (jWatch.onError = JGetMethodID(env, watch, "onError", "(Lyj/tidestore/internal/YError;)V")) ==
          nullptr) {
    fprintf(stderr, "Error caching the WatchCallbacks class\n");
    return false;
  }
  DeleteLocalRef(env, change);
  DeleteLocalRef(env, watch);
  jclass exec = JFindClass(env, "yj/tidestore/internal/ExecCallbacks");
  // The same chaining over three classes: a null bytes means that exec, string or bytes failed.
  jclass string = exec == nullptr ? nullptr : JFindClass(env, "java/lang/String");
  jclass bytes = string == nullptr ? nullptr : JFindClass(env, "[B");
  if (bytes == nullptr ||
      (jExec.string = static_cast<jclass>(NewGlobalRef(env, string))) == nullptr ||
      (jExec.bytes = static_cast<jclass>(NewGlobalRef(env, bytes))) == nullptr ||
      (jExec.onHeader = JGetMethodID(env, exec, "onHeader", "([Ljava/lang/String;)V")) == nullptr ||
      (jExec.onRow = JGetMethodID(env, exec, "onRow", "([[B)V")) == nullptr ||
      (jExec.onDone = JGetMethodID(env, exec, "onDone", "(Lyj/tidestore/internal/YError;)V")) ==
          nullptr) {
    fprintf(stderr, "Error caching the ExecCallbacks class\n");
    return false;
  }
  DeleteLocalRef(env, exec);
  DeleteLocalRef(env, string);
  DeleteLocalRef(env, bytes);
  jclass object = JFindClass(env, "java/lang/Object");
  if (object == nullptr) return false;
  jObjectToString = JGetMethodID(env, object, "toString", "()Ljava/lang/String;");
  DeleteLocalRef(env, object);
  return jObjectToString != nullptr;
}

}  // namespace

// This and the accessors below return null until JNI_OnLoad has filled the caches. The classes
// they return are the cache's own global references, so a caller must not delete them.
JavaVM* VM() { return jVM; }
jmethodID ScanOnKeyValue() { return jScanCallbacks.onKeyValue; }
jmethodID ScanOnDone() { return jScanCallbacks.onDone; }
jclass StringClass() { return jExec.string; }
jclass ByteArrayClass() { return jExec.bytes; }
jmethodID ExecOnHeader() { return jExec.onHeader; }
jmethodID ExecOnRow() { return jExec.onRow; }
jmethodID ExecOnDone() { return jExec.onDone; }
jclass WatchChangeClass() { return jWatch.change.cls; }
jmethodID WatchChangeInit() { return jWatch.change.init; }
jmethodID WatchOnChange() { return jWatch.onChange; }
jmethodID WatchOnError() { return jWatch.onError; }

// Reports a failure that has no record from the store: it builds one, throws it and frees it here,
// since throwException only reads it.
void RaiseUnexpected(JNIEnv* env, const char* what) {
  y42_tidestore_YError rec{};
  lib::FillError(base::NewError(std::string("tidestore jni: ") + what), &rec);
  throwException(env, rec);
  y42_tidestore_FreeYError(&rec);
}

// A null id pointer means success, and nothing is thrown. On true the record is already freed and
// an exception is pending, so the caller should return to Java at once.
bool Raise(JNIEnv* env, y42_tidestore_YError* rec) {
  if (rec->id.p == nullptr) return false;
  throwException(env, *rec);
  y42_tidestore_FreeYError(rec);
  return true;
}

// Null perms gives a zeroed record with *failed false, so only a throwing toString counts as
// failure. Otherwise the caller receives a malloc'd buffer to pass on to an exported function.
y42_tidestore_Permissions PermsOf(JNIEnv* env, jobject perms, bool* failed) {
  y42_tidestore_Permissions out{};
  *failed = false;
  if (perms == nullptr) return out;
  auto text = static_cast<jstring>(CallObjectMethodA(env, perms, jObjectToString, nullptr));
  if (Pending(env)) {
    *failed = true;
    return out;
  }
  y42_tidestore_String s = JStringToY42SString(env, text);
  if (text != nullptr) DeleteLocalRef(env, text);
  // Hands over the same buffer without a copy; only the pointer type changes.
  out.json.p = reinterpret_cast<uint8_t*>(s.p);
  out.json.n = s.n;
  return out;
}

jobject NewYError(JNIEnv* env, const y42_tidestore_YError& err) {
  return NewYError(env, jYErrorClass, err);
}

void throwException(JNIEnv* env, const y42_tidestore_YError& err) {
  jobject obj = NewYError(env, err);
  // Null means that building the object left its own exception pending, and Java sees that one
  // instead.
  if (obj == nullptr) return;
  Throw(env, static_cast<jthrowable>(obj));
  DeleteLocalRef(env, obj);
}

}  // namespace x::ref::services::tidestore::bridge::jni

namespace jni = ::x::ref::services::tidestore::bridge::jni;

extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* jvm, void* /*reserved*/) {
  JNIEnv* env = nullptr;
  // -1 is not a JNI version, so the virtual machine refuses to load the library.
  if (jni::GetEnv(jvm, &env, jni::kJNIVersion) != JNI_OK) return -1;
  jni::jVM = jvm;
  y42_tidestore_Init();
  if (!jni::cacheAll(env)) return -1;
  return jni::kJNIVersion;
}

extern "C" JNIEXPORT jobject JNICALL Java_yj_tidestore_internal_Service_ListDatabases(JNIEnv* env,
                                                                                      jclass) {
  return jni::Guarded(env, [&]() -> jobject {
    y42_tidestore_Ids ids{};
    y42_tidestore_YError err{};
    y42_tidestore_ServiceListDatabases(&ids, &err);
    if (jni::Raise(env, &err)) return nullptr;
    // Frees the list on every way out.
    struct Free {
      y42_tidestore_Ids* ids;
      ~Free() { y42_tidestore_FreeIds(ids); }
    } free{&ids};
    jobject list =
        jni::NewObjectA(env, jni::jArrayListClass.c.cls, jni::jArrayListClass.c.init, nullptr);
    // An entry that fails later also returns null: Java gets the exception, not a partial list.
    // With no databases the loop is skipped and the list comes back empty, not null.
    if (list == nullptr || jni::Pending(env)) return nullptr;
    for (int i = 0; i < ids.n; i++) {
      jobject id = jni::NewObjectA(env, jni::jIdClass.c.cls, jni::jIdClass.c.init, nullptr);
      if (id == nullptr || jni::Pending(env)) return nullptr;
      jstring blessing = jni::Y42SStringToJString(env, ids.p[i].blessing);
      if (blessing == nullptr) return nullptr;
      jni::SetObjectField(env, id, jni::jIdClass.blessing, blessing);
      jstring name = jni::Y42SStringToJString(env, ids.p[i].name);
      if (name == nullptr) return nullptr;
      jni::SetObjectField(env, id, jni::jIdClass.name, name);
      jvalue arg;
      arg.l = id;
      jni::CallBooleanMethodA(env, list, jni::jArrayListClass.add, &arg);
      if (jni::Pending(env)) return nullptr;
      // Long lists must not exhaust the native frame's local references.
      jni::DeleteLocalRef(env, name);
      // Each entry makes three local references, so 1,000 databases would otherwise hold 3,000 at
      // once. The objects live on through the list.
      jni::DeleteLocalRef(env, blessing);
      jni::DeleteLocalRef(env, id);
    }
    return list;
  });
}

extern "C" JNIEXPORT void JNICALL Java_yj_tidestore_internal_Database_Create(JNIEnv* env, jclass,
                                                                             jstring name,
                                                                             jobject perms) {
  jni::Guarded(env, [&] {
    bool failed = false;
    y42_tidestore_Permissions cPerms = jni::PermsOf(env, perms, &failed);
    // Leaves before name is converted, so no buffer has been allocated yet; toString's exception
    // reaches Java.
    if (failed) return;
    y42_tidestore_YError err{};
    // The exported function frees the name's buffer. A null name arrives as the empty record.
    y42_tidestore_DbCreate(jni::JStringToY42SString(env, name), cPerms, &err);
    jni::Raise(env, &err);
  });
}
