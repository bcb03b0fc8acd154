/*
 * Registers the runtime, listen and permissions flag groups on a base::FlagSet and turns what was
 * parsed into plain records. CreateAndRegister builds the requested groups on the heap and gives
 * the flag set pointers into them; Parse then applies the command line, followed by the launch
 * configuration, and the accessors return copies. A listen address is paired with the protocol in
 * force when it is set, so the order of flags matters. A separate part keeps a process-wide set of
 * secret flag names and masks secret values in argument lists.
 */
#include "x/ref/lib/flags/flags.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>

#include "base/fatal.h"
#include "base/mutex.h"
#include "x/ref/env.h"

namespace x::ref::lib::flags {

namespace yerror = ::y42::yerror;

namespace {
constexpr yerror::Package kPkg{"yx/x/ref/lib/flags"};
}  // namespace

const yerror::ErrorDef<std::string> errNotTCP{kPkg, "errNotTCP", yerror::NoRetry,
                                              "{1:}{2:} {3} is not a tcp protocol{:_}"};
const yerror::ErrorDef<std::string> errCantParsePort{
    kPkg, "errCantParsePort", yerror::NoRetry, "{1:}{2:} failed to parse port number from {3}{:_}"};
const yerror::ErrorDef<std::string, base::Error> errNeedIPOrHostName{
    kPkg, "errNeedIPOrHostName", yerror::NoRetry,
    "{1:}{2:} {3} is neither an IP address nor a host name{:_}"};
const yerror::ErrorDef<std::string> errBadIP{kPkg, "errBadIP", yerror::NoRetry,
                                             "{1:}{2:} failed to parse {3} as an IP address{:_}"};

const char kDefaultNamespaceRoot[] = "/(tidestore:mounttabled)@ns.tidestore.example:8101";

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    yerror::RegisterAll(
        {&errNotNameColonFile, &errNotTCP, &errCantParsePort, &errNeedIPOrHostName, &errBadIP});
  });
}

namespace {

// The defaults are fixed; the lock keeps the reads of them in one place
// should they ever become settable.
std::shared_mutex& listenMu() {
  static auto* mu = new std::shared_mutex;
  return *mu;
}

// The canonical text of an IP address, or nullopt when text is none.
std::optional<std::string> parseIP(const std::string& text) {
  // The IPv6 length also holds the IPv4 form. Going through the binary address normalises the
  // text: "0:0:0:0:0:0:0:1" comes back as "::1".
  char buf[INET6_ADDRSTRLEN];
  in_addr a4;
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    return std::string(inet_ntop(AF_INET, &a4, buf, sizeof buf));
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    return std::string(inet_ntop(AF_INET6, &a6, buf, sizeof buf));
  }
  return std::nullopt;
}

// Splits "host:port", "[v6host]:port"; false when text is not of that form.
bool splitHostPort(std::string_view text, std::string* host, std::string* port) {
  // host and port are written only when the whole text matches. For "[::1]:80" the closing bracket
  // is at index 4, so the host is the 3 characters from index 1 and the port starts at index 6.
  std::string_view h, p;
  if (!text.empty() && text[0] == '[') {
    size_t end = text.find(']');
    if (end == std::string_view::npos || end + 1 >= text.size() || text[end + 1] != ':') {
      return false;
    }
    h = text.substr(1, end - 1);
    p = text.substr(end + 2);
    if (h.find_first_of("[]") != std::string_view::npos) return false;
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
    // A bare IPv6 address ends here: "::1" splits at its last colon into ":" and "1", and the
    // colon left in the host rejects it, so IPHostPortFlag::Set takes the whole text as a host.
    if (h.find_first_of(":[]") != std::string_view::npos) return false;
  }
  if (p.find_first_of("[]") != std::string_view::npos) return false;
  *host = std::string(h);
  *port = std::string(p);
  return true;
}

// Accepts decimal 0 to 65535, with leading zeros allowed. The range is checked after each digit,
// so v never exceeds 655359 and cannot overflow however long the text is.
bool validPort(std::string_view port) {
  if (port.empty()) return false;
  uint32_t v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return false;
  }
  return true;
}

