#pragma once
// Strict reading of JSON documents that come from outside (the patch server, files in the game
// folder): the text is read into a tree that remembers where each value ends, and typed readers
// take what they declare from it. A declared member given twice, a value of the wrong type and a
// missing required member are errors; undeclared members are skipped. Every error is a short
// description naming the position: "expected a string for member `version` at line 1 column 12".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/result.h"

namespace dv::json {

struct Member;

struct Node {
  enum class Kind { kNull, kBool, kNegative, kUnsigned, kFloat, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::string string;                                  // kString
  std::vector<Member> members;                         // kObject, in document order
  std::vector<Node> items;                             // kArray
  std::size_t end = 0;        // byte offset just past the value
  std::size_t key_end = 0;    // for a member value: byte offset just past its name
};

// A named struct rather than std::pair: instantiating std::pair<std::string, Node> inside Node's
// own definition does not compile with clang and libstdc++ (the fuzz build).
struct Member {
  std::string key;
  Node value;
};

// A parsed document together with its text, for positions in messages.
class Document {
 public:
  // Syntax errors (including invalid UTF-8 in strings and content after the value) fail with
  // the reader's description and position.
  [[nodiscard]] static Result<Document> parse(std::string_view text);

  [[nodiscard]] const Node& root() const { return *root_; }
  // " at line L column C" for a byte offset (lines and columns count from 1, columns in bytes).
  [[nodiscard]] std::string at(std::size_t offset) const;

 private:
  Document(std::string_view text, std::unique_ptr<Node> root) : text_(text), root_(std::move(root)) {}
  std::string_view text_;
  std::unique_ptr<Node> root_;
};

// Typed access to one object's declared members.
class ObjectReader {
 public:
  // Fails with "expected an object<context> at ..." when node is no object.
  [[nodiscard]] static Result<ObjectReader> open(const Document& doc, const Node& node,
                                                 std::string_view context = "");

  // The member's value; nothing when absent. A second member of this name is an error.
  [[nodiscard]] Result<const Node*> find(std::string_view name) const;
  [[nodiscard]] Result<const Node*> require(std::string_view name) const;

  [[nodiscard]] Result<std::string> string(std::string_view name) const;
  [[nodiscard]] Result<std::optional<std::string>> optional_string(std::string_view name) const;
  [[nodiscard]] Result<std::uint64_t> u64(std::string_view name) const;
  [[nodiscard]] Result<std::uint32_t> u32(std::string_view name) const;
  [[nodiscard]] Result<std::vector<std::string>> string_array(std::string_view name,
                                                              bool required) const;
  // The elements of a required array member.
  [[nodiscard]] Result<const std::vector<Node>*> array(std::string_view name) const;

  [[nodiscard]] const Document& document() const { return *doc_; }

 private:
  ObjectReader(const Document& doc, const Node& node) : doc_(&doc), node_(&node) {}
  [[nodiscard]] std::string type_error(std::string_view expected, std::string_view name,
                                       const Node& value) const;
  const Document* doc_;
  const Node* node_;
};

}  // namespace dv::json
