/*
 * Turns an object with a table of operations into an Invoker that dispatches calls by method name.
 * ReflectInvoker looks up the object's type in a process-wide registry; on a miss, BuildEntry runs
 * Discover over the operations, attaches tags and builds the signature, and only a successful
 * result is stored. That entry is read-only and shared by the invokers of the type, while each
 * invoker holds its own object. A caller first uses Prepare to get argument places and tags, then
 * hands the filled places to Invoke, which checks them against the same entry.
 */
#include "y42/rpc/invoker.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/fatal.h"
#include "base/mutex.h"
#include "y42/glob/glob.h"
#include "y42/naming/glob_reply.h"
#include "y42/rpc/errors.h"
#include "y42/rpc/reflect_impl.h"
#include "y42/ydl/native.h"
#include "y42/ydlroot/signature/signature.h"

namespace y42::rpc {

namespace {

namespace sig = ydlroot::signature;

// What the invoker keeps of one served method.
struct MethodInfo {
  // Points into the operations of the TypeInfo, so that table must outlive the entry and must not
  // change once examined.
  const OperationInfo* op = nullptr;
  // One type per argument after the context and the call, so arg_types[0] belongs to
  // op->params[2].
  std::vector<const ydl::ReflectType*> arg_types;
  // Set only for typed streaming calls; when null, Invoke passes no typed call object.
  const TypedCallInfo* typed = nullptr;
  std::vector<ydl::Value> tags;
};

// One examined type.
struct TypeEntry {
  std::map<std::string, MethodInfo, std::less<>> methods;
  std::vector<sig::Interface> signature;
};

// Entries are keyed by the address of the TypeInfo, not by its name, and are never removed. Tags
// and signature come from the first object examined, so objects that share a TypeInfo must
// describe themselves alike.
class Registry {
 public:
  std::shared_ptr<const TypeEntry> Find(const TypeInfo* t) const {
    base::ReaderLock l(mu_);
    auto it = entries_.find(t);
    // Handing out a shared pointer lets the caller use the entry after the lock is released.
    return it == entries_.end() ? nullptr : it->second;
  }
  // Keeps an entry already stored by a racing build.
  std::shared_ptr<const TypeEntry> Store(const TypeInfo* t, std::shared_ptr<const TypeEntry> e) {
    base::WriterLock l(mu_);
    // emplace does not replace an existing entry, so the result may differ from the one passed in.
    // Callers must go on with the returned entry.
    auto [it, added] = entries_.emplace(t, std::move(e));
    return it->second;
  }