// An IPv6 host gets brackets, without which splitHostPort could not tell its colons from the one
// before the port.
std::string joinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

base::Result<std::vector<std::string>> resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type avoids one result per type for the same address.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::NewError(std::string("lookup ") + host + ": " + gai_strerror(rc));
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN];
    const void* addr = nullptr;
    if (ai->ai_family == AF_INET) {
      addr = &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr;
    } else if (ai->ai_family == AF_INET6) {
      addr = &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    } else {
      continue;
    }
    if (inet_ntop(ai->ai_family, addr, buf, sizeof buf) == nullptr) continue;
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
  }
  freeaddrinfo(res);
  // A lookup can succeed with no usable address; reporting that as an error keeps a named host
  // from ending up without an IP.
  if (out.empty()) return base::NewError("lookup " + host + ": no addresses");
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Value kinds.

base::Error TCPProtocolFlag::Set(std::string_view text) {
  // The match is exact, so "TCP" and an empty text are refused, and Protocol then keeps its
  // earlier value.
  static const std::set<std::string, std::less<>> kAccepted = {"tcp", "tcp4", "tcp6", "ws",  "ws4",
                                                               "ws6", "wsh",  "wsh4", "wsh6"};
  if (!kAccepted.contains(text)) return errNotTCP.New(nullptr, std::string(text));
  Protocol = std::string(text);
  return {};
}

base::Error IPHostPortFlag::Set(std::string_view text) {
  if (text.empty()) {
    *this = IPHostPortFlag();
    return {};
  }
  // The new value is assembled in next and assigned at the end, so a bad port or a failed lookup
  // leaves the flag as it was.
  IPHostPortFlag next;
  next.Address = std::string(text);
  std::string host;
  if (!splitHostPort(text, &host, &next.Port)) {
    // Text without a port is all host, with port 0: "::1" becomes host "::1" and prints as
    // "[::1]:0".
    host = std::string(text);
    next.Port = "0";
  } else if (!validPort(next.Port)) {
    return errCantParsePort.New(nullptr, std::string(text));
  }
  // An empty host, as in ":8101", is accepted and leaves both Host and IP empty. An IP literal
  // fills IP alone; a name is looked up and fills both.
  if (!host.empty()) {
    if (std::optional<std::string> ip = parseIP(host)) {
      next.IP.push_back(*ip);
    } else {
      base::Result<std::vector<std::string>> addrs = resolve(host);
      if (!addrs.ok()) return errNeedIPOrHostName.New(nullptr, host, addrs.error());
      next.IP = std::move(*addrs);
      next.Host = host;
    }
  }
  *this = std::move(next);
  return {};
}

std::string IPHostPortFlag::String() const {
  if (Address.empty() && Port.empty()) return "";
  std::string host = Host;
  if (host.empty() && !IP.empty()) host = IP.front();
  return joinHostPort(host, Port);
}

// ---------------------------------------------------------------------------
// The flags' values.

namespace internal {
namespace {

std::string bracketed(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out += " ";
    out += items[i];
  }
  return out + "]";
}

// Collects repeated roots without duplicates. With the default in place, setting /a, /b and /a
// again leaves [/a /b], since only the first Set clears the list.
class namespaceRootFlagVar final : public base::FlagValue {
 public:
  base::Error Set(std::string_view v) override {
    isDefault = false;
    if (!isSet) {
      // The first root given replaces those of the environment or the default.
      isSet = true;
      roots.clear();
    }
    if (std::find(roots.begin(), roots.end(), v) == roots.end()) roots.emplace_back(v);
    return {};
  }
  std::string String() const override { return bracketed(roots); }

  // True once Set has been called; roots from the environment leave it false, so the first flag
  // still replaces them.
  bool isSet = false;
  // True while roots holds the built-in default, which tells Parse that it may restore it.
  bool isDefault = false;
  std::vector<std::string> roots;
};

class tcpProtocolFlagVar final : public base::FlagValue {
 public:
  base::Error Set(std::string_view v) override {
    if (base::Error err = validator.Set(v)) return err;
    isSet = true;
    return {};
  }
  std::string String() const override { return validator.String(); }

