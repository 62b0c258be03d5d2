/*
 * Turns JSON text into a tree of nodes and reads typed members out of it. Document::parse drives
 * nlohmann's event parser with an iterator that counts the bytes taken, and TreeBuilder stamps
 * that count on the nodes as their end offsets. ObjectReader then searches one object's members,
 * and Document::at turns the offsets into line and column for its errors. The text is viewed and
 * the tree is pointed into, so both must outlive the readers that use them.
 */
#include "lib/json_reader.h"

#include <nlohmann/json.hpp>

#include <iterator>

namespace dv::json {

namespace {

// Walks the text for nlohmann's reader and records how far it got, which is the end of the
// token behind each reader event.
struct CountingIterator {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  const char* base = nullptr;
  // Points to one counter shared by all copies of the iterator: the parser advances its own copy,
  // and TreeBuilder must still see the progress.
  std::size_t* consumed = nullptr;

  reference operator*() const { return *p; }
  CountingIterator& operator++() {
    ++p;
    *consumed = static_cast<std::size_t>(p - base);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& other) const { return p == other.p; }
  bool operator!=(const CountingIterator& other) const { return p != other.p; }
};

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// Tested before a container is pushed, so 128 nested containers are accepted and the 129th is
// refused.
constexpr std::size_t kMaxDepth = 128;

// Receives the parser's events in document order and attaches each value to the innermost open
// container. A handler that returns false ends the parse. The byte count is held by reference, so
// it must outlive the builder.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  TreeBuilder(std::string_view text, const std::size_t& consumed)
      : text_(text), consumed_(consumed) {}

  bool null() override { return value(Node{}); }
  bool boolean(bool v) override {
    Node n;
    n.kind = Node::Kind::kBool;
    n.boolean = v;
    return value(std::move(n));
  }
  // Numbers written with a minus sign arrive here, -0 included. The value is dropped because the
  // kind alone is enough for the typed readers to refuse it.
  bool number_integer(number_integer_t) override {
    Node n;
    n.kind = Node::Kind::kNegative;
    return number(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Node n;
    n.kind = Node::Kind::kUnsigned;
    n.unsigned_value = v;
    return number(std::move(n));
  }
  bool number_float(number_float_t, const string_t&) override {
    Node n;
    n.kind = Node::Kind::kFloat;
    return number(std::move(n));
  }
  bool string(string_t& v) override {
    Node n;
    n.kind = Node::Kind::kString;
    n.string = std::move(v);
    return value(std::move(n));
  }
  bool binary(binary_t&) override { return value(Node{}); }
  bool start_object(std::size_t) override { return open(Node::Kind::kObject); }
  // The name waits here until its value arrives, when place or open moves it into the member.
  // Repeated names are not noticed at this stage; find looks for them.
  bool key(string_t& k) override {
    pending_key_ = std::move(k);
    pending_key_end_ = consumed_;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Node::Kind::kArray); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t offset, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while
    // parsing value - invalid literal; last read: 'x'" becomes "invalid literal".
    std::string what = ex.what();
    if (const auto dash = what.find(" - "); dash != std::string::npos) {
      what = what.substr(dash + 3);
    } else if (const auto colon = what.find(": "); colon != std::string::npos) {
      // A message without a dash loses the text up to its first colon; one with neither mark is
      // kept whole.
      what = what.substr(colon + 2);
    }
    if (const auto last = what.find("; last read"); last != std::string::npos) what.resize(last);
    error_ = what;
    error_offset_ = offset;
    return false;
  }

  std::unique_ptr<Node> take_root() { return std::move(root_); }
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] std::size_t error_offset() const { return error_offset_; }

