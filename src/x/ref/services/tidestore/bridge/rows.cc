#include "x/ref/services/tidestore/bridge/rows.h"

#include <utility>

#include "x/ref/services/tidestore/server/collection.h"
#include "x/ref/services/tidestore/server/database.h"
#include "x/ref/services/tidestore/server/dispatcher.h"
#include "x/ref/services/tidestore/server/row.h"
#include "y42/tidestore/util/util.h"

namespace x::ref::services::tidestore::bridge {

namespace nameutil = ::y42::tidestore::util;

rowLookup::rowLookup(const y42::rpc::Dispatcher* disp)
    : svc_(dynamic_cast<const server::dispatcher*>(disp)) {}

rowLookup::~rowLookup() = default;

base::Result<std::shared_ptr<server::rowReq>> rowLookup::LookupRow(const y42::context::Ptr& ctx,
                                                                   const std::string& name) const {
  // The dispatcher's split: the collection part ends at the second "/",
  // and everything after it is the escaped key.
  const size_t first = name.find('/');
  const size_t second = first == std::string::npos ? first : name.find('/', first + 1);
  if (second != std::string::npos) {
    const std::string_view coll(name.data(), second);
    std::shared_ptr<server::collectionReq> c;
    {
      base::ReaderLock l(mu_);
      auto it = colls_.find(coll);
      if (it != colls_.end()) c = it->second;
    }
    // A destroyed database is no longer the service's: the dispatcher finds
    // whatever stands under the name now.
    if (c != nullptr && !c->d->destroyedSignal()->Closed()) {
      base::Result<std::string> key = nameutil::Decode(std::string_view(name).substr(second + 1));
      if (key.ok() && !nameutil::ValidateRowKey(*key)) {
        return std::make_shared<server::rowReq>(std::move(*key), std::move(c));
      }
      // A bad key: the dispatcher's error for it.
    }
  }
  base::Result<std::shared_ptr<server::rowReq>> row = svc_->LookupRow(ctx, name);
  if (row.ok()) {
    base::WriterLock l(mu_);
    if (colls_.size() >= kMaxCollections) colls_.clear();
    colls_.insert_or_assign(name.substr(0, second), (*row)->c);
  }
  return row;
}

size_t rowLookup::collectionsForTest() const {
  base::ReaderLock l(mu_);
  return colls_.size();
}

}  // namespace x::ref::services::tidestore::bridge
