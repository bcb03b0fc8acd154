/*
 * Allows or refuses a call by comparing blessing names taken from it. The default and endpoint
 * policies use one list of names as patterns, test them through AnyMatched against another list,
 * and on refusal put the remote names and the rejected blessings into the error. The policy
 * objects hold no state, so one shared instance of each serves every caller.
 */
#include "y42/security/authorizer.h"

#include "y42/security/errors.h"
#include "y42/security/names.h"

namespace y42::security {
namespace {

bool AnyMatched(const std::vector<std::string>& patterns, const std::vector<std::string>& names) {
  for (const std::string& p : patterns) {
    if (BlessingPattern(p).MatchedBy(names)) return true;
  }
  return false;
}

class defaultAuthorizer final : public Authorizer {
 public:
  base::Error Authorize(const context::Ptr& ctx, const Call& call) const override {
    std::vector<std::string> local = LocalBlessingNames(ctx, &call);
    auto [remote, rejected] = RemoteBlessingNames(ctx, &call);
    // Both directions are tried because a pattern matches its extensions but not its prefixes:
    // local alice:phone does not match remote alice, yet remote alice, used as a pattern, matches
    // local alice:phone.
    if (AnyMatched(local, remote) || AnyMatched(remote, local)) return base::Error();
    return NewErrAuthorizationFailed(ctx, remote, rejected, local);
  }
};

class allowEveryone final : public Authorizer {
 public:
  base::Error Authorize(const context::Ptr&, const Call&) const override { return base::Error(); }
};

class endpointAuthorizer final : public Authorizer {
 public:
  base::Error Authorize(const context::Ptr& ctx, const Call& call) const override {
    naming::Endpoint ep = call.RemoteEndpoint();
    std::vector<std::string> patterns = ep.BlessingNames();
    // An endpoint that lists no names sets no restriction, so the remote names are not computed.
    if (patterns.empty()) return base::Error();
    auto [names, rejected] = RemoteBlessingNames(ctx, &call);
    if (AnyMatched(patterns, names)) return base::Error();
    return NewErrEndpointAuthorizationFailed(ctx, ep.String(), names, rejected);
  }
};

}  // namespace

std::shared_ptr<const Authorizer> DefaultAuthorizer() {
  // The pointer is never deleted, which keeps the authorizer usable while other statics are
  // destroyed at exit.
  static const auto* a =
      new std::shared_ptr<const Authorizer>(std::make_shared<defaultAuthorizer>());
  return *a;
}

std::shared_ptr<const Authorizer> AllowEveryone() {
  static const auto* a = new std::shared_ptr<const Authorizer>(std::make_shared<allowEveryone>());
  return *a;
}

std::shared_ptr<const Authorizer> EndpointAuthorizer() {
  static const auto* a =
      new std::shared_ptr<const Authorizer>(std::make_shared<endpointAuthorizer>());
  return *a;
}

}  // namespace y42::security
