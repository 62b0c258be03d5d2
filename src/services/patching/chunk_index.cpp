/*
 * Turns a chunk index into its binary form and back. Encoding writes the fields in a fixed order
 * with no checks of its own; parsing reads them in that same order, so the two must change
 * together, along with the size constants. The parser settles the total length before it reads any
 * entry, which is what lets its reader go without bounds checks. It returns an index only when
 * each chunk lies inside a listed pack and the chunk sizes add up to the expected file size.
 */
#include "services/patching/chunk_index.h"

#include <cstring>

namespace dv::patching {
namespace {

constexpr std::string_view kMagic = "DKVCHIX1";
// Magic, three u32 parameters, u64 file size and two u32 counts: 36 bytes. One pack and two chunks
// make 36 + 40 + 2 * 53 = 182.
constexpr std::size_t kHeaderSize = 8 + 3 * 4 + 8 + 2 * 4;
constexpr std::size_t kPackSize = 32 + 8;
constexpr std::size_t kChunkSize = 32 + 4 + 4 + 8 + 4 + 1;

// The width written is that of the argument's type, so changing a field's type changes the format.
// A u32 of 0x0102 gives the bytes 02 01 00 00 on any host.
template <class T>
void put(std::string& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out.push_back(static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xff));
  }
}

void put_digest(std::string& out, const crypto::Sha256Digest& d) {
  out.append(reinterpret_cast<const char*>(d.data()), d.size());
}

// Reads from a buffer whose size the caller has checked.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : p_(reinterpret_cast<const unsigned char*>(bytes.data())) {}
  template <class T>
  T get() {
    std::uint64_t v = 0;
    // Widened before the shift, since a u64 needs shifts of up to 56 bits.
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= std::uint64_t{p_[i]} << (8 * i);
    p_ += sizeof(T);
    return static_cast<T>(v);
  }
  crypto::Sha256Digest digest() {
    crypto::Sha256Digest d{};
    std::memcpy(d.data(), p_, d.size());
    p_ += d.size();
    return d;
  }

 private:
  const unsigned char* p_;
};

Result<ChunkIndex> refuse(std::string_view prefix, std::string_view name) {
  return fail(std::string(prefix) + std::string(name));
}

}  // namespace

std::string encode_chunk_index(const ChunkIndex& index) {
  std::string out;
  out.reserve(kHeaderSize + index.packs.size() * kPackSize + index.chunks.size() * kChunkSize);
  out.append(kMagic);
  put(out, index.params.min_size);
  put(out, index.params.avg_size);
  put(out, index.params.max_size);
  put(out, index.file_bytes);
  // The cast fixes the count at four bytes; a bare size() would be written at the width of size_t.
  put(out, static_cast<std::uint32_t>(index.packs.size()));
  put(out, static_cast<std::uint32_t>(index.chunks.size()));
  for (const auto& p : index.packs) {
    put_digest(out, p.digest);
    put(out, p.size);
  }
  for (const auto& c : index.chunks) {
    put_digest(out, c.digest);
    put(out, c.size);
    put(out, c.pack);
    put(out, c.offset);
    put(out, c.stored_size);
    put(out, c.method);
  }
  return out;
}

Result<ChunkIndex> parse_chunk_index(std::string_view bytes, std::uint64_t file_bytes,
                                     std::string_view name) {
  if (bytes.size() > kChunkIndexLimit) return refuse(kIndexTooLargePrefix, name);
  // The length test also covers the header reads below, which run before the counts are known.
  if (bytes.size() < kHeaderSize || bytes.substr(0, kMagic.size()) != kMagic) {
    return refuse(kIndexDamagedPrefix, name);
  }
  Reader in(bytes.substr(kMagic.size()));
  ChunkIndex index;
  index.params.min_size = in.get<std::uint32_t>();
  index.params.avg_size = in.get<std::uint32_t>();
  index.params.max_size = in.get<std::uint32_t>();
  index.file_bytes = in.get<std::uint64_t>();
  const auto packs = in.get<std::uint32_t>();
  const auto chunks = in.get<std::uint32_t>();
  // The counts must describe exactly the bytes received, so nothing is allocated for counts a
  // short index cannot hold.
  if (bytes.size() != kHeaderSize + std::uint64_t{packs} * kPackSize +
                          std::uint64_t{chunks} * kChunkSize) {
    return refuse(kIndexDamagedPrefix, name);
  }
  if (!chunking_params_supported(index.params)) return refuse(kIndexParamsPrefix, name);
  if (index.file_bytes != file_bytes) return refuse(kIndexSizesPrefix, name);
  index.packs.reserve(packs);
  for (std::uint32_t i = 0; i < packs; ++i) {
    ChunkPack p;
    p.digest = in.digest();
    p.size = in.get<std::uint64_t>();
    index.packs.push_back(p);
  }
  index.chunks.reserve(chunks);
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < chunks; ++i) {
    IndexedChunk c;
    c.digest = in.digest();
    c.size = in.get<std::uint32_t>();
    c.pack = in.get<std::uint32_t>();
    c.offset = in.get<std::uint64_t>();
    c.stored_size = in.get<std::uint32_t>();
    c.method = in.get<std::uint8_t>();
    // Relies on max_size having passed the parameter check above.
    if (c.size == 0 || c.size > index.params.max_size) return refuse(kChunkTooLargePrefix, name);
    if (c.method != kChunkStoredPlain) return refuse(kChunkMethodPrefix, name);
    if (c.stored_size != c.size) return refuse(kIndexDamagedPrefix, name);
    // Subtracting avoids a sum that could wrap for a huge offset; the test before it keeps the
    // difference from going below zero. In a pack of 100 bytes, offset 90 leaves 10, so a chunk of
    // 20 is refused.
    if (c.pack >= index.packs.size() || c.offset > index.packs[c.pack].size ||
        c.stored_size > index.packs[c.pack].size - c.offset) {
      return refuse(kChunkOutsideStorePrefix, name);
    }
    total += c.size;  // at most 2^32 chunks of at most 4 MiB: no overflow
    index.chunks.push_back(c);
  }
  // An index without chunks passes only for an empty file.
  if (total != file_bytes) return refuse(kIndexSizesPrefix, name);
  return index;
}

}  // namespace dv::patching
