// Our wire bytes against an independent DNS implementation (Debian's
// python3-dnspython, run as a child process): each record kind packs to the
// bytes it writes, and it reads back every message we pack.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/child_testutil.h"
#include "base/hex.h"
#include "mdnssd/dns/msg.h"

namespace mdnssd::dns {
namespace {

using Bytes = std::vector<uint8_t>;

// The first argument picks the mode, the second names the input file. "rr" prints one line of hex
// for each input line, in the same order, so results can be matched by index. "compressed" prints
// one message built from all lines. Any other word takes the last branch, which parses a message
// given in hex and writes it again from the parsed values, so a field that was misread shows as a
// difference. Data is the last field of a line and may hold spaces, because the split stops after
// three.
constexpr const char* kScript = R"PY(
import io, struct, sys
import dns.message, dns.name, dns.rrset

mode, path = sys.argv[1], sys.argv[2]
if mode == "rr":
    # One record a line: kind, owner, ttl, data in the zone-file form.
    for line in open(path):
        kind, owner, ttl, data = line.rstrip("\n").split(" ", 3)
        name = dns.name.from_text(owner)
        if kind in ("MB", "MG", "MR", "MINFO"):
            # Kinds this reader has no class for: their data is names only.
            code = {"MB": 7, "MG": 8, "MR": 9, "MINFO": 14}[kind]
            rd = b"".join(dns.name.from_text(x).to_wire() for x in data.split())
            wire = name.to_wire() + struct.pack("!HHIH", code, 1, int(ttl), len(rd)) + rd
        else:
            f = io.BytesIO()
            dns.rrset.from_text(name, int(ttl), "IN", kind, data).to_wire(f)
            wire = f.getvalue()
        print(wire.hex())
elif mode == "compressed":
    # A response in the other writer's own form, names compressed.
    r = dns.message.Message(id=9)
    r.flags = 0x8400
    for line in open(path):
        owner, ttl, kind, data = line.rstrip("\n").split(" ", 3)
        r.answer.append(dns.rrset.from_text(owner, int(ttl), "IN", kind, data))
    print(r.to_wire().hex())
else:
    # Read the message, then write back what was read, uncompressed.
    m = dns.message.from_wire(bytes.fromhex(open(path).read()))
    out = struct.pack("!HHHHHH", m.id, m.flags, len(m.question), sum(len(s) for s in m.answer),
                      sum(len(s) for s in m.authority), sum(len(s) for s in m.additional))
    for q in m.question:
        out += q.name.to_wire() + struct.pack("!HH", q.rdtype, q.rdclass)
    for section in (m.answer, m.authority, m.additional):
        for rrset in section:
            for rd in rrset:
                d = rd.to_wire()
                out += rrset.name.to_wire() + struct.pack("!HHIH", rrset.rdtype, rrset.rdclass,
                                                          rrset.ttl, len(d)) + d
    print(out.hex())
)PY";

// The result is compared as text with what Python's hex() prints, so both must use lower-case
// digits.
std::string Hex(std::span<const uint8_t> b) {
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Runs the script in `mode` over `input`; its output lines, or a failure
// that says why (a missing module shows in the script's standard error).
std::vector<std::string> RunPython(const std::string& mode, const std::string& input) {
  // Names of this process's own: test programs of other builds may run at
  // the same time in the same temporary directory.
  std::string dir = ::testing::TempDir() + "/mdns_wire." + std::to_string(getpid());
  std::string script = dir + ".py", in = dir + ".in";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the child opens it. The same holds for the input below.
  std::ofstream(script) << kScript;
  std::ofstream(in) << input;
  base::testing::ChildResult r = base::testing::RunChild("/usr/bin/python3", {script, mode, in});
  std::remove(script.c_str());
  std::remove(in.c_str());
  // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is asked first, and a child
  // ended by a signal counts as failed. The check does not end the test: callers get whatever
  // lines came and must check their number before using them.
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0)
      << "python3 " << script << " " << mode
      << " failed (python3-dnspython is installed by scripts/install-deps.sh)";
  return r.lines;
}

// The TTL of 4500 is also written in each text line of AllKinds; the two must change together.
template <typename T>
std::shared_ptr<T> Make(std::string name, uint16_t type, uint16_t cls = 1) {
  auto r = std::make_shared<T>();
  r->Hdr = RR_Header(std::move(name), type, cls, 4500);
  return r;
}

// Both members describe the same record, once for the script and once for packRR.
struct Kind {
  std::string text;  // kind, owner, ttl, data as the script reads them
  std::shared_ptr<RR> rr;
};

// One entry for each kind in rr_mk(): the first test compares the two sizes, so a kind added there
// needs an entry here. Values are chosen to show mistakes, such as SRV numbers that all differ,
// which would reveal swapped fields.
std::vector<Kind> AllKinds() {
  std::vector<Kind> k;
  auto a = Make<RR_A>("a.local.", kTypeA);
  a->A = 0xC0A80102;
  k.push_back({"A a.local. 4500 192.168.1.2", a});
  auto ns = Make<RR_NS>("ns.local.", kTypeNS);
  ns->Ns = "server.example.";
  k.push_back({"NS ns.local. 4500 server.example.", ns});
  auto cname = Make<RR_CNAME>("cn.local.", kTypeCNAME);
  cname->Cname = "target.local.";
  k.push_back({"CNAME cn.local. 4500 target.local.", cname});
  auto soa = Make<RR_SOA>("soa.local.", kTypeSOA);
  soa->Ns = "ns1.local.";
  soa->Mbox = "admin.local.";
  soa->Serial = 2026121501;
  soa->Refresh = 7200;
  soa->Retry = 3600;
  soa->Expire = 1209600;
  // The largest 32-bit value, which would come out as -1 if the field were handled as signed.
  soa->Minttl = 4294967295u;
  k.push_back(
      {"SOA soa.local. 4500 ns1.local. admin.local. 2026121501 7200 3600 1209600 4294967295", soa});
  auto mb = Make<RR_MB>("mb.local.", kTypeMB);
  mb->Mb = "box.local.";
  k.push_back({"MB mb.local. 4500 box.local.", mb});
  auto mg = Make<RR_MG>("mg.local.", kTypeMG);
  mg->Mg = "group.local.";
  k.push_back({"MG mg.local. 4500 group.local.", mg});
  auto mr = Make<RR_MR>("mr.local.", kTypeMR);
  mr->Mr = "renamed.local.";
  k.push_back({"MR mr.local. 4500 renamed.local.", mr});
  auto ptr = Make<RR_PTR>("_printer._tcp.local.", kTypePTR);
  ptr->Ptr = "alpha._printer._tcp.local.";
  k.push_back({"PTR _printer._tcp.local. 4500 alpha._printer._tcp.local.", ptr});
  auto hinfo = Make<RR_HINFO>("hi.local.", kTypeHINFO);
  hinfo->Cpu = "ARM64";
  hinfo->Os = "Linux 6";
  // The quotes keep "Linux 6" one string; without them the space would split it in two.
  k.push_back({"HINFO hi.local. 4500 \"ARM64\" \"Linux 6\"", hinfo});
  auto minfo = Make<RR_MINFO>("mi.local.", kTypeMINFO);
  minfo->Rmail = "r.local.";
  minfo->Email = "e.local.";
  k.push_back({"MINFO mi.local. 4500 r.local. e.local.", minfo});
  auto mx = Make<RR_MX>("mx.local.", kTypeMX);
  mx->Pref = 10;
  mx->Mx = "mail.local.";
  k.push_back({"MX mx.local. 4500 10 mail.local.", mx});
  auto txt = Make<RR_TXT>("alpha._printer._tcp.local.", kTypeTXT);
  // Covers the shortest and the longest string. The data takes 4 + 1 + 256 = 261 bytes, or 0x0105,
  // so both bytes of the data length are in use.
  txt->Txt = {"a=1", "", std::string(255, 't')};
  k.push_back(
      {"TXT alpha._printer._tcp.local. 4500 \"a=1\" \"\" \"" + std::string(255, 't') + "\"", txt});
  auto aaaa = Make<RR_AAAA>("six.local.", kTypeAAAA);
  aaaa->AAAA = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34};
  k.push_back({"AAAA six.local. 4500 2001:db8::1234", aaaa});
  auto srv = Make<RR_SRV>("alpha._printer._tcp.local.", kTypeSRV);
  srv->Priority = 1;
  srv->Weight = 2;
  srv->Port = 631;
  srv->Target = "alpha.local.";
  k.push_back({"SRV alpha._printer._tcp.local. 4500 1 2 631 alpha.local.", srv});
  return k;
}

