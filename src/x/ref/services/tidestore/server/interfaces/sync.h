// The peer-to-peer Sync interface: how one instance asks another for its
// clock data, pulls the log records it lacks, publishes or joins syncgroups
// at an admin, and locates and fetches blobs. Every instance serves it under
// the name element "%%sync" and calls it on peers at
// naming::Join(peer, "%%sync").
//
//   interfaces::SyncClientStub peer(client, naming::Join(peerName, "%%sync"));
//   auto call = peer.GetDeltas(ctx, interfaces::DeltaReq(...), myName);
//   while ((*call)->RecvStream().Advance()) use((*call)->RecvStream().Value());
//   if (base::Error err = (*call)->RecvStream().Err()) return err;
//   interfaces::DeltaFinalResp fin;
//   base::Error err = (*call)->Finish({ydl::ReflectValue::Of(fin)});
//
// The access tags travel in the security call; the dispatcher admits every
// caller and each method checks its caller itself.
#ifndef X_REF_SERVICES_TIDESTORE_SERVER_INTERFACES_SYNC_H_
#define X_REF_SERVICES_TIDESTORE_SERVER_INTERFACES_SYNC_H_

#include <cstdint>
#include <string>

#include "x/ref/services/tidestore/server/interfaces/blob_types.h"
#include "x/ref/services/tidestore/server/interfaces/types.h"
#include "y42/rpc/interface.h"
#include "y42/security/access/types.h"
#include "y42/services/tidestore/types.h"

namespace x::ref::services::tidestore::server::interfaces {

namespace access = ::y42::security::access;

// The single list from which the interface is built: M is applied once per method, with X handed
// through as its first argument. After the name and doc text come the access tags, the
// in-arguments, the results and the stream. STREAM names the item the server sends first and the
// item the client sends second, with void for a direction that carries nothing: GetDeltas sends
// DeltaResp and reads nothing, while FetchChunks sends ChunkData and reads ChunkHash. A result
// with an empty name, as in (TimeResp, ), appears in the description with the name "".
#define TIDESTORE_INTERFACES_SYNC(M, X)                                                            \
  M(X, GetTime,                                                                                    \
    "// GetTime returns the responder's virtual-clock data: its receive and send times,\n"         \
    "// its last NTP time, its reboot count and its hop count.",                                   \
    (), ((TimeReq, req), (std::string, initiator)), ((TimeResp, )), NOSTREAM)                      \
  M(X, GetDeltas,                                                                                  \
    "// GetDeltas streams, for one database and either syncgroup metadata or data, every\n"        \
    "// log record that the initiator's generation vectors lack, then the responder's own\n"       \
    "// vectors; the final result carries the responder's syncgroup priorities for blob\n"         \
    "// ownership.",                                                                               \
    (access::Read), ((DeltaReq, req), (std::string, initiator)), ((DeltaFinalResp, )),             \
    STREAM(DeltaResp, void))                                                                       \
  M(X, PublishSyncgroup,                                                                           \
    "// PublishSyncgroup publishes the syncgroup at the instance that serves its name,\n"          \
    "// given the publisher's name, the syncgroup, its version and its generation vector\n"        \
    "// as a checkpoint; it returns the name of the instance where it is now published.",          \
    (access::Write),                                                                               \
    ((std::string, publisher), (Syncgroup, sg), (std::string, version), (GenVector, genvec)),      \
    ((std::string, )), NOSTREAM)                                                                   \
  M(X, JoinSyncgroupAtAdmin,                                                                       \
    "// JoinSyncgroupAtAdmin asks an admin of the syncgroup to add the joiner; it returns\n"       \
    "// the updated syncgroup, its version and its generation vector at the join.",                \
    (access::Read),                                                                                \
    ((tsapi::Id, dbId), (tsapi::Id, sgId), (std::string, joinerName),                              \
     (tsapi::SyncgroupMemberInfo, myInfo)),                                                        \
    ((Syncgroup, sg), (std::string, version), (GenVector, genvec)), NOSTREAM)                      \
  M(X, HaveBlob,                                                                                   \
    "// HaveBlob returns the blob's size when the peer has it; otherwise -1 and the\n"             \
    "// peer's location hints for it, reduced to what the caller may see.",                        \
    (), ((tsapi::BlobRef, br)), ((int64_t, size), (Signpost, signpost)), NOSTREAM)                 \
  M(X, FetchBlob,                                                                                  \
    "// FetchBlob streams the blob's bytes; the result is the ownership shares, per\n"             \
    "// syncgroup, that the server hopes the caller accepts with AcceptedBlobOwnership.",          \
    (), ((tsapi::BlobRef, br), (SgPriorities, mySgPriorities)), ((BlobSharesBySyncgroup, shares)), \
    STREAM(y42::ydl::Bytes, void))                                                                 \
  M(X, FetchBlobRecipe,                                                                            \
    "// FetchBlobRecipe streams the hashes of the blob's chunks, so that the receiver\n"           \
    "// fetches only the chunks it lacks with FetchChunks; the result is the shares the\n"         \
    "// server offers, as for FetchBlob.",                                                         \
    (), ((tsapi::BlobRef, br), (std::string, callerName), (SgPriorities, mySgPriorities)),         \
    ((BlobSharesBySyncgroup, shares)), STREAM(ChunkHash, void))                                    \
  M(X, FetchChunks, "// FetchChunks returns the data of each chunk whose hash the caller sends.",  \
    (), (), (), STREAM(ChunkData, ChunkHash))                                                      \
  M(X, RequestTakeBlob,                                                                            \
    "// RequestTakeBlob asks the server to take over ownership shares of the blob.", (),           \
    ((tsapi::BlobRef, br), (std::string, callerName), (BlobSharesBySyncgroup, shares)), (),        \
    NOSTREAM)                                                                                      \
  M(X, AcceptedBlobOwnership,                                                                      \
    "// AcceptedBlobOwnership tells the server that the caller took ownership of that many\n"      \
    "// shares of the blob; the server may lower its own count by up to that number, never\n"      \
    "// more. It returns the server's name and whether it is likely to keep the blob.",            \
    (), ((tsapi::BlobRef, br), (std::string, callerName), (BlobSharesBySyncgroup, shares)),        \
    ((std::string, serverName), (bool, keepingBlob)), NOSTREAM)
// Turns the list into the server methods, stubs and description. A method without a stream
// receives a plain ServerCall, a streaming one its own call type, such as SyncGetDeltasServerCall.
// The number of results sets the return type: none gives base::Error (RequestTakeBlob), one gives
// a Result of that type (GetTime), and several give a Result of a tuple (HaveBlob). Changing an
// entry therefore changes the signature each implementation must override. The methods are
// described in list order, which sync_test.cc compares position by position, so an added, moved or
// renamed entry needs the same change there.
YRPC_INTERFACE(Sync, "yx/x/ref/services/tidestore/server/interfaces",
               "// Sync defines methods for data exchange between Tidestores.", (),
               TIDESTORE_INTERFACES_SYNC);

}  // namespace x::ref::services::tidestore::server::interfaces

#endif  // X_REF_SERVICES_TIDESTORE_SERVER_INTERFACES_SYNC_H_