 private:
  mutable base::SharedMutex mu_;
  std::map<const TypeInfo*, std::shared_ptr<const TypeEntry>> entries_ GUARDED_BY(mu_);
};

Registry& TheRegistry() {
  static Registry* r = new Registry();  // never destroyed: callers run until exit
  return *r;
}

base::Error Aborted(const base::Error& inner) {
  return yerror::New(yerror::ErrAborted, nullptr, inner);
}
template <typename... D, typename... P>
base::Error AbortedWith(const yerror::ErrorDef<D...>& def, const P&... p) {
  return Aborted(yerror::New(def, nullptr, p...));
}
base::Error BadArg(const yerror::ErrorDef<>& def) {
  return yerror::New(yerror::ErrBadArg, nullptr, yerror::New(def, nullptr));
}

// The outcome of examining one operation.
struct Discovery {
  // There are three outcomes. A served method has sig and info filled; a skipped one has only err
  // and does no harm to the type; a fatal one makes BuildEntry reject the whole type. served and
  // fatal are never both set.
  bool served = false;
  bool fatal = false;
  base::Error err;
  sig::Method sig;
  MethodInfo info;
};

const base::SingletonError ErrNoType{"no type of the type system"};

base::Result<const ydl::Type*> TypeOfFn(ydl::ReflectTypeFn fn) {
  // A missing type function becomes an error here, so callers may use the function freely once
  // this has succeeded.
  if (fn == nullptr) return ErrNoType();
  return ydl::TypeFromReflect(fn());
}

// The match is exact: same counts and same kinds in the same order. An extra parameter is enough
// to fail it.
bool KindsAre(const OperationInfo& op, std::initializer_list<ParamKind> params,
              std::initializer_list<ResultKind> results) {
  if (op.params.size() != params.size() || op.results.size() != results.size()) return false;
  size_t i = 0;
  for (ParamKind k : params) {
    if (op.params[i++].kind != k) return false;
  }
  i = 0;
  for (ResultKind k : results) {
    if (op.results[i++].kind != k) return false;
  }
  return true;
}

// Checks a reserved name's shape; nullopt when the name is not reserved.
std::optional<Discovery> Reserved(const OperationInfo& op) {
  using PK = ParamKind;
  using RK = ResultKind;
  bool ok;
  const yerror::ErrorDef<>* bad;
  if (op.name == "Describe__") {
    ok = KindsAre(op, {}, {RK::kDescList});
    bad = &errBadDescribe;
  } else if (op.name == "Globber") {
    ok = KindsAre(op, {}, {RK::kGlobStatePtr});
    bad = &errBadGlobber;
  } else if (op.name == "Glob__") {
    ok = KindsAre(op, {PK::kContext, PK::kGlobServerCall, PK::kGlobPtr}, {RK::kError});
    bad = &errBadGlob;
  } else if (op.name == "GlobChildren__") {
    ok = KindsAre(op, {PK::kContext, PK::kGlobChildrenServerCall, PK::kElementPtr}, {RK::kError});
    bad = &errBadGlobChildren;
  } else {
    return std::nullopt;
  }
  Discovery d;
  if (ok) {
    // A reserved method of the right shape is still not served. The error only gives
    // TypeCheckMethods something to report, and BuildEntry passes over it.
    d.err = yerror::New(yerror::ErrInternal, nullptr, yerror::New(errReservedMethod, nullptr));
  } else {
    // A reserved name with the wrong shape fails the whole type, for example a Globber that takes
    // a parameter.
    d.fatal = true;
    d.err = AbortedWith(*bad);
  }
  return d;
}

// The typed streaming call checks; fills the signature's streams.
base::Error CheckTypedCall(const ParamInfo& p, Discovery* d) {
  // Used when the parameter carries no call information. Only the name is set, for the errors
  // below to report.
  static const TypedCallInfo kInterfaceCall = [] {
    TypedCallInfo t;
    t.name = "rpc.GlobServerCall";
    return t;
  }();
  const TypedCallInfo* t = p.call;
  if (t == nullptr) {
    // A glob call interface offers the ServerCall operations but is no record.
    t = &kInterfaceCall;
    if (p.kind == ParamKind::kGlobChildrenServerCall) {
      static const TypedCallInfo kChildren = [] {
        TypedCallInfo c;
        c.name = "rpc.GlobChildrenServerCall";
        return c;
      }();
      t = &kChildren;
    }
  }
  // The checks go from general to specific, and the first failure is the one reported. A call that
  // lacks both an init method and a stream method is reported for the missing init.
  if (!t->is_record_pointer) return AbortedWith(errNeedStreamingCall, t->name);
  if (!t->has_init) return AbortedWith(errNeedInitMethod, t->name);
  if (!t->init_ok) return AbortedWith(errNeedNeedSigFunc, t->name);
  // One direction is enough. A call that can only receive fills InStream and leaves OutStream
  // unset.
  if (!t->has_recv && !t->has_send) return AbortedWith(errNeedStreamMethod, t->name);
  if (t->has_recv) {
    if (!t->recv_ok) return AbortedWith(errNeedRecvStreamSignature, t->name);
    auto ty = TypeOfFn(t->recv_type);
    if (!ty.ok()) return AbortedWith(errInvalidInStream, ty.error());
    d->sig.InStream = sig::Arg{"", "", *ty};
  }
  if (t->has_send) {
    if (!t->send_ok) return AbortedWith(errNeedSendStreamSignature, t->name);
    auto ty = TypeOfFn(t->send_type);
    if (!ty.ok()) return AbortedWith(errInvalidOutStream, ty.error());
    d->sig.OutStream = sig::Arg{"", "", *ty};
  }
  // Set only after all checks have passed, since Invoke uses it to construct the call object.
  d->info.typed = t;
  return base::Error();
}

// The name and the first two parameters decide whether this is an RPC method at all. Up to there,
// a mismatch only leaves the method unserved; from there on, a bad stream, argument or result is
// fatal for the type. Reserved names are handled first, because they too start with a capital and
// would otherwise be judged by the ordinary rules.
Discovery Discover(const OperationInfo& op) {
  if (std::optional<Discovery> r = Reserved(op)) return std::move(*r);
  Discovery d;
  // Moves d into the return value, so a caller must return at once and not touch d again.
  auto fatal = [&](base::Error e) {
    d.fatal = true;
    d.err = std::move(e);
    return std::move(d);
  };
  // The empty test guards the access to the first character. The cast is needed because isupper is
  // undefined for negative char values.
  if (op.name.empty() || !std::isupper(static_cast<unsigned char>(op.name[0]))) {
    d.err = BadArg(errMethodNotExported);
    return d;
  }
  if (op.params.size() < 2 || op.params[0].kind != ParamKind::kContext) {
    d.err = BadArg(errNonRPCMethod);
    return d;
  }
  d.sig.Name = std::string(op.name);
  const ParamInfo& call = op.params[1];
  switch (call.kind) {
    case ParamKind::kStreamServerCall:
      // An untyped stream can carry anything in both directions, so both stream types are given as
      // any.
      d.sig.InStream = sig::Arg{"", "", ydl::AnyType()};
      d.sig.OutStream = sig::Arg{"", "", ydl::AnyType()};
      break;
    case ParamKind::kServerCall:
      break;
    case ParamKind::kTypedCall:
    case ParamKind::kGlobServerCall:
    case ParamKind::kGlobChildrenServerCall:
      if (base::Error e = CheckTypedCall(call, &d)) return fatal(std::move(e));
      break;
    default:
      d.err = BadArg(errNonRPCMethod);
      return d;
  }
  for (size_t i = 2; i < op.params.size(); ++i) {
    const ParamInfo& p = op.params[i];
    auto ty = p.kind == ParamKind::kValue ? TypeOfFn(p.type)
                                          : base::Result<const ydl::Type*>(ErrNoType());
    // The position reported is one-based and counts the context and the call: the first real
    // argument, at i = 2, is reported as 3.
    if (!ty.ok()) return fatal(AbortedWith(errInvalidInArg, int64_t(i + 1), ty.error()));
    d.sig.InArgs.push_back(sig::Arg{"", "", *ty});
    // Calling p.type is fine here, as TypeOfFn has already failed for a null function.
    d.info.arg_types.push_back(p.type());
  }
  if (op.results.empty() || op.results.back().kind != ResultKind::kError) {
    return fatal(AbortedWith(errNoFinalErrorOutArg));
  }
  // The last result is the error checked above and stays out of the signature. For results (value,
  // bool, error) the loop visits 0 and 1. Positions reported here are zero-based, unlike those of
  // the arguments.
  for (size_t i = 0; i + 1 < op.results.size(); ++i) {
    const ResultInfo& r = op.results[i];
    auto ty = (r.kind == ResultKind::kValue || r.kind == ResultKind::kBool)
                  ? TypeOfFn(r.type)
                  : base::Result<const ydl::Type*>(ErrNoType());
    if (!ty.ok()) return fatal(AbortedWith(errInvalidOutArg, int64_t(i), ty.error()));
    d.sig.OutArgs.push_back(sig::Arg{"", "", *ty});
  }
  d.served = true;
  d.info.op = &op;
  return d;
}

// Order counts: the same tags in a different order are not equal.
bool EqualTags(const std::vector<ydl::Value>& a, const std::vector<ydl::Value>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!ydl::EqualValue(a[i], b[i])) return false;
  }
  return true;
}