  bool isSet = false;
  TCPProtocolFlag validator;
};

// Validates an address and records it with the protocol current at that moment. Setting protocol
// ws, address :1, protocol tcp and address :2 yields (ws :1)(tcp :2); a pair already present is
// not added again.
class ipHostPortFlagVar final : public base::FlagValue {
 public:
  ipHostPortFlagVar(ListenFlags* f, tcpProtocolFlagVar* p) : flags(f), protocol(p) {}

  base::Error Set(std::string_view v) override {
    if (base::Error err = validator.Set(v)) return err;
    // An address takes the protocol given before it, or the default.
    ListenAddress a{protocol->validator.Protocol, validator.String()};
    if (std::find(flags->Addrs.begin(), flags->Addrs.end(), a) == flags->Addrs.end()) {
      flags->Addrs.push_back(std::move(a));
    }
    isSet = true;
    return {};
  }
  std::string String() const override {
    std::string out;
    for (const ListenAddress& a : flags->Addrs) out += "(" + a.Protocol + " " + a.Address + ")";
    return out;
  }

  bool isSet = false;
  IPHostPortFlag validator;
  ListenFlags* const flags;
  tcpProtocolFlagVar* const protocol;
};

}  // namespace

struct RuntimeGroup {
  flags::RuntimeFlags rec;
  namespaceRootFlagVar rootFlag;
};

// addresses keeps pointers to its sibling members, and the flag set points at members too, so a
// group must stay where it was created.
struct ListenGroup {
  flags::ListenFlags rec;
  tcpProtocolFlagVar protocol;
  ipHostPortFlagVar addresses{&rec, &protocol};
};

// A null group pointer means that the group was not requested; HasGroup and the accessors rely on
// this. The flag set is not owned and has to outlive its users here.
struct FlagsState {
  base::FlagSet* fs = nullptr;
  std::unique_ptr<RuntimeGroup> runtime;
  std::unique_ptr<ListenGroup> listen;
  std::shared_ptr<flags::PermissionsFlags> permissions;
};

}  // namespace internal

namespace {

std::string envOrEmpty(const char* name) {
  const char* v = getenv(name);
  return v == nullptr ? "" : v;
}

std::unique_ptr<internal::RuntimeGroup> createAndRegisterRuntimeFlags(base::FlagSet& fs) {
  auto g = std::make_unique<internal::RuntimeGroup>();
  std::vector<std::string> envRoots = EnvNamespaceRoots().second;
  std::string credentials = envOrEmpty(kEnvCredentials);
  std::string catalogue = envOrEmpty(kEnvI18nCatalogue);

  // Each flag is defined while its value shows the default the listing
  // should give, independent of the environment; the environment's value
  // goes in after.
  g->rootFlag.roots = {kDefaultNamespaceRoot};
  fs.Var(&g->rootFlag, "y42.namespace.root",
         "local namespace root; can be repeated to provided multiple roots");
  // Roots from the environment leave isDefault false, so Parse does not overwrite them with the
  // built-in root.
  if (envRoots.empty()) {
    g->rootFlag.isDefault = true;
  } else {
    g->rootFlag.roots = std::move(envRoots);
  }
  fs.StringVar(&g->rec.Credentials, "y42.credentials", "",
               "directory to use for storing security credentials");
  g->rec.Credentials = credentials;
  fs.StringVar(&g->rec.I18nCatalogue, "y42.i18n-catalogue", "",
               "18n catalogue files to load, comma separated");
  g->rec.I18nCatalogue = catalogue;
  RegisterYtraceFlags(fs, &g->rec.Ytrace);
  MarkSecret("y42.credentials");
  return g;
}

std::unique_ptr<internal::ListenGroup> createAndRegisterListenFlags(base::FlagSet& fs) {
  auto g = std::make_unique<internal::ListenGroup>();
  {
    std::shared_lock l(listenMu());
    // Setting the validators directly leaves isSet false and Addrs empty, so the defaults do not
    // count as given by the user. A default that does not parse is fatal at registration.
    if (base::Error err = g->addresses.validator.Set(kDefaultHostPort)) {
      base::Fatal("flags: default host and port " + std::string(kDefaultHostPort) + ": " +
                  err.ToString());
    }
    if (base::Error err = g->protocol.validator.Set(kDefaultProtocol)) {
      base::Fatal("flags: default protocol " + std::string(kDefaultProtocol) + ": " +
                  err.ToString());
    }
  }
  fs.Var(&g->protocol, "y42.tcp.protocol", "protocol to listen with");
  fs.Var(&g->addresses, "y42.tcp.address", "address to listen on");
  fs.StringVar(&g->rec.Proxy, "y42.proxy", "",
               "object name of proxy service to use to export services across network "
               "boundaries");
  return g;
}

}  // namespace

