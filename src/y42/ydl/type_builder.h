// ydl::TypeBuilder: the only way to make types. It hands out pending handles
// that may refer to each other before any of them is finished, so recursive
// types can be described; Build then resolves named types, checks that names
// are unique within the batch, validates every type and interns it in the
// process-wide registry.
//
//   // type N struct{Next ?N}
//   ydl::TypeBuilder b;
//   ydl::PendingNamed n = b.Named("N");
//   ydl::PendingOptional opt = b.Optional().AssignElem(n);
//   n.AssignBase(b.Struct().AppendField("Next", opt));
//   b.Build();
//   base::Result<const ydl::Type*> t = n.Built();   // "N struct{Next ?N}"
//
// A builder and its handles are used by one thread at a time and only while
// the builder lives. A builder is built once: changing a handle, adding an
// entry or building again after Build stops the process. A pending handle of
// one builder may be given only to that builder until it is built; a handle
// of a built builder stands for its finished type (or for no type when its
// entry failed).
//
// For single types the convenience constructors below build in a builder of
// their own; they stop the process when the type is invalid, so they are for
// types fixed by the program, not for types that come from outside.
#ifndef Y42_YDL_TYPE_BUILDER_H_
#define Y42_YDL_TYPE_BUILDER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "y42/ydl/type.h"

namespace y42::ydl {

namespace internal {
struct PendingEntry;
struct BuilderState;
}  // namespace internal

class PendingType;
class TypeBuilder;

// What the builder accepts wherever it needs a type: a finished type or a
// pending handle.
class TypeOrPending {
 public:
  TypeOrPending(const Type* t) : t_(t) {}  // NOLINT: implicit by design
  TypeOrPending(const PendingType& p);     // NOLINT: implicit by design

 private:
  friend class internal::Builder;
  const Type* t_;
  const internal::BuilderState* owner_ = nullptr;  // of an unbuilt pending type
};

class PendingType {
 public:
  // Before Build: the error "TypeBuilder.Build must be called before
  // Pending.Built". After Build: the finished type; the entry's own error when
  // it failed; no type (nullptr) and no error when another entry of the same
  // builder failed.
  base::Result<const Type*> Built() const;

 protected:
  explicit PendingType(internal::PendingEntry* e) : e_(e) {}
  friend class TypeOrPending;
  friend class internal::Builder;
  internal::PendingEntry* e_;
};

class PendingOptional : public PendingType {
 public:
  PendingOptional AssignElem(TypeOrPending elem) const;

 private:
  friend class TypeBuilder;
  using PendingType::PendingType;
};

class PendingEnum : public PendingType {
 public:
  PendingEnum AppendLabel(std::string label) const;

 private:
  friend class TypeBuilder;
  using PendingType::PendingType;
};

class PendingArray : public PendingType {
 public:
  PendingArray AssignElem(TypeOrPending elem) const;
  PendingArray AssignLen(int64_t len) const;

 private:
  friend class TypeBuilder;
  using PendingType::PendingType;
};

class PendingList : public PendingType {
 public:
  PendingList AssignElem(TypeOrPending elem) const;

 private:
  friend class TypeBuilder;
  using PendingType::PendingType;
};

class PendingSet : public PendingType {
 public:
  PendingSet AssignKey(TypeOrPending key) const;

 private:
  friend class TypeBuilder;
  using PendingType::PendingType;
};

class PendingMap : public PendingType {
 public:
  PendingMap AssignElem(TypeOrPending elem) const;
  PendingMap AssignKey(TypeOrPending key) const;

 private:
  friend class TypeBuilder;
  using PendingType::PendingType;
};

class PendingStruct : public PendingType {
 public:
  PendingStruct AppendField(std::string name, TypeOrPending type) const;
  // The number of fields appended so far.
  int64_t NumField() const;

 private:
  friend class TypeBuilder;
  using PendingType::PendingType;
};

class PendingUnion : public PendingType {
 public:
  PendingUnion AppendField(std::string name, TypeOrPending type) const;
  int64_t NumField() const;

 private:
  friend class TypeBuilder;
  using PendingType::PendingType;
};

class PendingNamed : public PendingType {
 public:
  // The base whose kind and structure the named type takes at Build.
  PendingNamed AssignBase(TypeOrPending base) const;

 private:
  friend class TypeBuilder;
  using PendingType::PendingType;
};

class TypeBuilder {
 public:
  TypeBuilder();
  ~TypeBuilder();
  TypeBuilder(TypeBuilder&&) noexcept;
  TypeBuilder& operator=(TypeBuilder&&) noexcept;
  TypeBuilder(const TypeBuilder&) = delete;
  TypeBuilder& operator=(const TypeBuilder&) = delete;

  PendingOptional Optional();
  PendingEnum Enum();
  PendingArray Array();
  PendingList List();
  PendingSet Set();
  PendingMap Map();
  PendingStruct Struct();
  PendingUnion Union();
  // A named type; its kind and structure come from its base at Build.
  PendingNamed Named(std::string name);

  // Finishes every entry; each entry's outcome is read through its handle's Built.
  void Build();

 private:
  std::unique_ptr<internal::BuilderState> state_;
};

// Single types, each built in a builder of its own. An invalid type stops the
// process with the builder's error message.
const Type* OptionalType(const Type* elem);
const Type* EnumType(const std::vector<std::string>& labels);
const Type* ArrayType(int64_t len, const Type* elem);
const Type* ListType(const Type* elem);
const Type* SetType(const Type* key);
const Type* MapType(const Type* key, const Type* elem);
const Type* StructType(const std::vector<Field>& fields);
const Type* UnionType(const std::vector<Field>& fields);
const Type* NamedType(std::string name, const Type* base);

}  // namespace y42::ydl

#endif  // Y42_YDL_TYPE_BUILDER_H_