// The tags of `name`: the first description's; a later different one fails.
base::Result<std::vector<ydl::Value>> FindTags(const std::vector<InterfaceDesc>& descs,
                                               std::string_view name) {
  // Points into descs to avoid copying while searching; the tags are copied on return.
  const std::vector<ydl::Value>* first = nullptr;
  for (const InterfaceDesc& d : descs) {
    for (const MethodDesc& m : d.Methods) {
      if (m.Name != name) continue;
      if (first == nullptr) {
        first = &m.Tags;
      } else if (!EqualTags(*first, m.Tags)) {
        return AbortedWith(errDifferentTags, *first, m.Tags);
      }
    }
  }
  // A method that no description mentions has no tags, which is not an error.
  if (first == nullptr) return std::vector<ydl::Value>{};
  return *first;
}

// A Globber on the object takes precedence, even if it returns null; the two separate globbers are
// then not consulted.
std::shared_ptr<GlobState> GlobStateOfObject(const Object& obj) {
  if (obj.Globber) return obj.Globber->Globber();
  return GlobStateOf(obj.AllGlobber, obj.ChildrenGlobber);
}

std::vector<InterfaceDesc> DescriptionsOf(const Object& obj) {
  if (obj.Describer) return obj.Describer->Describe__();
  return {};
}