 private:
  bool number(Node n) {
    // The reader looks one character past a number before it knows the number ended.
    std::size_t end = consumed_;
    // In {"a":12} the parser has taken 8 bytes when it reports 12, the last being the brace, so
    // the end becomes 7. When the text ends with the number, nothing extra was taken and the last
    // byte is a digit, so the count stands.
    if (end > 0 && end <= text_.size() && !is_number_char(text_[end - 1])) --end;
    n.end = end;
    return place(std::move(n));
  }
  bool value(Node n) {
    n.end = consumed_;
    return place(std::move(n));
  }
  // Stores a finished value: as the root when no container is open, as a member under the pending
  // name in an object, or as the next item in an array.
  bool place(Node n) {
    if (stack_.empty()) {
      root_ = std::make_unique<Node>(std::move(n));
      return true;
    }
    Node& parent = *stack_.back();
    if (parent.kind == Node::Kind::kObject) {
      n.key_end = pending_key_end_;
      parent.members.push_back(Member{std::move(pending_key_), std::move(n)});
    } else {
      parent.items.push_back(std::move(n));
    }
    return true;
  }
  bool open(Node::Kind kind) {
    // The tree is freed recursively, so its depth is bounded; no document of ours nests deeply.
    if (stack_.size() >= kMaxDepth) {
      error_ = "recursion limit exceeded";
      error_offset_ = consumed_;
      return false;
    }
    Node n;
    n.kind = kind;
    if (stack_.empty()) {
      root_ = std::make_unique<Node>(std::move(n));
      stack_.push_back(root_.get());
      return true;
    }
    Node& parent = *stack_.back();
    Node* placed = nullptr;
    if (parent.kind == Node::Kind::kObject) {
      // Copied now, because names inside the new container will overwrite the pending offset
      // before it closes.
      n.key_end = pending_key_end_;
      parent.members.push_back(Member{std::move(pending_key_), std::move(n)});
      placed = &parent.members.back().value;
    } else {
      parent.items.push_back(std::move(n));
      placed = &parent.items.back();
    }
    // This is the address of the node stored in the tree, not of the local one moved from above,
    // so children and the end offset land in the tree.
    stack_.push_back(placed);
    return true;
  }
  bool close() {
    // Only now is the container's end known: the count stands just past its closing bracket.
    stack_.back()->end = consumed_;
    stack_.pop_back();
    return true;
  }

  std::string_view text_;
  const std::size_t& consumed_;
  std::unique_ptr<Node> root_;
  // Pointers stay valid: a container only grows while it is the innermost open one.
  std::vector<Node*> stack_;
  std::string pending_key_;
  std::size_t pending_key_end_ = 0;
  std::string error_;
  std::size_t error_offset_ = 0;
};

std::string_view kind_name(Node::Kind kind) {
  switch (kind) {
    case Node::Kind::kNull: return "null";
    case Node::Kind::kBool: return "a boolean";
    case Node::Kind::kNegative: return "a negative integer";
    case Node::Kind::kUnsigned: return "an integer";
    case Node::Kind::kFloat: return "a floating point number";
    case Node::Kind::kString: return "a string";
    case Node::Kind::kArray: return "an array";
    case Node::Kind::kObject: return "an object";
  }
  // Reached only for a value outside the enumeration.
  return "a value";
}

}  // namespace

// The returned Document keeps a view of the text, so the caller's buffer must stay alive and
// unchanged while positions may still be asked for.
Result<Document> Document::parse(std::string_view text) {
  std::size_t consumed = 0;
  TreeBuilder builder(text, consumed);
  const CountingIterator first{text.data(), text.data(), &consumed};
  const CountingIterator last{text.data() + text.size(), text.data(), &consumed};
  bool ok = false;
  // Syntax errors come through parse_error and make the result false; the catch is for exceptions,
  // such as a failed allocation while the tree is built. The final true makes content after the
  // value an error.
  try {
    ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return fail(std::string("unreadable JSON: ") + e.what());
  }
  auto root = builder.take_root();
  if (!ok || !root) {
    // After an error the root may exist half-built, so it is not handed out. This Document has no
    // root and serves only to turn the offset into a position; root() must not be called on it.
    Document where(text, nullptr);
    const std::string what = builder.error().empty() ? "invalid JSON" : builder.error();
    return fail(what + where.at(builder.error_offset()));
  }
  return Document(text, std::move(root));
}

