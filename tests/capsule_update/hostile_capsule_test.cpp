// Capsules come from an operating system. Malformed ones are refused as a whole before
// anything happens: no driver loaded, no SetImage, no backup written, no record, no reset,
// and no byte read outside what was handed over (the sanitizers watch the reads).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "tests/capsule_update/capsule_fixture.h"

namespace capsule_test {
namespace {

// Runs one table of malformed capsules, plus a well-formed control, through simulated boots, first
// as HOBs in memory and then as files on the ESP. Cases holds builder functions, and each test
// calls them to get fresh bytes for a new CapsuleMachine with one matching FMP device. After Run,
// the tests look at what the boot left behind: SetImage calls, result records, leaked pool, and
// either backup writes or the capsule file.
const EFI_GUID kType = sim::TestGuid(0x4057);

// Builds twice: the first pass yields the real item offsets and total size, which change needs to
// place its damage, and the second emits the altered capsule. The bodySize argument leaves out the
// 32-byte capsule header, because item offsets count from the byte after it.
std::vector<uint8_t> TwoPayloads(
    const std::function<void(sim::FmpCapsuleBuilder &, const std::vector<uint64_t> &, size_t bodySize)> &change) {
  sim::FmpCapsuleBuilder builder;
  builder.AddPayload(Payload(kType)).AddPayload(Payload(kType, 2, 0, 48, 0x77));
  std::vector<uint8_t> plain = builder.Build();
  change(builder, builder.ItemOffsets(), plain.size() - 32);
  return builder.Build();
}

void PatchUint32(std::vector<uint8_t> &bytes, size_t offset, uint32_t value) {
  // There is no bounds check, so the caller must keep offset + 4 within bytes.
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

struct HostileCase {
  const char *name;
  std::function<std::vector<uint8_t>()> build;
  std::optional<uint64_t> hobLength;  // default: the bytes handed over
  // True for the control, whose payload must reach SetImage and be recorded.
  bool applied;
};

HostileCase Refused(const char *name, std::function<std::vector<uint8_t>()> build,
                    std::optional<uint64_t> hobLength = std::nullopt) {
  return HostileCase{name, std::move(build), hobLength, false};
}

// The control comes first because the refusals would prove nothing if no capsule were ever
// applied. Most other entries start from the same kind of payload and damage one thing.
std::vector<HostileCase> Cases() {
  return {
      HostileCase{"well-formed (control)", [] { return FmpCapsule({Payload(kType)}); }, std::nullopt, true},
      Refused("HeaderSize beyond CapsuleImageSize",
              [] { return sim::FmpCapsuleBuilder().AddPayload(Payload(kType)).SetHeaderSizeField(0x10000).Build(); }),
      Refused("HeaderSize smaller than a capsule header",
              [] { return sim::FmpCapsuleBuilder().AddPayload(Payload(kType)).SetHeaderSizeField(8).Build(); }),
      Refused("CapsuleImageSize beyond the bytes handed over",
              [] { return sim::FmpCapsuleBuilder().AddPayload(Payload(kType, 2, 0, 512)).TruncateTo(300).Build(); }),
      Refused("CapsuleImageSize smaller than the header",
              [] { return sim::FmpCapsuleBuilder().AddPayload(Payload(kType)).SetCapsuleImageSizeField(20).Build(); }),
      Refused(
          "HOB Length too short for a header", [] { return FmpCapsule({Payload(kType)}); }, 20),
      Refused("no FMP header after the capsule header",
              [] { return sim::BuildCapsuleHeader(sim::capsule_guids::kFmpCapsule, 28, 0, 32); }),
      Refused("zero items",
              [] { return sim::FmpCapsuleBuilder().AddPayload(Payload(kType)).SetItemCountFields(0, 0).Build(); }),
      Refused("offset list does not fit",
              [] { return sim::FmpCapsuleBuilder().AddPayload(Payload(kType)).SetItemCountFields(0, 0xFFFF).Build(); }),
      Refused("equal offsets",
              [] { return TwoPayloads([](auto &b, const auto &o, size_t) {
                     // Equal offsets leave the first item with no bytes at all.
                     b.SetOffsetList({o[0], o[0]});
                   }); }),
      Refused("decreasing offsets",
              [] { return TwoPayloads([](auto &b, const auto &o, size_t) {
                     // The first item now starts after the second, so next offset minus this one
                     // would wrap to a huge unsigned length.
                     b.SetOffsetList({o[1], o[0]});
                   }); }),
      Refused("last offset at the end of the payload",
              [] { return TwoPayloads([](auto &b, const auto &o, size_t size) {
                     // This offset is one past the last byte, leaving no room for an image header.
                     b.SetOffsetList({o[0], size});
                   }); }),
      Refused("offset far outside",
              [] {
                return TwoPayloads([](auto &b, const auto &o, size_t) {
                  // The value lies 256 below 2^64, so adding 0x100 wraps to 0 and could slip under
                  // a naive end check.
                  b.SetOffsetList({o[0], 0xFFFFFFFFFFFFFF00ull});
                });
              }),
      Refused("offset inside the offset list",
              [] { return TwoPayloads([](auto &b, const auto &o, size_t) {
                     // The FMP header takes 8 bytes and two list entries 16 more, so items can
                     // start at 24 at the earliest; 8 points at the list itself.
                     b.SetOffsetList({8, o[1]});
                   }); }),
      Refused("image larger than its item",
              [] {
                sim::FmpPayload p = Payload(kType);
                // The field says 65 for a 64-byte image, a single byte too many.
                p.imageSizeField = static_cast<uint32_t>(p.image.size() + 1);
                return FmpCapsule({p});
              }),
      Refused("vendor code larger than its item",
              [] {
                sim::FmpPayload p = Payload(kType);
                p.vendorCode = {1, 2, 3, 4};
                // In 32-bit arithmetic 64 + 0xFFFFFFFF wraps to 63, which would look like a fit.
                p.vendorCodeSizeField = 0xFFFFFFFF;
                return FmpCapsule({p});
              }),
      Refused("first payload overruns into the second",
              [] {
                sim::FmpPayload first = Payload(kType);
                // The claimed 80 bytes still lie inside the capsule, because the second item
                // follows. Only a comparison with the next item's offset can catch this.
                first.imageSizeField = static_cast<uint32_t>(first.image.size() + 16);
                return FmpCapsule({first, Payload(kType)});
              }),
      Refused("image start neither the header's size nor byte 40",
              [] {
                // The image is empty, so no image bytes follow the shortened header to make up for
                // the missing ones.
                sim::FmpPayload p = Payload(kType, 3, 0, 0);
                p.headerBytes = 44;  // a version 3 header needs 48 bytes
                return FmpCapsule({p});
              }),
      Refused("wrapper whose inner capsule does not fit",
              [] {
                std::vector<uint8_t> inner = FmpCapsule({Payload(kType)});
                // Byte 24 of a capsule header is CapsuleImageSize. The inner capsule claims 64
                // bytes more than it has, while the vector keeps its length.
                PatchUint32(inner, 24, static_cast<uint32_t>(inner.size() + 64));
                return sim::BuildWrapperCapsule(sim::capsule_guids::kWrappers[2], inner);
              }),
      Refused("wrapper with nothing inside",
              [] { return sim::BuildCapsuleHeader(sim::capsule_guids::kWrappers[1], 28, 0, 28); }),
      Refused("wrapper inside a wrapper",
              [] {
                // The innermost capsule is well-formed, so the nesting alone has to cause the
                // refusal.
                std::vector<uint8_t> inner =
                    sim::BuildWrapperCapsule(sim::capsule_guids::kWrappers[4], FmpCapsule({Payload(kType)}));
                return sim::BuildWrapperCapsule(sim::capsule_guids::kWrappers[3], inner);
              }),
  };
}

TEST(HostileCapsules, RefusedFromMemoryWithoutEffect) {
  for (const HostileCase &c : Cases()) {
    SCOPED_TRACE(c.name);
    CapsuleMachine m;
    auto fmp = m.AddFmp("fmp", kType);
    std::vector<uint8_t> capsule = c.build();
    if (c.hobLength) {
      // The bytes themselves are well-formed here; only the HOB's Length of 20 is short of the
      // 28-byte capsule header.
      m.AddHobCapsuleWithLength(capsule, *c.hobLength);
    } else {
      m.AddHobCapsule(capsule);
    }
    RunOutcome run = m.Run();
    if (c.applied) {
      // A capsule applied from memory ends in a reset, so the control never returns from
      // ProcessCapsules.
      ASSERT_TRUE(run.reset.has_value());
      EXPECT_EQ(fmp->Records().size(), 1u);
      EXPECT_EQ(m.Records().size(), 1u);
      continue;
    }
    EXPECT_TRUE(run.returned);
    EXPECT_FALSE(run.reset.has_value());
    EXPECT_EQ(run.leaks, "");
    EXPECT_TRUE(fmp->Records().empty());
    // Zero queries show that the refusal came before the search for a matching device, not just
    // before SetImage.
    EXPECT_EQ(fmp->GetImageInfoCalls(), 0u);
    EXPECT_TRUE(m.Records().empty());
    EXPECT_FALSE(m.Variable(u"CapsuleLast", kCapsuleReportGuid).has_value());
    EXPECT_EQ(m.esp->Calls(sim::FsOp::Write), 0u);
    EXPECT_FALSE(m.BackupExists());
  }
}

// The same capsules as files: refused, deleted like every handled capsule file, nothing
// recorded. (A file whose size differs from CapsuleImageSize is dropped earlier still.)
TEST(HostileCapsules, RefusedFromDiskWithoutEffect) {
  for (const HostileCase &c : Cases()) {
    // A file has no HOB length, and without it this case's bytes are a valid capsule that would be
    // applied.
    if (c.hobLength) continue;
    SCOPED_TRACE(c.name);
    CapsuleMachine m;
    auto fmp = m.AddFmp("fmp", kType);
    m.PutDiskCapsule(u"HOSTILE.CAP", c.build());
    RunOutcome run = m.Run();
    // This holds for the control too, since capsules from disk are applied without a reset.
    ASSERT_TRUE(run.returned);
    EXPECT_EQ(run.leaks, "");
    EXPECT_FALSE(m.esp->Exists(u"\\EFI\\UpdateCapsule\\HOSTILE.CAP"));
    EXPECT_EQ(fmp->Records().size(), c.applied ? 1u : 0u);
    EXPECT_EQ(m.Records().size(), c.applied ? 1u : 0u);
  }
}

}  // namespace
}  // namespace capsule_test