// Types come from the examined methods; names, docs and tags come from the descriptions. With
// descriptions A{Get, Old} and B{Get}, and Get and Put served, the result is A{Get}, B{Get} and a
// last, unnamed interface with Put. Old is dropped because it is not served.
std::vector<sig::Interface> BuildSignature(const std::vector<InterfaceDesc>& descs,
                                           const std::map<std::string, sig::Method>& found) {
  std::vector<sig::Interface> out;
  std::set<std::string> described;
  for (const InterfaceDesc& d : descs) {
    std::vector<sig::Method> methods;
    for (const MethodDesc& md : d.Methods) {
      auto it = found.find(md.Name);
      if (it == found.end()) continue;
      // A copy is needed because one method may appear under several interfaces, each with its own
      // docs.
      sig::Method m = sig::CopyMethod(it->second);
      m.Doc = md.Doc;
      // The shorter list sets the limit. If a method has three arguments and two are described,
      // the third keeps its empty name.
      for (size_t i = 0; i < m.InArgs.size() && i < md.InArgs.size(); ++i) {
        m.InArgs[i].Name = md.InArgs[i].Name;
        m.InArgs[i].Doc = md.InArgs[i].Doc;
      }
      for (size_t i = 0; i < m.OutArgs.size() && i < md.OutArgs.size(); ++i) {
        m.OutArgs[i].Name = md.OutArgs[i].Name;
        m.OutArgs[i].Doc = md.OutArgs[i].Doc;
      }
      if (m.InStream) {
        m.InStream->Name = md.InStream.Name;
        m.InStream->Doc = md.InStream.Doc;
      }
      if (m.OutStream) {
        m.OutStream->Name = md.OutStream.Name;
        m.OutStream->Doc = md.OutStream.Doc;
      }
      m.Tags = md.Tags;
      methods.push_back(std::move(m));
      described.insert(md.Name);
    }
    // An interface of which no method is served is left out altogether, including its embeds.
    if (methods.empty()) continue;
    std::stable_sort(methods.begin(), methods.end(), sig::SortableMethods());
    sig::Interface iface;
    iface.Name = d.Name;
    iface.PkgPath = d.PkgPath;
    iface.Doc = d.Doc;
    for (const EmbedDesc& e : d.Embeds)
      iface.Embeds.push_back(sig::Embed{e.Name, e.PkgPath, e.Doc});
    iface.Methods = std::move(methods);
    out.push_back(std::move(iface));
  }
  std::vector<sig::Method> rest;
  for (const auto& [name, m] : found) {  // std::map: already in name order
    if (!described.contains(name)) rest.push_back(sig::CopyMethod(m));
  }
  if (!rest.empty()) {
    sig::Interface iface;
    iface.Doc = "The empty interface contains methods not attached to any interface.";
    iface.Methods = std::move(rest);
    out.push_back(std::move(iface));
  }
  return out;
}

