/*
 * Reads the version information and the file list from JSON into plain records, and writes the
 * record of an installed release back out as JSON. The two main readers stop at the first error
 * and return its description, while the mirror reader drops what it cannot use and returns the
 * rest. Chunk index references leave parse_file_list through a separate map, so
 * manifest_cache_bytes, which sees just the release and the list, has no access to them.
 */
#include "services/patching/release_manifest.h"

#include <nlohmann/json.hpp>

#include "lib/json_reader.h"
#include "services/diagnostics/logging.h"

namespace dv::patching {

Result<Release> parse_release(std::string_view text) {
  auto doc = json::Document::parse(text);
  if (!doc) return fail(doc.error());
  auto object = json::ObjectReader::open(*doc, doc->root());
  if (!object) return fail(object.error());
  Release release;
  auto version = object->string("version");
  if (!version) return fail(version.error());
  auto digest = object->string("manifestDigest");
  if (!digest) return fail(digest.error());
  release.version = std::move(*version);
  release.manifest_digest = std::move(*digest);
  return release;
}

// Parses the same text as parse_release, on its own. A document that cannot be parsed or opened
// gives an empty list without a log record, since parse_release already returns that error for the
// same text.
std::vector<std::string> parse_release_mirrors(std::string_view text) {
  std::vector<std::string> out;
  auto doc = json::Document::parse(text);
  if (!doc) return out;
  auto object = json::ObjectReader::open(*doc, doc->root());
  if (!object) return out;
  auto member = object->find("mirrors");
  if (!member) {
    logging::log_error("parse_release_mirrors: the mirrors of the release information are skipped",
                       member.error());
    return out;
  }
  // An absent member arrives as a null pointer and a JSON null as a node, and both mean no
  // mirrors. The pointer test has to come first, because the next checks dereference it.
  if (*member == nullptr || (*member)->kind == json::Node::Kind::kNull) return out;
  if ((*member)->kind != json::Node::Kind::kArray) {
    logging::log_error("parse_release_mirrors: the mirrors of the release information are skipped",
                       "expected an array for member `mirrors`" + doc->at((*member)->end));
    return out;
  }
  // One bad element does not spoil its neighbours: ["a", 5, "b"] gives "a" and "b" and one log
  // record.
  for (const json::Node& item : (*member)->items) {
    if (item.kind != json::Node::Kind::kString) {
      logging::log_error("parse_release_mirrors: a mirror of the release information is skipped",
                         "expected a string" + doc->at(item.end));
      continue;
    }
    out.push_back(item.string);
  }
  return out;
}

namespace {

// Reads each member into a local first and fills the record at the end, so an error returns before
// anything is moved. The one side effect is the entry added to chunk_indexes, when a map is given.
Result<GameFile> read_game_file(const json::Document& doc, const json::Node& node,
                                ChunkIndexRefs* chunk_indexes) {
  auto object = json::ObjectReader::open(doc, node, " for an element of `files`");
  if (!object) return fail(object.error());
  GameFile file;
  auto hash_name = object->string("hashName");
  if (!hash_name) return fail(hash_name.error());
  auto name = object->string("name");
  if (!name) return fail(name.error());
  auto checksum = object->string("checksum");
  if (!checksum) return fail(checksum.error());
  auto partial = object->optional_string("partialChecksum");
  if (!partial) return fail(partial.error());
  auto bytes = object->u64("bytes");
  if (!bytes) return fail(bytes.error());
  auto chunk_index = object->find("chunkIndex");
  if (!chunk_index) return fail(chunk_index.error());
  if (*chunk_index != nullptr && (*chunk_index)->kind != json::Node::Kind::kNull) {
    auto ref = json::ObjectReader::open(doc, **chunk_index, " for member `chunkIndex`");
    if (!ref) return fail(ref.error());
    auto index_checksum = ref->string("checksum");
    if (!index_checksum) return fail(index_checksum.error());
    auto index_bytes = ref->u64("bytes");
    if (!index_bytes) return fail(index_bytes.error());
    // The reference is read and checked even without a map, so whether a list is accepted does not
    // depend on the caller wanting chunk indexes.
    if (chunk_indexes != nullptr) {
      // The name is copied as the key here and must not be moved into the record before this
      // point. If two entries carry the same name, the later reference replaces the earlier one.
      chunk_indexes->insert_or_assign(*name,
                                      ChunkIndexRef{std::move(*index_checksum), *index_bytes});
    }
  }
  file.hash_name = std::move(*hash_name);
  file.name = std::move(*name);
  file.checksum = std::move(*checksum);
  file.partial_checksum = std::move(*partial);
  file.bytes = *bytes;
  return file;
}

}  // namespace

Result<RemoteFileListPayload> parse_file_list(std::string_view text,
                                              ChunkIndexRefs* chunk_indexes) {
  auto doc = json::Document::parse(text);
  if (!doc) return fail(doc.error());
  auto object = json::ObjectReader::open(*doc, doc->root());
  if (!object) return fail(object.error());
  RemoteFileListPayload list;
  auto files = object->array("files");
  if (!files) return fail(files.error());
  list.files.reserve((*files)->size());
  for (const json::Node& item : **files) {
    // The caller's map is filled as the loop goes and is not cleared first. After a failure at a
    // later entry it still holds the references of the earlier ones, so it is usable only when the
    // call succeeds.
    auto file = read_game_file(*doc, item, chunk_indexes);
    if (!file) return fail(file.error());
    list.files.push_back(std::move(*file));
  }
  auto directories = object->string_array("directories", false);
  if (!directories) return fail(directories.error());
  list.directories = std::move(*directories);
  return list;
}

// The digest keeps its letter case, so "1.5/AB..." and "1.5/ab..." are different identifiers even
// though the checksum comparison ignores case.
std::string release_identifier(const Release& release) {
  return release.version + "/" + release.manifest_digest;
}

std::string manifest_cache_bytes(const Release& release, const RemoteFileListPayload& list) {
  // nlohmann::json keeps object members in a std::map: ascending byte order of the names.
  nlohmann::json files = nlohmann::json::array();
  // Only member names are sorted; the files keep their list order, so the same list in another
  // order gives different bytes.
  for (const GameFile& f : list.files) {
    nlohmann::json entry = nlohmann::json::object();
    entry["bytes"] = f.bytes;
    entry["checksum"] = f.checksum;
    entry["hashName"] = f.hash_name;
    entry["name"] = f.name;
    // The member is written in every entry, as null when there is no partial checksum, so all
    // entries have the same five members.
    entry["partialChecksum"] =
        f.partial_checksum ? nlohmann::json(*f.partial_checksum) : nlohmann::json(nullptr);
    files.push_back(std::move(entry));
  }
  nlohmann::json doc = nlohmann::json::object();
  // Each inner pair starts with a string, which makes the library build an object here and not an
  // array of arrays. The text comes out as
  // {"manifest":{"directories":[...],"files":[...]},"release":{...},"schema":1}.
  doc["manifest"] = nlohmann::json{{"directories", list.directories}, {"files", std::move(files)}};
  doc["release"] = nlohmann::json{{"manifestDigest", release.manifest_digest},
                                  {"version", release.version}};
  doc["schema"] = 1;
  // Compact, UTF-8 as is: only the quotation mark, the reverse solidus and control characters
  // are escaped. The strings came through the strict reader, so they are valid UTF-8.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace dv::patching