// Scans from the start of the text on each call, a cost paid only when a message is built. An
// offset beyond the text counts as its end.
std::string Document::at(std::size_t offset) const {
  offset = std::min(offset, text_.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // For an offset just past a value this is the column of the value's last byte, counted from 1:
  // in {"version":1} the number ends at offset 12 and is reported at column 12.
  const std::size_t column = offset - line_start;
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// The context is inserted directly after "an object", so it has to bring its own leading blank.
Result<ObjectReader> ObjectReader::open(const Document& doc, const Node& node,
                                        std::string_view context) {
  if (node.kind != Node::Kind::kObject) {
    return fail("expected an object" + std::string(context) + ", found " +
                std::string(kind_name(node.kind)) + doc.at(node.end));
  }
  return ObjectReader(doc, node);
}

std::string ObjectReader::type_error(std::string_view expected, std::string_view name,
                                     const Node& value) const {
  return "expected " + std::string(expected) + " for member `" + std::string(name) + "`, found " +
         std::string(kind_name(value.kind)) + doc_->at(value.end);
}

// Success with a null pointer means the member is absent; a JSON null is a real node of kind
// kNull. The search goes on after a match so that a second one is caught, and the error points at
// the repeated name.
Result<const Node*> ObjectReader::find(std::string_view name) const {
  const Node* found = nullptr;
  for (const auto& [key, value] : node_->members) {
    if (key != name) continue;
    if (found != nullptr) {
      return fail("duplicate member `" + std::string(name) + "`" + doc_->at(value.key_end));
    }
    found = &value;
  }
  return found;
}

// A member holding null counts as present here and is refused later by the caller's kind check. A
// missing one is reported at the end of the object.
Result<const Node*> ObjectReader::require(std::string_view name) const {
  auto found = find(name);
  if (!found) return found;
  if (*found == nullptr) {
    return fail("missing member `" + std::string(name) + "`" + doc_->at(node_->end));
  }
  return found;
}

Result<std::string> ObjectReader::string(std::string_view name) const {
  auto node = require(name);
  if (!node) return fail(node.error());
  if ((*node)->kind != Node::Kind::kString) return fail(type_error("a string", name, **node));
  return (*node)->string;
}

// An absent member and an explicit null both give an empty optional; a repeated member or another
// kind is still an error.
Result<std::optional<std::string>> ObjectReader::optional_string(std::string_view name) const {
  auto node = find(name);
  if (!node) return fail(node.error());
  if (*node == nullptr || (*node)->kind == Node::Kind::kNull) return std::optional<std::string>();
  if ((*node)->kind != Node::Kind::kString) {
    return fail(type_error("a string or null", name, **node));
  }
  return std::optional<std::string>((*node)->string);
}

Result<std::uint64_t> ObjectReader::u64(std::string_view name) const {
  auto node = require(name);
  if (!node) return fail(node.error());
  // Numbers beyond 64 bits arrive as floating point and are refused with them.
  if ((*node)->kind != Node::Kind::kUnsigned) {
    return fail(type_error("an unsigned 64-bit integer", name, **node));
  }
  return (*node)->unsigned_value;
}

Result<std::uint32_t> ObjectReader::u32(std::string_view name) const {
  auto node = require(name);
  if (!node) return fail(node.error());
  // The kind is tested first, since unsigned_value stays 0 for other kinds. 4294967295 passes,
  // 4294967296 is refused.
  if ((*node)->kind != Node::Kind::kUnsigned || (*node)->unsigned_value > UINT32_MAX) {
    return fail(type_error("an unsigned 32-bit integer", name, **node));
  }
  return static_cast<std::uint32_t>((*node)->unsigned_value);
}

// The pointer leads into the document's tree and is valid only as long as that tree lives.
Result<const std::vector<Node>*> ObjectReader::array(std::string_view name) const {
  auto node = require(name);
  if (!node) return fail(node.error());
  if ((*node)->kind != Node::Kind::kArray) return fail(type_error("an array", name, **node));
  return &(*node)->items;
}

// The required flag decides only what absence means: an error, or an empty list. An explicit null
// is refused either way, unlike in optional_string, and one item that is no string fails the whole
// call.
Result<std::vector<std::string>> ObjectReader::string_array(std::string_view name,
                                                            bool required) const {
  auto node = find(name);
  if (!node) return fail(node.error());
  if (*node == nullptr) {
    if (required) return fail("missing member `" + std::string(name) + "`" + doc_->at(node_->end));
    return std::vector<std::string>();
  }
  if ((*node)->kind != Node::Kind::kArray) return fail(type_error("an array", name, **node));
  std::vector<std::string> out;
  out.reserve((*node)->items.size());
  for (const Node& item : (*node)->items) {
    if (item.kind != Node::Kind::kString) {
      return fail("expected a string in member `" + std::string(name) + "`, found " +
                  std::string(kind_name(item.kind)) + doc_->at(item.end));
    }
    out.push_back(item.string);
  }
  return out;
}

}  // namespace dv::json