base::Result<std::shared_ptr<const TypeEntry>> BuildEntry(const Object& obj) {
  const TypeInfo& type = *obj.Type;
  auto entry = std::make_shared<TypeEntry>();
  std::map<std::string, sig::Method> found;
  for (const OperationInfo& op : type.operations) {
    Discovery d = Discover(op);
    // The first fatal operation ends the build, and later operations are not examined.
    if (d.fatal) return yerror::New(errAbortedDetail, nullptr, type.name, op.name, d.err);
    if (!d.served) continue;
    // Both maps keep the first operation of a repeated name, so signature and call information
    // stay matched.
    found.emplace(std::string(op.name), std::move(d.sig));
    entry->methods.emplace(std::string(op.name), std::move(d.info));
  }
  // A type without any served method is still accepted if the object can glob. Otherwise
  // TypeCheckMethods examines the operations again to give a reason for each; its map is empty
  // only when the type has no operations.
  if (entry->methods.empty() && GlobStateOfObject(obj) == nullptr) {
    std::map<std::string, base::Error> errs = TypeCheckMethods(obj);
    if (!errs.empty()) return yerror::New(errNoCompatibleMethods, nullptr, type.name, errs);
    return yerror::New(errNoCompatibleMethods, nullptr, type.name, "no exported methods");
  }
  std::vector<InterfaceDesc> descs = DescriptionsOf(obj);
  for (auto& [name, info] : entry->methods) {
    auto tags = FindTags(descs, name);
    if (!tags.ok()) {
      // Conflicting tags on a single method reject the whole type.
      return yerror::New(errTagError, nullptr, type.name,
                         AbortedWith(errUnknown, name, tags.error()));
    }
    info.tags = std::move(*tags);
  }
  entry->signature = BuildSignature(descs, found);
  return std::shared_ptr<const TypeEntry>(std::move(entry));
}

// Both members are const and the methods keep no state between calls, so whether calls may overlap
// depends on the object behind it.
class ReflectInvokerImpl final : public Invoker {
 public:
  ReflectInvokerImpl(Object obj, std::shared_ptr<const TypeEntry> entry)
      : obj_(std::move(obj)), entry_(std::move(entry)) {}

  base::Error Prepare(const context::Ptr&, const std::string& method, size_t,
                      std::vector<ydl::NewValue>* args,
                      std::vector<ydl::Value>* tags) const override {
    auto it = entry_->methods.find(method);
    if (it == entry_->methods.end()) return yerror::New(yerror::ErrUnknownMethod, nullptr, method);
    // Replaces whatever the vector held with one fresh place per argument, in order. The argument
    // count passed to Prepare is ignored; Invoke compares the number of places instead.
    args->clear();
    for (const ydl::ReflectType* t : it->second.arg_types) args->emplace_back(t);
    *tags = it->second.tags;
    return base::Error();
  }

  base::Error Invoke(const context::Ptr& ctx, StreamServerCall& call, const std::string& method,
                     std::vector<ydl::NewValue>& args,
                     std::vector<base::Any>* results) const override {
    auto it = entry_->methods.find(method);
    if (it == entry_->methods.end()) return yerror::New(yerror::ErrUnknownMethod, ctx, method);
    const MethodInfo& m = it->second;
    // Places not made by Prepare for this method would be read as the wrong
    // type: refuse them rather than call.
    if (args.size() != m.arg_types.size()) return yerror::New(yerror::ErrBadArg, ctx, method);
    for (size_t i = 0; i < args.size(); ++i) {
      // Types are compared by descriptor address, so a place must be of exactly the declared type;
      // no conversion is attempted.
      if (args[i].rv().Type() != m.arg_types[i]) return yerror::New(yerror::ErrBadArg, ctx, method);
    }
    if (m.op->call == nullptr) return AbortedWith(errNoFinalErrorOutArg);
    std::shared_ptr<void> typed;
    // The shared pointer keeps the typed call alive until the operation returns, as the operation
    // gets only a raw pointer to it.
    if (m.typed != nullptr) typed = m.typed->make(call);
    results->clear();
    base::Error err = m.op->call(obj_.Ptr.get(), ctx, call, typed.get(), args, results);
    // Results are handed back only on success, so values set before a failure do not reach the
    // caller.
    if (err) results->clear();
    return err;
  }

  base::Result<sig::Method> MethodSignature(const context::Ptr& ctx, const ServerCall&,
                                            const std::string& method) const override {
    // The first interface that has the method wins, so its docs and tags are the ones returned.
    // The copy keeps callers from changing the shared entry.
    for (const sig::Interface& i : entry_->signature) {
      auto [m, ok] = i.FindMethod(method);
      if (ok) return sig::CopyMethod(m);
    }
    return yerror::New(yerror::ErrUnknownMethod, ctx, method);
  }

  base::Result<std::vector<sig::Interface>> Signature(const context::Ptr&,
                                                      const ServerCall&) const override {
    return sig::CopyInterfaces(entry_->signature);
  }

  // Asked of the object anew on each call and not kept in the entry, because glob state belongs to
  // the object and not to its type.
  std::shared_ptr<GlobState> Globber() const override { return GlobStateOfObject(obj_); }