TEST(Wire, EachKindAsTheOtherWriterWritesIt) {
  std::vector<Kind> kinds = AllKinds();
  ASSERT_EQ(kinds.size(), rr_mk().size());
  std::string input;
  for (const Kind& k : kinds) input += k.text + "\n";
  std::vector<std::string> want = RunPython("rr", input);
  ASSERT_EQ(want.size(), kinds.size());
  for (size_t i = 0; i < kinds.size(); ++i) {
    Bytes buf(kMaxMsgSize);
    Packed p = packRR(*kinds[i].rr, buf, 0);
    ASSERT_TRUE(p.ok) << kinds[i].text;
    EXPECT_EQ(Hex(std::span(buf).first(p.off)), want[i]) << kinds[i].text;
    // And the bytes read back as the same record.
    UnpackedRR r = unpackRR(std::span(buf).first(p.off), 0);
    ASSERT_TRUE(r.ok) << kinds[i].text;
    // The dumps include Rdlength. They can agree because packRR has just stored the length in the
    // original record.
    EXPECT_EQ(String(*r.rr), String(*kinds[i].rr));
  }
}

TEST(Wire, OtherReaderReadsWhatWePack) {
  std::vector<Msg> msgs(3);
  // A response with every kind, spread over the three record sections.
  msgs[0].ID = 7;
  msgs[0].Response = true;
  msgs[0].Authoritative = true;
  std::vector<Kind> kinds = AllKinds();
  for (size_t i = 0; i < kinds.size(); ++i) {
    (i % 3 == 0 ? msgs[0].Answer : i % 3 == 1 ? msgs[0].NS : msgs[0].Extra).push_back(kinds[i].rr);
  }
  // A query, and an answer with the cache-flush bit.
  msgs[1].Question = {{"alpha.local.", kTypeA, 1}, {"_printer._tcp.local.", kTypePTR, 0x8001}};
  auto flush = Make<RR_A>("beta.local.", kTypeA, 0x8001);
  flush->A = 0x0A000001;
  msgs[2].Response = true;
  msgs[2].Answer.push_back(flush);
  for (Msg& m : msgs) {
    std::optional<Bytes> b = m.Pack();
    ASSERT_TRUE(b.has_value());
    // "msg" selects the script's last branch. Equal bytes are possible only because Pack writes
    // names uncompressed, as that branch does. The reader also gathers records of one name, type
    // and class into a set, so the messages here hold no two such records, which could come back
    // in another order.
    std::vector<std::string> back = RunPython("msg", Hex(*b));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0], Hex(*b)) << m.String();
  }
  // Answers appended to a packed message.
  Msg more;
  // The flags have to match those of msgs[2], a response that is not authoritative, or PackTo
  // would refuse.
  more.Response = true;
  more.Answer.push_back(kinds[0].rr);
  std::optional<Bytes> both = more.PackTo(*msgs[2].Pack());
  ASSERT_TRUE(both.has_value());
  std::vector<std::string> back = RunPython("msg", Hex(*both));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], Hex(*both));
}

