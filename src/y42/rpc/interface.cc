/*
 * Builds the method and embed records that an interface's MakeDesc puts in its table, leaving
 * argument docs and both streams empty.
 */
#include "y42/rpc/interface.h"

#include <utility>
#include <vector>

namespace y42::rpc::internal {

MethodDesc MethodDescOf(const char* name, const char* doc, std::initializer_list<const char*> ins,
                        std::initializer_list<const char*> outs, std::vector<ydl::Value> tags) {
  MethodDesc m;
  m.Name = name;
  m.Doc = doc;
  for (const char* n : ins) m.InArgs.push_back(ArgDesc{n, ""});
  // An unnamed result arrives as "" and still keeps its position.
  for (const char* n : outs) m.OutArgs.push_back(ArgDesc{n, ""});
  m.Tags = std::move(tags);
  return m;
}

EmbedDesc EmbedOf(const InterfaceDesc& d) { return EmbedDesc{d.Name, d.PkgPath, d.Doc}; }

}  // namespace y42::rpc::internal