Flags::Flags(base::FlagSet& fs) : state_(std::make_unique<internal::FlagsState>()) {
  state_->fs = &fs;
}

// Defined here because destroying state_ needs the complete FlagsState, which is defined above.
Flags::~Flags() = default;

base::FlagSet& Flags::FlagSet() const { return *state_->fs; }

std::unique_ptr<Flags> CreateAndRegister(base::FlagSet& fs, const std::vector<FlagGroup>& groups) {
  Init();
  if (groups.empty()) return nullptr;
  std::unique_ptr<Flags> f(new Flags(fs));
  for (FlagGroup g : groups) {
    switch (g) {
      case FlagGroup::Runtime:
        // The check makes a group listed twice register once; its flags would otherwise be defined
        // twice.
        if (!f->state_->runtime) f->state_->runtime = createAndRegisterRuntimeFlags(fs);
        break;
      case FlagGroup::Listen:
        if (!f->state_->listen) f->state_->listen = createAndRegisterListenFlags(fs);
        break;
      case FlagGroup::Permissions:
        if (!f->state_->permissions) f->state_->permissions = CreateAndRegisterPermissionsFlags(fs);
        break;
      default:
        break;
    }
  }
  return f;
}

base::Error Flags::Parse(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& cfg) {
  internal::RuntimeGroup* rt = state_->runtime.get();
  internal::ListenGroup* ls = state_->listen.get();
  // Defaults again, in case the process changed them since registration.
  if (rt != nullptr && rt->rootFlag.isDefault) {
    rt->rootFlag.roots = {kDefaultNamespaceRoot};
    rt->rec.NamespaceRoots = rt->rootFlag.roots;
  }
  if (ls != nullptr) {
    std::shared_lock l(listenMu());
    if (!ls->protocol.isSet) ls->protocol.validator.Set(kDefaultProtocol).IgnoreError();
    if (!ls->addresses.isSet) ls->addresses.validator.Set(kDefaultHostPort).IgnoreError();
  }

  if (base::Error err = state_->fs->Parse(args)) return err;

  // The launch configuration wins over the command line. Its protocol goes
  // first so that its address is paired with it.
  auto apply = [&](const std::string& key, const std::string& value) {
    if (state_->fs->Lookup(key) == nullptr) return;
    state_->fs->Set(key, value).IgnoreError();  // a bad value is ignored
  };
  // The map iterates in key order, where "y42.tcp.address" precedes "y42.tcp.protocol", so the
  // loop alone would pair the address with the earlier protocol.
  if (auto it = cfg.find("y42.tcp.protocol"); it != cfg.end()) apply(it->first, it->second);
  for (const auto& [key, value] : cfg) {
    if (key != "y42.tcp.protocol") apply(key, value);
  }

  if (rt != nullptr) {
    // Roots set by flag are copied, and so are those from the environment, because NamespaceRoots
    // is still empty on the first parse. The built-in default was copied before parsing.
    if (rt->rootFlag.isSet || rt->rec.NamespaceRoots.empty()) {
      rt->rec.NamespaceRoots = rt->rootFlag.roots;
    }
  }
  return {};
}

RuntimeFlags Flags::RuntimeFlags() const {
  if (!state_->runtime) return {};
  return state_->runtime->rec;
}