 private:
  const Object obj_;
  const std::shared_ptr<const TypeEntry> entry_;
};

// The object behind ChildrenGlobberInvoker.
class ChildrenList final : public ChildrenGlobber {
 public:
  explicit ChildrenList(std::vector<std::string> children) : children_(std::move(children)) {}

  base::Error GlobChildren__(const context::Ptr&, GlobChildrenServerCall& call,
                             const glob::Element* matcher) override {
    GlobChildrenServerCall::Sender& s = call.SendStream();
    for (const std::string& c : children_) {
      // A null matcher lets every child through.
      if (matcher != nullptr && !matcher->Match(c)) continue;
      // A failed send neither stops the listing nor is reported.
      (void)s.Send(naming::GlobChildrenReply(naming::GlobChildrenReplyName{c}));
    }
    return base::Error();
  }

  // The only operation has a reserved name, so this type serves no ordinary methods. BuildEntry
  // accepts it because of its glob state.
  YRPC_OPERATIONS(ChildrenList, GlobChildren__)

 private:
  // Never changed after construction, so concurrent listings need no lock.
  const std::vector<std::string> children_;
};
YRPC_DEFINE_OPERATIONS(ChildrenList);

}  // namespace

std::shared_ptr<GlobState> GlobStateOf(std::shared_ptr<AllGlobber> all,
                                       std::shared_ptr<ChildrenGlobber> children) {
  // Null means that the object cannot glob, which BuildEntry relies on. One globber is enough for
  // a state, and the other then stays null.
  if (all == nullptr && children == nullptr) return nullptr;
  auto gs = std::make_shared<GlobState>();
  gs->AllGlobber = std::move(all);
  gs->ChildrenGlobber = std::move(children);
  return gs;
}

base::Result<std::shared_ptr<Invoker>> ReflectInvoker(const Object& obj) {
  if (obj.Empty() || obj.Type == nullptr) return yerror::New(errReflectInvokerNil, nullptr);
  std::shared_ptr<const TypeEntry> entry = TheRegistry().Find(obj.Type);
  if (entry == nullptr) {
    // The build runs without the registry lock, as it calls into the object for its description.
    // Two threads may therefore build the same entry, and Store makes both use one. A failure is
    // not stored, so the next attempt examines the type again.
    auto built = BuildEntry(obj);
    if (!built.ok()) return built.error();
    entry = TheRegistry().Store(obj.Type, std::move(*built));
  }
  return std::shared_ptr<Invoker>(std::make_shared<ReflectInvokerImpl>(obj, std::move(entry)));
}

// For callers that cannot go on without an invoker: the error ends the process and is not
// returned.
std::shared_ptr<Invoker> ReflectInvokerOrDie(const Object& obj) {
  auto inv = ReflectInvoker(obj);
  if (!inv.ok()) base::Fatal("rpc: ReflectInvokerOrDie: " + inv.error().ToString());
  return *inv;
}

// Unlike BuildEntry, this does not stop at the first problem but gives an outcome for each
// operation name; a method that can be served maps to an empty error. An empty object, or one
// without a type, gives an empty map.
std::map<std::string, base::Error> TypeCheckMethods(const Object& obj) {
  std::map<std::string, base::Error> out;
  if (obj.Empty() || obj.Type == nullptr) return out;
  std::vector<InterfaceDesc> descs;
  bool have_descs = false;
  for (const OperationInfo& op : obj.Type->operations) {
    Discovery d = Discover(op);
    base::Error err = d.err;
    if (d.served) {
      // The description is fetched at most once, and only when there is a served method whose tags
      // need checking.
      if (!have_descs) {
        descs = DescriptionsOf(obj);
        have_descs = true;
      }
      auto tags = FindTags(descs, op.name);
      if (!tags.ok()) err = tags.error();
    }
    out.emplace(std::string(op.name), err);
  }
  return out;
}

// An empty list is accepted too: the examination looks at the operation table and the glob state,
// not at the children.
std::shared_ptr<Invoker> ChildrenGlobberInvoker(std::vector<std::string> children) {
  return ReflectInvokerOrDie(ObjectOf(std::make_shared<ChildrenList>(std::move(children))));
}

}  // namespace y42::rpc