// Names compressed by the other writer read as the names it meant.
TEST(Wire, WeReadTheOtherWritersCompression) {
  std::vector<std::string> out =
      RunPython("compressed",
                "_printer._tcp.local. 120 PTR alpha._printer._tcp.local.\n"
                "alpha._printer._tcp.local. 120 SRV 0 0 631 alpha.local.\n"
                "alpha._printer._tcp.local. 120 TXT \"a=1\" \"b\"\n"
                "alpha.local. 120 A 10.0.0.2\n");
  ASSERT_EQ(out.size(), 1u);
  Bytes b;
  for (size_t i = 0; i + 1 < out[0].size(); i += 2) {
    b.push_back(static_cast<uint8_t>(std::stoi(out[0].substr(i, 2), nullptr, 16)));
  }
  Msg m;
  ASSERT_TRUE(m.Unpack(b));
  std::vector<std::string> got;
  for (auto& rr : m.Answer) got.push_back(String(*rr));
  // Names print in full, while Rdlength is the compressed size on the wire. The PTR data is the
  // label "alpha" (6 bytes) and a pointer (2), so 8. The SRV data is three numbers (6), "alpha"
  // again (6) and a pointer to "local." (2), so 14.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "{Name=_printer._tcp.local., Rrtype=12, Class=1, Ttl=120, Rdlength=8, "
                     "Ptr=alpha._printer._tcp.local.}",
                     "{Name=alpha._printer._tcp.local., Rrtype=33, Class=1, Ttl=120, Rdlength=14, "
                     "Priority=0, Weight=0, Port=631, Target=alpha.local.}",
                     "{Name=alpha._printer._tcp.local., Rrtype=16, Class=1, Ttl=120, Rdlength=6, "
                     "Txt=a=1 b }",
                     "{Name=alpha.local., Rrtype=1, Class=1, Ttl=120, Rdlength=4, A=10.0.0.2}"}));
}

}  // namespace
}  // namespace mdnssd::dns