ListenFlags Flags::ListenFlags() const {
  if (!state_->listen) return {};
  const internal::ListenGroup& g = *state_->listen;
  flags::ListenFlags out = g.rec;
  // With no address given, the result gets one address built from the default host and port and
  // the current protocol, so a protocol flag on its own still takes effect. The stored record
  // stays unchanged.
  if (!g.addresses.isSet) {
    out.Addrs = {{g.protocol.validator.Protocol, g.addresses.validator.String()}};
  }
  return out;
}

PermissionsFlags Flags::PermissionsFlags() const {
  if (!state_->permissions) return {};
  return *state_->permissions;
}

bool Flags::HasGroup(FlagGroup group) const {
  switch (group) {
    case FlagGroup::Runtime:
      return state_->runtime != nullptr;
    case FlagGroup::Listen:
      return state_->listen != nullptr;
    case FlagGroup::Permissions:
      return state_->permissions != nullptr;
  }
  return false;
}

std::vector<std::string> Flags::Args() const { return state_->fs->Args(); }

// ---------------------------------------------------------------------------
// Secret flags.

namespace {

struct Secrets {
  base::Mutex mu;
  std::set<std::string, std::less<>> names GUARDED_BY(mu);
};

Secrets& secrets() {
  static auto* s = new Secrets;
  return *s;
}

}  // namespace

void MarkSecret(std::string_view flagName) {
  Secrets& s = secrets();
  base::MutexLock l(s.mu);
  s.names.emplace(flagName);
}

// A name is secret when marked exactly or when it contains one of the words below in any letter
// case; "AuthToken" matches through "token". The word match is broad: "keyboard" counts through
// "key".
bool IsSecret(std::string_view flagName) {
  {
    Secrets& s = secrets();
    base::MutexLock l(s.mu);
    if (s.names.contains(flagName)) return true;
  }
  std::string lower(flagName);
  // tolower is defined for unsigned char values, so the lambda's parameter type matters for bytes
  // above 0x7f.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view word : {"credentials", "token", "secret", "password", "key"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> HideSecretValues(const base::FlagSet& fs,
                                          const std::vector<std::string>& args) {
  std::vector<std::string> out = args;
  for (size_t i = 0; i < out.size(); i++) {
    std::string_view a = out[i];
    if (a.size() < 2 || a[0] != '-') continue;
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    size_t eq = a.find('=');
    std::string name(a.substr(0, eq));
    if (!IsSecret(name)) continue;
    if (eq != std::string_view::npos) {
      // a has lost its dashes, so their count is the size difference. For "--token=abc" that makes
      // 11 - 9 + 5 + 1 = 8 characters to keep, "--token=".
      out[i] = out[i].substr(0, out[i].size() - a.size() + eq + 1) + kHiddenValue;
      continue;
    }
    const base::Flag* f = fs.Lookup(name);
    // An unknown flag is taken to need a value, so the next argument gets hidden; a boolean flag
    // takes none from the next argument.
    bool takesValue = f == nullptr || !f->value->IsBoolFlag();
    if (takesValue && i + 1 < out.size()) out[++i] = kHiddenValue;
  }
  return out;
}

std::vector<std::string> ProcessArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  // Linux separates the arguments with zero bytes and normally puts one after the last. Empty
  // arguments are kept: "a", "" and "b" come back as three entries. If the file cannot be opened,
  // the result is empty.
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// Works without a flag set and so cannot tell which flags are boolean: the argument after a secret
// flag is hidden unless it begins with a dash. Entry 0, the program name, is left alone.
std::vector<std::string> HideSecretArgs(std::vector<std::string> args) {
  for (size_t i = 1; i < args.size(); i++) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') continue;
    if (a == "--") break;  // what follows are arguments, not flags
    size_t dashes = a[1] == '-' ? 2 : 1;
    size_t eq = a.find('=');
    std::string_view name = a.substr(dashes, eq == std::string_view::npos ? a.npos : eq - dashes);
    if (!IsSecret(name)) continue;
    if (eq != std::string_view::npos) {
      args[i] = std::string(a.substr(0, eq + 1)) + kHiddenValue;
    } else if (i + 1 < args.size() && !args[i + 1].starts_with("-")) {
      args[++i] = kHiddenValue;
    }
  }
  return args;
}

}  // namespace x::ref::lib::flags
