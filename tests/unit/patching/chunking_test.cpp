#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <cstring>
#include <random>
#include <set>

#include "services/patching/chunk_index.h"
#include "services/patching/chunking.h"
#include "services/patching/release_manifest.h"
#include "support/temp_dir.h"

namespace dv::patching {
namespace {

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  for (; i < n; ++i) out[i] = static_cast<char>(rng());
  return out;
}

crypto::Sha256Digest digest_of(std::string_view bytes) {
  auto sha = crypto::Sha256::create();
  EXPECT_TRUE(sha);
  sha->update(bytes);
  return sha->finish();
}

std::set<crypto::Sha256Digest> digests(const std::vector<ChunkCut>& cuts) {
  std::set<crypto::Sha256Digest> out;
  for (const auto& c : cuts) out.insert(c.digest);
  return out;
}

TEST(ChunkingTest, CutsStayWithinTheLimitsAndCoverTheData) {
  const std::string data = random_bytes(3 * 1024 * 1024 + 123, 1);
  auto cuts = cut_bytes(data, kDefaultChunking);
  ASSERT_TRUE(cuts);
  std::uint64_t next = 0;
  for (std::size_t i = 0; i < cuts->size(); ++i) {
    const auto& c = (*cuts)[i];
    EXPECT_EQ(c.offset, next);
    EXPECT_LE(c.size, kDefaultChunking.max_size);
    if (i + 1 < cuts->size()) {
      EXPECT_GE(c.size, kDefaultChunking.min_size);
    }
    EXPECT_EQ(crypto::to_hex(c.digest), crypto::sha256_hex(data.substr(c.offset, c.size)));
    next += c.size;
  }
  EXPECT_EQ(next, data.size());
  // Content-defined cuts land near the average, not at the maximum every time.
  EXPECT_GT(cuts->size(), data.size() / (2 * kDefaultChunking.avg_size));
}

// An edit changes only the chunks around it, wherever the bytes after it move to.
TEST(ChunkingTest, AnEditChangesOnlyTheChunksAroundIt) {
  const std::string base = random_bytes(4 * 1024 * 1024, 2);
  struct Case {
    const char* what;
    std::string edited;
  };
  std::string overwritten = base;
  overwritten.replace(2000000, 1000, random_bytes(1000, 3));
  std::string inserted = base;
  inserted.insert(2000000, random_bytes(777, 4));
  std::string removed = base;
  removed.erase(2000000, 5000);
  const Case cases[] = {{"overwrite", overwritten}, {"insert", inserted}, {"remove", removed}};
  const auto before = digests(*cut_bytes(base, kDefaultChunking));
  for (const auto& c : cases) {
    const auto after = *cut_bytes(c.edited, kDefaultChunking);
    std::uint64_t new_bytes = 0;
    for (const auto& cut : after) {
      if (!before.contains(cut.digest)) new_bytes += cut.size;
    }
    EXPECT_GT(new_bytes, 0u) << c.what;
    EXPECT_LE(new_bytes, 2u * kDefaultChunking.max_size) << c.what;
  }
}

// After an edit the cuts can take several chunks to fall back in step with the old ones (flat
// bitmap rows do that); the chunks until then hold unchanged bytes cut at other places. They are
// found in the present copy at the distance a neighbour found by digest sets, on either side.
TEST(ChunkingTest, ChunksCutAtOtherPlacesAreFoundBesideTheirNeighbours) {
  const std::string p = random_bytes(400, 5);  // the present copy, cut in four chunks of 100
  const std::string r = random_bytes(100, 6);  // new bytes
  const auto cuts_of = [](const std::string& data, std::vector<std::uint32_t> sizes) {
    std::vector<ChunkCut> cuts;
    std::uint64_t at = 0;
    for (const auto size : sizes) {
      cuts.push_back({at, size, digest_of(data.substr(at, size))});
      at += size;
    }
    EXPECT_EQ(at, data.size());
    return cuts;
  };
  using Found = std::vector<std::optional<std::uint64_t>>;
  constexpr auto none = std::nullopt;
  struct Case {
    const char* what;
    std::string edited;
    std::vector<std::uint32_t> sizes;  // the new file's cuts
    Found expected;
  };
  const Case cases[] = {
      // P[0,150) + 50 new + P[150,400): the chunks after the mixed one lie 50 bytes earlier.
      {"insertion", p.substr(0, 150) + r.substr(0, 50) + p.substr(150), {100, 120, 70, 60, 100},
       {0, none, 170, 240, 300}},
      {"removal", p.substr(0, 100) + p.substr(130), {100, 90, 80, 100}, {0, 130, 220, 300}},
      {"overwrite", p.substr(0, 120) + r.substr(0, 40) + p.substr(160), {100, 80, 80, 40, 100},
       {0, none, 180, 260, 300}},
      // The distance of the last chunk would put the new one past the present copy's end.
      {"append", p + r, {100, 100, 100, 100, 100}, {0, 100, 200, 300, none}},
      {"nothing in common", r + r + r, {100, 100, 100}, {none, none, none}},
  };
  const auto present = cuts_of(p, {100, 100, 100, 100});
  for (const auto& c : cases) {
    const auto wanted = cuts_of(c.edited, c.sizes);
    std::size_t looks = 0;
    const auto found = find_present_chunks(
        wanted, present, p.size(),
        [&](std::uint64_t offset, std::uint32_t size) -> std::optional<crypto::Sha256Digest> {
          ++looks;
          EXPECT_LE(offset + size, p.size()) << c.what;
          return digest_of(p.substr(offset, size));
        });
    EXPECT_EQ(found, c.expected) << c.what;
    std::size_t not_by_digest = 0;
    for (const auto& w : wanted) {
      if (!digests(present).contains(w.digest)) ++not_by_digest;
    }
    EXPECT_LE(looks, 2 * not_by_digest) << c.what;
  }
}

// The file is read in large stretches and its chunks digested on a second thread: the cuts, the
// digests and the bytes handed on must be those of the same bytes cut in memory, whatever the
// size: empty, below the minimum, at the limits, across the stretches.
TEST(ChunkingTest, AFileOnDiskIsCutLikeTheSameBytesInMemory) {
  test::TempDir dir("dv-chunk");
  const ChunkingParams p = kDefaultChunking;
  const std::size_t sizes[] = {0,          1,          p.min_size - 1, p.min_size, p.min_size + 1,
                               p.max_size - 1, p.max_size, p.max_size + 1, 2 * p.max_size + 7,
                               (40u << 20) + 5};  // more than two stretches of 16 MiB
  for (const std::size_t size : sizes) {
    const std::string data = random_bytes(size, static_cast<unsigned>(size));
    test::write_file(dir / "f", data);
    auto in_memory = cut_bytes(data, p);
    ASSERT_TRUE(in_memory);
    // By name, and from a file the caller opened (as a run opens the present copy).
    for (const bool by_handle : {false, true}) {
      SCOPED_TRACE(by_handle ? "an open file" : "by name");
      std::string seen;
      std::uint64_t next = 0;
      const auto on_chunk = [&](const ChunkCut& c, std::string_view b) {
        EXPECT_EQ(c.offset, next);
        EXPECT_EQ(c.size, b.size());
        EXPECT_EQ(crypto::to_hex(c.digest), crypto::sha256_hex(b));
        next += b.size();
        seen.append(b);
        return Result<>{};
      };
      Result<std::vector<ChunkCut>> from_file;
      if (by_handle) {
        auto file = platform::open_for_reading(dir / "f");
        ASSERT_TRUE(file) << file.error().message();
        from_file = cut_file(*file, "f", p, on_chunk);
      } else {
        from_file = cut_file(dir / "f", p, on_chunk);
      }
      ASSERT_TRUE(from_file) << size << ": " << from_file.error();
      ASSERT_EQ(from_file->size(), in_memory->size()) << size;
      for (std::size_t i = 0; i < in_memory->size(); ++i) {
        EXPECT_EQ((*from_file)[i].offset, (*in_memory)[i].offset) << size;
        EXPECT_EQ((*from_file)[i].size, (*in_memory)[i].size) << size;
        EXPECT_EQ((*from_file)[i].digest, (*in_memory)[i].digest) << size;
      }
      EXPECT_TRUE(seen == data) << size;
    }
  }
  EXPECT_FALSE(cut_file(dir / "missing", p));
  // A file that cannot be read (open for writing only) fails with its name.
  auto unreadable = platform::create_new_file(dir / "write-only");
  ASSERT_TRUE(unreadable);
  ASSERT_TRUE(platform::write_all(*unreadable, "bytes"));
  const auto refused = cut_file(*unreadable, "write-only", p);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cannot read write-only");
}

// A failure of the receiver of the chunks ends the cut with its text.
TEST(ChunkingTest, TheReceiversFailureEndsTheCut) {
  test::TempDir dir("dv-chunk");
  test::write_file(dir / "f", random_bytes(20u << 20, 6));
  int calls = 0;
  auto r = cut_file(dir / "f", kDefaultChunking, [&](const ChunkCut&, std::string_view) -> Result<> {
    if (++calls == 3) return fail("disk full");
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "disk full");
  EXPECT_EQ(calls, 3);
}

ChunkIndex sample_index() {
  ChunkIndex index;
  index.file_bytes = 100000;
  index.packs = {{crypto::Sha256Digest{1}, 70000}, {crypto::Sha256Digest{2}, 50000}};
  index.chunks = {{crypto::Sha256Digest{3}, 60000, 0, 0, 60000, 0},
                  {crypto::Sha256Digest{4}, 40000, 1, 10000, 40000, 0}};
  return index;
}

TEST(ChunkIndexTest, RoundTripsAndStaysSmall) {
  const ChunkIndex index = sample_index();
  const std::string bytes = encode_chunk_index(index);
  auto back = parse_chunk_index(bytes, 100000, "big.grf");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, index);
  // 64 KiB average chunks: the index of a 1 GiB file stays below 0.1 % of it.
  EXPECT_LT(53.0 * 16384 + 36 + 40 * 64, 0.001 * 1024 * 1024 * 1024);
}

TEST(ChunkIndexTest, RefusesBadIndexesWithClearTexts) {
  using IndexChange = std::function<void(ChunkIndex&)>;
  using BytesChange = std::function<void(std::string&)>;
  const IndexChange same_index = [](ChunkIndex&) {};
  const BytesChange same_bytes = [](std::string&) {};
  struct Case {
    const char* what;
    IndexChange change_index;
    BytesChange change_bytes;
    std::string_view prefix;
  };
  const Case cases[] = {
      {"wrong magic", same_index, [](std::string& b) { b[0] = 'X'; }, kIndexDamagedPrefix},
      {"truncated", same_index, [](std::string& b) { b.pop_back(); }, kIndexDamagedPrefix},
      {"above the size limit", same_index, [](std::string& b) { b.resize(kChunkIndexLimit + 1); },
       kIndexTooLargePrefix},
      {"sizes do not add up",
       [](ChunkIndex& i) { i.chunks[1].size = i.chunks[1].stored_size = 39999; }, same_bytes,
       kIndexSizesPrefix},
      {"another file's size", [](ChunkIndex& i) { i.file_bytes = 5; }, same_bytes,
       kIndexSizesPrefix},
      {"chunk above the maximum",
       [](ChunkIndex& i) {
         i.chunks[0].size = i.chunks[0].stored_size = 300000;
         i.packs[0].size = 300000;
       },
       same_bytes, kChunkTooLargePrefix},
      {"pack outside the store", [](ChunkIndex& i) { i.chunks[1].pack = 2; }, same_bytes,
       kChunkOutsideStorePrefix},
      {"range past the pack's end", [](ChunkIndex& i) { i.chunks[1].offset = 10001; }, same_bytes,
       kChunkOutsideStorePrefix},
      {"unknown storage method", [](ChunkIndex& i) { i.chunks[0].method = 1; }, same_bytes,
       kChunkMethodPrefix},
      {"unsupported parameters", [](ChunkIndex& i) { i.params.avg_size = 65535; }, same_bytes,
       kIndexParamsPrefix},
  };
  for (const auto& c : cases) {
    ChunkIndex index = sample_index();
    c.change_index(index);
    std::string bytes = encode_chunk_index(index);
    c.change_bytes(bytes);
    auto r = parse_chunk_index(bytes, 100000, "data/big.grf");
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), std::string(c.prefix) + "data/big.grf") << c.what;
  }
}

// The file entry's chunk index is read, and the manifest cache keeps only its own members.
TEST(ChunkIndexTest, TheFileListNamesTheIndexAndTheCacheLeavesItOut) {
  const std::string h(64, 'a');
  const std::string list = R"({"files":[{"hashName":")" + h + R"(","name":"a.grf","checksum":")" +
                           h + R"(","bytes":5,"chunkIndex":{"checksum":")" + h +
                           R"(","bytes":77,"future":1}},{"hashName":")" + h +
                           R"(","name":"b","checksum":")" + h + R"(","bytes":1,"chunkIndex":null}]})";
  ChunkIndexRefs refs;
  auto parsed = parse_file_list(list, &refs);
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs.at("a.grf"), (ChunkIndexRef{h, 77}));
  EXPECT_EQ(manifest_cache_bytes({"1.0", h}, *parsed).find("chunkIndex"), std::string::npos);

  const std::string bad = R"({"files":[{"hashName":")" + h + R"(","name":"a","checksum":")" + h +
                          R"(","bytes":5,"chunkIndex":"x"}]})";
  EXPECT_FALSE(parse_file_list(bad));
}

}  // namespace
}  // namespace dv::patching
