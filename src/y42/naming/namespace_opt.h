// The marker of the namespace client's options: a type is a namespace
// option by deriving from NamespaceOpt. The marker operation does nothing.
#ifndef Y42_NAMING_NAMESPACE_OPT_H_
#define Y42_NAMING_NAMESPACE_OPT_H_

namespace y42::naming {

class NamespaceOpt {
 public:
  virtual ~NamespaceOpt() = default;
  virtual void NSOpt() const {}
};

}  // namespace y42::naming

#endif  // Y42_NAMING_NAMESPACE_OPT_H_
