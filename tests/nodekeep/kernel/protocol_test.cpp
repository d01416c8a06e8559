// The kernel records and frames: decoders refuse what does not fit, the message reader stays
// inside the datagram, and the version word reads as the module writes it.

#include "nodekeep/kernel/protocol.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>

#include "nodekeep/kernel/intake.h"
#include "testing/fake_kernel/fake_kernel.h"
#include "tests/nodekeep/log_capture.h"

namespace nk::nodekeep::kernel {
namespace {

using nk::testing::Bytes;
using nk::testing::FakeKernel;
using nk::testing::FamilyFrame;
using nk::testing::RecordBytes;

TEST(KernelProtocol, RecordsKeepTheirLayout) {
  EXPECT_EQ(offsetof(topo_link, dest_port), 72u);
  EXPECT_EQ(offsetof(topo_link, ltype), 92u);
  EXPECT_EQ(offsetof(link_details, link_id), 8u);
  EXPECT_EQ(offsetof(link_details, timestamp), 56u);
  EXPECT_EQ(offsetof(link_details, src_ip), 68u);
  EXPECT_EQ(offsetof(link_details, dest_port), 136u);
  EXPECT_EQ(offsetof(x509_certificate, payload), 24u);
}

TEST(KernelProtocol, DecodersReadOnlyTheirAttribute) {
  const auto topo = nk::testing::TopoLink(0x1122, "192.168.1.1", 443, 2, {1, 2, 3, 4}, 100, 1);
  const Bytes tb = RecordBytes(topo);
  auto ok = DecodeTopoLink(tb);
  ASSERT_FALSE(ok.err);
  EXPECT_EQ(ok.value.link_id, 0x1122u);
  EXPECT_EQ(FieldText(ok.value.dest_ip).value, "192.168.1.1");
  // The pid and net namespaces are picked by name: the record orders net, pid, uts, ipc.
  EXPECT_EQ(ok.value.pid_ns, 1u);
  EXPECT_EQ(ok.value.net_ns, 2u);
  EXPECT_EQ(ok.value.ipc_ns, 3u);
  EXPECT_EQ(ok.value.uts_ns, 4u);
  EXPECT_EQ(DecodeTopoLink({tb.data(), tb.size() - 1}).err.What(),
            "topo_link record of 103 bytes, want 104");
  // A longer attribute is fine: only the record's own bytes are read.
  Bytes longer = tb;
  longer.resize(200, 0xee);
  EXPECT_FALSE(DecodeTopoLink(longer).err);

  const Bytes db = RecordBytes(nk::testing::LinkDetails(5, 1, "10.1.1.1", 9, 80));
  EXPECT_FALSE(DecodeLinkDetails(db).err);
  EXPECT_TRUE(DecodeLinkDetails({db.data(), 271}).err);
  Bytes noNul = db;
  std::fill(noNul.begin() + 68, noNul.begin() + 132, '1');
  EXPECT_EQ(DecodeLinkDetails(noNul).err.What(), "link_details src_ip not ended");

  const Bytes cert = nk::testing::CertificateRecord(1, 2, 0x0303c02f, "hello!", 4000);
  auto c = DecodeCertificate(cert);
  ASSERT_FALSE(c.err);
  EXPECT_EQ(c.value.payload.size(), 4000u);
  EXPECT_EQ(c.value.payload.data(), cert.data() + 24);
  EXPECT_EQ(DecodeCertificate(nk::testing::CertificateRecord(1, 2, 0, "x", 4001)).err.What(),
            "x509_certificate sz 4001 above 4000");
  EXPECT_TRUE(DecodeCertificate({cert.data(), 4023}).err);
}

TEST(KernelProtocol, MessagesAreReadInsideTheDatagram) {
  const int fam = FakeKernel::kFamily;
  const Bytes rec = {1, 2, 3, 4, 5};
  const Bytes frame = FamilyFrame(fam, 9, CMD_NEW_LINK, rec, 6);
  Message m = ParseMessage(frame, fam);
  EXPECT_EQ(m.kind, Message::Family);
  EXPECT_EQ(m.cmd, CMD_NEW_LINK);
  EXPECT_EQ(m.seq, 9u);
  EXPECT_EQ(Bytes(m.payload.begin(), m.payload.end()), rec);

  // A family message without attributes has an empty record; an error message with its header cut
  // is refused.
  Bytes bare = FamilyFrame(fam, 9, CMD_NEW_LINK, {});
  bare.resize(20);
  bare[0] = 20;
  EXPECT_EQ(ParseMessage(bare, fam).kind, Message::Family);
  EXPECT_TRUE(ParseMessage(bare, fam).payload.empty());
  Bytes genlCut = bare;
  genlCut.resize(18);
  genlCut[0] = 18;
  EXPECT_EQ(ParseMessage(genlCut, fam).kind, Message::Malformed);
  Bytes err = nk::testing::ErrorFrame(3, -1, 40);
  EXPECT_EQ(ParseMessage(err, fam).kind, Message::NetlinkError);
  EXPECT_EQ(ParseMessage(err, fam).errSeq, 40u);
  err.resize(24);
  err[0] = 24;
  EXPECT_EQ(ParseMessage(err, fam).kind, Message::Malformed);
  // A datagram longer than the message: the rest is not the record.
  Bytes padded = FamilyFrame(fam, 9, CMD_NEW_LINK, rec);
  const size_t len = padded.size();
  padded.resize(len + 64, 0xaa);
  EXPECT_EQ(ParseMessage(padded, fam).payload.size(), rec.size());
}

TEST(KernelProtocol, VersionWord) {
  testing::LogCapture logs;
  struct Case {
    uint32_t word;
    const char* text;
    const char* warning;
  };
  for (const Case& c : std::vector<Case>{
           {0x03030000, "TLS 1.2", nullptr},
           {0x0301c02f, "TLS 1.0", nullptr},
           {0x03000000, "SSL 3.0", nullptr},
           {0x03040000, "", "traffic visibility warning only: invalid TLS minor version 4"},
           {0x0203ffff, "", "traffic visibility warning only: invalid TLS major version 2 != 3"},
       }) {
    EXPECT_EQ(VersionText(c.word), c.text) << std::hex << c.word;
    if (c.warning) {
      EXPECT_TRUE(logs.Wait(c.warning));
    }
  }
}

}  // namespace
}  // namespace nk::nodekeep::kernel
