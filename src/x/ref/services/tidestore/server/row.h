// The row object: one per request, made by the dispatcher from the row key
// (unescaped from the object name and validated) and the collection object.
// It answers the Row interface. A row has no permissions of its own: every
// operation authorizes the call's tags against its collection's permissions,
// read in the batch the operation works in.
//
// Key: "r", 0xFE, encoded collection Id, 0xFE, row key; the value is the
// one-shot encoding of the client's value, which comes and goes as RawBytes,
// so the service never interprets it.
//
//   rowReq r(key, coll);
//   if (base::Error err = r.Put(ctx, call, "", value)) return err;
//
// Query execution deletes rows through delete_ in its own transaction.
#ifndef X_REF_SERVICES_TIDESTORE_SERVER_ROW_H_
#define X_REF_SERVICES_TIDESTORE_SERVER_ROW_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "x/ref/services/tidestore/server/collection.h"
#include "x/ref/services/tidestore/store/store.h"
#include "y42/services/tidestore/service.h"

namespace x::ref::services::tidestore::server {

class rowReq final : public tsapi::RowServerMethods {
 public:
  rowReq(std::string key, std::shared_ptr<collectionReq> c);

  base::Result<bool> Exists(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                            const tsapi::BatchHandle& bh) override;
  base::Result<y42::yom::RawBytes> Get(const y42::context::Ptr& ctx,
                                       const y42::rpc::ServerCall& call,
                                       const tsapi::BatchHandle& bh) override;
  base::Error Put(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                  const tsapi::BatchHandle& bh, const y42::yom::RawBytes& value) override;
  base::Error Delete(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                     const tsapi::BatchHandle& bh) override;

  // As Get, but the value as it is stored, its one-shot encoding, which
  // must decode (Internal otherwise): for a caller that hands the encoding
  // on, so that nothing decodes the value into RawBytes to encode it again.
  base::Result<std::string> getEncoded(const y42::context::Ptr& ctx,
                                       const y42::rpc::ServerCall& call,
                                       const tsapi::BatchHandle& bh);
  // As Put, given the bytes Put would store for its value (the one-shot
  // encoding of the value as Encode writes it): they are stored as they
  // are, so that a caller holding them need not decode them to RawBytes for
  // Put to encode them again. Only for a caller that made sure of that.
  base::Error putEncoded(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                         const tsapi::BatchHandle& bh, std::string_view bytes);

  // The steps inside a batch's snapshot or transaction. get: NoExist
  // (parameter: stKey) for an absent row. put and delete_ record the write
  // for the commit-time check of a batch.
  base::Result<y42::yom::RawBytes> get(const y42::context::Ptr& ctx,
                                       const y42::security::Call& call,
                                       store::SnapshotOrTransaction& sntx) const;
  base::Error put(const y42::context::Ptr& ctx, const y42::security::Call& call,
                  transactionState& ts, const y42::yom::RawBytes& value) const;
  base::Error delete_(const y42::context::Ptr& ctx, const y42::security::Call& call,
                      transactionState& ts) const;
  // put with the bytes to store.
  base::Error putBytes(const y42::context::Ptr& ctx, const y42::security::Call& call,
                       transactionState& ts, std::string_view bytes) const;
  // What put and putBytes share: the access check, then value encoded when
  // given, else bytes as they are, written.
  base::Error storeValue(const y42::context::Ptr& ctx, const y42::security::Call& call,
                         transactionState& ts, const y42::yom::RawBytes* value,
                         std::string_view bytes) const;

  // Encoded collection Id, 0xFE, key.
  std::string stKeyPart() const;
  // "r", 0xFE, stKeyPart().
  const std::string& stKey() const { return stKey_; }

  const std::string key;                   // the row key as the client gave it
  const std::shared_ptr<collectionReq> c;  // its collection

 private:
  // fn with a reader of the row after the call's check against its
  // collection's permissions: the batch bh names, or without one the latest
  // state, checked against the permissions its latest commit left.
  base::Error read(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                   const tsapi::BatchHandle& bh,
                   const std::function<base::Error(store::StoreReader&)>& fn) const;

  const std::string stKey_;
};

}  // namespace x::ref::services::tidestore::server

#endif  // X_REF_SERVICES_TIDESTORE_SERVER_ROW_H_
