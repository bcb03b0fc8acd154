#include "x/ref/services/agent/agent.h"

#include <mutex>

#include "y42/security/init.h"
#include "y42/ydl/native.h"
#include "y42/ydl/record_impl.h"

namespace x::ref::services::agent {

YDL_DEFINE_RECORD(ConnInfo);
YDL_DEFINE_RECORD(RpcRequest);
YDL_DEFINE_RECORD(RpcResponse);
YDL_DEFINE_UNION(RpcMessage);

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::y42::security::Init();
    ::y42::ydl::Register<ConnInfo>();
    ::y42::ydl::Register<RpcRequest>();
    ::y42::ydl::Register<RpcResponse>();
    ::y42::ydl::Register<RpcMessage>();
  });
}

}  // namespace x::ref::services::agent
