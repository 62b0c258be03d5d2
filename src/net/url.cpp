/*
 * Parses absolute URLs by the rules of the URL Standard and writes them back as text. parse_url()
 * decodes and trims the input, then Parser::run() feeds it code point by code point through a
 * state machine that fills one Url. Host text goes through parse_host(), which picks between IPv6,
 * IPv4, domain and opaque forms and normalizes each. Components are stored already
 * percent-encoded, so the Url accessors at the end only join them. Failures travel up as a
 * description in std::expected, and no base URL is supported.
 */
#include "net/url.h"

#include <idn2.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <utility>

namespace dv::net {
namespace {

// Failure descriptions, one per kind of fatal validation error.
constexpr std::string_view kRelativeWithoutBase = "relative URL without a base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kInvalidPort = "invalid port number";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kInvalidDomainCharacter = "invalid domain character";
constexpr std::string_view kInvalidHostCharacter = "invalid host character";
constexpr std::string_view kInvalidIdn = "invalid international domain name";

template <class T>
using Parsed = std::expected<T, std::string>;

std::unexpected<std::string> failure(std::string_view description) {
  return std::unexpected<std::string>(std::string(description));
}

// Stands for the end of input. It lies beyond the last Unicode code point, so no decoded character
// equals it and the ASCII tests below all reject it.
constexpr char32_t kEof = 0xFFFFFFFF;

// ---------------------------------------------------------------------------------------------
// Code points and UTF-8

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ascii_alnum(char32_t c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
char32_t ascii_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// The caller must have checked is_ascii_hex() first; any other character falls through to the last
// line and gives a meaningless number.
unsigned hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

// Decodes like the Encoding Standard's UTF-8 decoder: every maximal invalid subpart becomes one
// U+FFFD, so the same bytes give the same code points as in a browser.
std::u32string decode_utf8_lossy(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    // lo and hi bound the second byte only; later bytes take the full 0x80 to 0xBF. The narrower
    // bounds set below shut out overlong forms (after E0 and F0), surrogates (after ED) and values
    // above U+10FFFF (after F4).
    std::size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    char32_t cp = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
      cp = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      cp = b0 & 0x0Fu;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      cp = b0 & 0x07u;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      // A stray continuation byte or a byte that can start no sequence is replaced alone, so
      // decoding resumes at the very next byte.
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < len && i + k < n; ++k) {
      const auto b = static_cast<unsigned char>(bytes[i + k]);
      const unsigned char min = k == 1 ? lo : 0x80;
      const unsigned char max = k == 1 ? hi : 0xBF;
      if (b < min || b > max) break;
      cp = (cp << 6) | (b & 0x3Fu);
    }
    if (k == len) {
      out.push_back(cp);
    } else {
      out.push_back(0xFFFD);
    }
    // k counts the bytes accepted so far, so a byte that broke the sequence is read again as a new
    // start. E2 82 41 stops with k = 2 and yields U+FFFD followed by "A".
    i += k;
  }
  return out;
}

// Does no checking: c must be a real code point, never kEof, which would be written as four bytes
// of garbage. The states of the parser test for kEof before they append.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char32_t c : s) append_utf8(out, c);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Percent-encode sets

bool in_c0_control_set(char32_t c) { return c < 0x20 || c > 0x7E; }
// Each encode set includes in_c0_control_set(), which append_percent_encoded() needs to cast the
// remaining characters to one byte. None contains '%', so escapes already in the input pass
// through and are not encoded twice.
bool in_fragment_set(char32_t c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(char32_t c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(char32_t c) { return in_query_set(c) || c == '\''; }
bool in_path_set(char32_t c) {
  return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(char32_t c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

using EncodeSet = bool (*)(char32_t);

// Encodes the UTF-8 bytes, not the code point: U+00E9 becomes the bytes C3 A9 and is written as
// "%C3%A9".
void append_percent_encoded(std::string& out, char32_t c, EncodeSet in_set) {
  if (!in_set(c)) {
    out.push_back(static_cast<char>(c));  // not in any set means printable ASCII
    return;
  }
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string bytes;
  append_utf8(bytes, c);
  for (const char b : bytes) {
    const auto u = static_cast<unsigned char>(b);
    out.push_back('%');
    out.push_back(kHex[u >> 4]);
    out.push_back(kHex[u & 0x0F]);
  }
}

// A '%' without two hex digits after it is kept as it stands, so "100%" comes back unchanged. The
// result is raw bytes that need not be valid UTF-8, which is why parse_host() decodes it again
// leniently.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_ascii_hex(static_cast<unsigned char>(in[i + 1])) &&
        is_ascii_hex(static_cast<unsigned char>(in[i + 2]))) {
      const unsigned v = hex_value(static_cast<unsigned char>(in[i + 1])) * 16 +
                         hex_value(static_cast<unsigned char>(in[i + 2]));
      out.push_back(static_cast<char>(v));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Hosts

bool is_forbidden_host_code_point(char32_t c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Checked after percent-decoding, so a '%' still present here came from "%25" or from a broken
// escape, and the domain is refused.
bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// The text is in its final serialized form: an IPv6 host carries its brackets, and an empty host
// has no text.
struct Host {
  HostKind kind = HostKind::kNone;
  std::string text;
};

// An IPv4 number: decimal, octal with a leading "0", or hexadecimal with "0x". Values are
// clamped so that an overlong number still compares as too large.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  // A bare "0x" counts as zero. A single "0" does not get here, because both prefixes need at
  // least two characters; it is read as decimal.
  if (in.empty()) return 0;
  constexpr std::uint64_t kClamp = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (const char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    unsigned digit = 0;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = hex_value(c);
    } else if (radix == 10 && is_ascii_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    // The clamp lies above the largest limit parse_ipv4() compares with, 2^32, so a clamped value
    // still fails there. It is also small enough that the next multiplication by 16 cannot
    // overflow 64 bits.
    if (value > kClamp) value = kClamp;
  }
  return value;
}

std::vector<std::string_view> split_on_dots(std::string_view in) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = in.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(in.substr(start));
      return parts;
    }
    parts.push_back(in.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a domain must be an IPv4 address, looking only at the last label and ignoring
// one trailing dot. All-digit labels count even when they are no valid number: "a.09" gives true,
// and parse_ipv4() then fails it instead of leaving it as a domain.
bool ends_in_a_number(std::string_view in) {
  auto parts = split_on_dots(in);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (const char c : last) all_digits = all_digits && is_ascii_digit(static_cast<unsigned char>(c));
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

Parsed<std::uint32_t> parse_ipv4(std::string_view in) {
  auto parts = split_on_dots(in);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return failure(kInvalidIpv4);
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return failure(kInvalidIpv4);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return failure(kInvalidIpv4);
  }
  // The last number fills all the bytes the earlier ones leave. For "1.2.3" there are three
  // numbers, so the limit is 2^16 and 3 takes the low two bytes; the loop below adds 1 << 24 and 2
  // << 16, giving 1.2.0.3. Four numbers leave a limit of 256.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return failure(kInvalidIpv4);
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out.push_back('.');
  }
  return out;
}

using Ipv6Address = std::array<std::uint16_t, 8>;

// Takes the text between the brackets. Pieces are stored from the left as they are read, compress
// remembers the index just after "::", and the pieces behind it are moved to the right end once
// the count is known. Without "::" exactly eight pieces are required.
Parsed<Ipv6Address> parse_ipv6(std::u32string_view in) {
  Ipv6Address address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) { return i < in.size() ? in[i] : kEof; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return failure(kInvalidIpv6);
    p += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(p) != kEof) {
    if (piece_index == 8) return failure(kInvalidIpv6);
    if (at(p) == ':') {
      if (compress) return failure(kInvalidIpv6);
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return failure(kInvalidIpv6);
      // The digits just read belong to a dotted IPv4 tail, so they are given back and read again
      // as decimal. The tail fills two pieces, hence the index may be 6 at most.
      p -= length;
      if (piece_index > 6) return failure(kInvalidIpv6);
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return failure(kInvalidIpv6);
          }
        }
        if (!is_ascii_digit(at(p))) return failure(kInvalidIpv6);
        while (is_ascii_digit(at(p))) {
          const unsigned number = static_cast<unsigned>(at(p) - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return failure(kInvalidIpv6);
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return failure(kInvalidIpv6);
          ++p;
        }
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return failure(kInvalidIpv6);
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return failure(kInvalidIpv6);
    } else if (at(p) != kEof) {
      return failure(kInvalidIpv6);
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // Moves the pieces read after "::" to the end, last one first, and zeros take their places.
  // "1::2:3" arrives as 1, 0, 2, 3 with compress 2 and two swaps: index 3 goes to 7, then index 2
  // to 6.
  if (compress) {
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return failure(kInvalidIpv6);
  }
  return address;
}

std::string serialize_ipv6(const Ipv6Address& address) {
  // Compress the first longest run of two or more zero pieces.
  std::optional<std::size_t> compress;
  // Starting at 1 keeps a single zero piece from being compressed, and the strict comparison below
  // lets the first of two equally long runs win.
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best_length = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // In the middle, the piece before has already written its ':', so one more completes the
      // "::"; at the start both are needed. 1:0:0:0:0:0:2:3 is built as "1:", ":", "2:", "3".
      // ignore0 then skips the rest of the run.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    for (unsigned v = address[i]; v != 0; v >>= 4) piece.insert(piece.begin(), kHex[v & 0xF]);
    out += piece.empty() ? "0" : piece;
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// libidn2 allocates its result with malloc, so delete would be wrong for it.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using IdnOutput = std::unique_ptr<char, FreeDeleter>;

// One run of libidn2's UTS #46 non-transitional lookup. libidn2 needs a C string, so the caller
// makes sure there is no NUL inside.
Parsed<std::string> idn2_lookup(const std::string& domain, int& code) {
  char* raw = nullptr;
  code = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(domain.c_str()),
                        reinterpret_cast<std::uint8_t**>(&raw), IDN2_NONTRANSITIONAL);
  // Ownership is taken before the code is looked at, so the early return cannot leak a buffer.
  IdnOutput owned(raw);
  if (code != IDN2_OK || !owned) return failure(kInvalidIdn);
  return std::string(owned.get());
}

// Marks a label that claims to be Punycode, in either case. The | 0x20 folds an ASCII capital onto
// its small letter. Such labels must go through libidn2 even though they are plain ASCII.
bool starts_with_xn(std::string_view label) {
  return label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

bool is_ascii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

// The label separators of UTS #46 (full stop, ideographic, fullwidth and halfwidth ideographic
// full stops), used when a domain has to be taken label by label.
std::vector<std::string> split_labels(const std::string& domain) {
  static constexpr std::array<std::string_view, 3> kWideDots = {"\xE3\x80\x82", "\xEF\xBC\x8E",
                                                                "\xEF\xBD\xA1"};
  std::vector<std::string> labels(1);
  for (std::size_t i = 0; i < domain.size();) {
    if (domain[i] == '.') {
      labels.emplace_back();
      ++i;
      continue;
    }
    bool wide = false;
    for (const auto dot : kWideDots) {
      if (std::string_view(domain).substr(i, dot.size()) == dot) {
        labels.emplace_back();
        i += dot.size();
        wide = true;
        break;
      }
    }
    if (!wide) labels.back().push_back(domain[i++]);
  }
  return labels;
}

// UTS #46 ToASCII with the URL Standard's lenient settings (no hyphen rules, no STD3 rules, no
// DNS length limits). libidn2 applies the hyphen and length rules of IDNA2008 to every label of
// the domain, so when only those fail, the labels are taken one by one: plain ASCII labels need
// nothing but lower-casing, the others go through libidn2 alone.
Parsed<std::string> idna_to_ascii(const std::string& domain) {
  int code = IDN2_OK;
  auto whole = idn2_lookup(domain, code);
  if (whole) return whole;
  // Other errors mean that the domain itself is not valid, so they are final. Only these four are
  // worth a second try label by label.
  if (code != IDN2_2HYPHEN && code != IDN2_HYPHEN_STARTEND && code != IDN2_TOO_BIG_DOMAIN &&
      code != IDN2_TOO_BIG_LABEL) {
    return whole;
  }
  std::string out;
  bool first = true;
  for (const auto& label : split_labels(domain)) {
    if (!first) out.push_back('.');
    first = false;
    // An ASCII label skips the hyphen and length rules here, which is what the second pass is for.
    // Other labels must still satisfy libidn2 on their own, and one failure fails the whole
    // domain.
    if (is_ascii(label) && !starts_with_xn(label)) {
      out += lower_ascii(label);
      continue;
    }
    auto converted = idn2_lookup(label, code);
    if (!converted) return converted;
    out += *converted;
  }
  return out;
}

// Plain ASCII domains without an "xn--" label bypass libidn2 and are only lower-cased. Everything
// else is converted first. Both ways meet in the check for forbidden characters, which has to come
// last because decoding and mapping can produce them: "a%2Fb" arrives here as "a/b" and is
// refused.
Parsed<std::string> domain_to_ascii(const std::string& domain) {
  std::string result;
  bool plain_ascii = is_ascii(domain);
  if (plain_ascii) {
    for (const auto label : split_on_dots(domain)) {
      if (starts_with_xn(label)) plain_ascii = false;
    }
  }
  if (plain_ascii) {
    result = lower_ascii(domain);
  } else {
    // idn2_lookup() passes a C string, so a NUL would silently cut the domain short. The plain
    // ASCII branch needs no such test, as the check below rejects NUL.
    for (const char c : domain) {
      if (c == '\0') return failure(kInvalidDomainCharacter);
    }
    auto converted = idna_to_ascii(domain);
    if (!converted) return converted;
    result = std::move(*converted);
  }
  if (result.empty()) return failure(kInvalidIdn);
  for (const char c : result) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return failure(kInvalidDomainCharacter);
    }
  }
  return result;
}

// Hosts of non-special schemes are kept nearly as written: no lower-casing, no IDNA, no IPv4
// reading. Escapes are not decoded either, and only controls and non-ASCII characters get encoded.
Parsed<Host> parse_opaque_host(std::u32string_view in) {
  std::string out;
  for (const char32_t c : in) {
    if (is_forbidden_host_code_point(c)) return failure(kInvalidHostCharacter);
    append_percent_encoded(out, c, in_c0_control_set);
  }
  return Host{out.empty() ? HostKind::kEmpty : HostKind::kOpaque, std::move(out)};
}

Parsed<Host> parse_host(std::u32string_view in, bool is_opaque) {
  if (!in.empty() && in.front() == '[') {
    if (in.size() < 2 || in.back() != ']') return failure(kInvalidIpv6);
    auto address = parse_ipv6(in.substr(1, in.size() - 2));
    if (!address) return std::unexpected(std::move(address.error()));
    return Host{HostKind::kIpv6, serialize_ipv6(*address)};
  }
  if (is_opaque) return parse_opaque_host(in);
  if (in.empty()) return failure(kEmptyHost);
  const std::string domain = to_utf8(decode_utf8_lossy(percent_decode(to_utf8(in))));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::unexpected(std::move(ascii.error()));
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return std::unexpected(std::move(address.error()));
    return Host{HostKind::kIpv4, serialize_ipv4(*address)};
  }
  return Host{HostKind::kDomain, std::move(*ascii)};
}

// ---------------------------------------------------------------------------------------------
// Paths

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}
// Segments are compared after percent-encoding, which leaves '%' alone, so dots written as "%2e"
// or "%2E" are recognized too and cannot hide a step up the path.
bool is_single_dot_segment(std::string_view s) {
  return s == "." || lower_ascii(s) == "%2e";
}
bool is_double_dot_segment(std::string_view s) {
  const std::string l = lower_ascii(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// ---------------------------------------------------------------------------------------------
// The state machine

enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kPathOrAuthority,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

bool is_c0_control_or_space(char32_t c) { return c <= 0x20; }
bool is_tab_or_newline(char32_t c) { return c == 0x09 || c == 0x0A || c == 0x0D; }

// Trims controls and spaces at both ends but removes tabs and line breaks everywhere, even inside
// the scheme or host. Spaces in the middle stay for the states to judge.
std::u32string preprocess(std::string_view input) {
  std::u32string decoded = decode_utf8_lossy(input);
  std::size_t begin = 0;
  std::size_t end = decoded.size();
  while (begin < end && is_c0_control_or_space(decoded[begin])) ++begin;
  while (end > begin && is_c0_control_or_space(decoded[end - 1])) --end;
  std::u32string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    if (!is_tab_or_newline(decoded[i])) out.push_back(decoded[i]);
  }
  return out;
}

// Holds the input and the Url being built for a single run(). The position is signed because
// states step back to have a character read again, which can take it to -1 before the loop's
// increment; at() answers kEof for anything out of range.
class Parser {
 public:
  explicit Parser(std::u32string input) : in_(std::move(input)), n_(static_cast<std::ptrdiff_t>(in_.size())) {}

  Parsed<Url> run();

 private:
  [[nodiscard]] char32_t at(std::ptrdiff_t i) const {
    return i >= 0 && i < n_ ? in_[static_cast<std::size_t>(i)] : kEof;
  }
  [[nodiscard]] bool remaining_starts_with(char32_t c) const { return at(p_ + 1) == c; }
  [[nodiscard]] bool special_backslash(char32_t c) const { return url_.is_special() && c == '\\'; }
  void shorten_path();

  const std::u32string in_;
  const std::ptrdiff_t n_;
  std::ptrdiff_t p_ = 0;
  Url url_;
};

void Parser::shorten_path() {
  auto& path = url_.path;
  if (url_.scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) {
    return;
  }
  if (!path.empty()) path.pop_back();
}

Parsed<Url> Parser::run() {
  State state = State::kSchemeStart;
  std::u32string buffer;
  std::string segment;  // the path state's buffer, already percent-encoded
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;

  // A state that wants the next state to see the same character does --p_, which cancels the
  // loop's increment. The end is delivered as kEof in the same way, so one state can finish its
  // component there and pass the end on to the next.
  for (p_ = 0;; ++p_) {
    const char32_t c = at(p_);
    switch (state) {
      case State::kSchemeStart:
        if (is_ascii_alpha(c)) {
          buffer.push_back(ascii_lower(c));
          state = State::kScheme;
        } else {
          state = State::kNoScheme;
          --p_;
        }
        break;

      case State::kScheme:
        if (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(ascii_lower(c));
        } else if (c == ':') {
          url_.scheme = to_utf8(buffer);
          buffer.clear();
          if (url_.scheme == "file") {
            state = State::kFile;
          } else if (url_.is_special()) {
            state = State::kSpecialAuthoritySlashes;
          } else if (remaining_starts_with('/')) {
            state = State::kPathOrAuthority;
            // Skips the slash just looked at, so kPathOrAuthority starts behind it: a second slash
            // there opens an authority, and anything else begins the path.
            ++p_;
          } else {
            url_.has_opaque_path = true;
            state = State::kOpaquePath;
          }
        } else {
          buffer.clear();
          state = State::kNoScheme;
          // Rewinds to the beginning: the increment turns -1 into 0. The characters collected so
          // far were no scheme after all.
          p_ = -1;
        }
        break;

      case State::kNoScheme:
        // Without a base URL every input that does not start with a scheme fails.
        return failure(kRelativeWithoutBase);

      case State::kSpecialAuthoritySlashes:
        if (c == '/' && remaining_starts_with('/')) {
          ++p_;
        } else {
          --p_;
        }
        state = State::kSpecialAuthorityIgnoreSlashes;
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --p_;
        }
        break;

      case State::kPathOrAuthority:
        if (c == '/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --p_;
        }
        break;

      case State::kAuthority:
        if (c == '@') {
          // An earlier '@' turned out to belong to the credentials, so it is put back in encoded
          // form. "a@b@c" first gives the user name "a", then appends "%40b", leaving "c" as the
          // host.
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          for (const char32_t cp : buffer) {
            // Only the first ':' separates the name from the password; later ones are encoded as
            // data. The flag outlives the buffer, so text after another '@' still goes to the
            // password.
            if (cp == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_percent_encoded(password_token_seen ? url_.password : url_.username, cp,
                                   in_userinfo_set);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || special_backslash(c)) {
          if (at_sign_seen && buffer.empty()) return failure(kEmptyHost);
          p_ -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          buffer.push_back(c);
        }
        break;

      case State::kHost:
        // Inside brackets a ':' is part of an IPv6 address, so it starts the port only once the
        // bracket has been closed.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return failure(kEmptyHost);
          auto host = parse_host(buffer, !url_.is_special());
          if (!host) return std::unexpected(std::move(host.error()));
          url_.host_kind = host->kind;
          url_.host = std::move(host->text);
          buffer.clear();
          state = State::kPort;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || special_backslash(c)) {
          --p_;
          if (url_.is_special() && buffer.empty()) return failure(kEmptyHost);
          auto host = parse_host(buffer, !url_.is_special());
          if (!host) return std::unexpected(std::move(host.error()));
          url_.host_kind = host->kind;
          url_.host = std::move(host->text);
          buffer.clear();
          state = State::kPathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(c);
        }
        break;

      case State::kPort:
        if (is_ascii_digit(c)) {
          buffer.push_back(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || special_backslash(c)) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (const char32_t d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Tested after every digit, so the 32-bit value cannot overflow however many digits
              // follow; leading zeros are harmless.
              if (port > 65535) return failure(kInvalidPort);
            }
            const auto value = static_cast<std::uint16_t>(port);
            if (default_port(url_.scheme) == value) {
              url_.port.reset();
            } else {
              url_.port = value;
            }
            buffer.clear();
          }
          state = State::kPathStart;
          --p_;
        } else {
          return failure(kInvalidPort);
        }
        break;

      case State::kFile:
        url_.scheme = "file";
        url_.host_kind = HostKind::kEmpty;
        url_.host.clear();
        if (c == '/' || c == '\\') {
          state = State::kFileSlash;
        } else {
          // With fewer than two slashes there is no host to read, and the text belongs to the
          // path: "file:x" gives the path "/x".
          state = State::kPath;
          --p_;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state = State::kFileHost;
        } else {
          state = State::kPath;
          --p_;
        }
        break;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p_;
          const std::string text = to_utf8(buffer);
          if (is_windows_drive_letter(text)) {
            // "file://C|/x": the drive letter is the first path segment, not a host.
            segment = text;
            buffer.clear();
            state = State::kPath;
          } else if (buffer.empty()) {
            url_.host_kind = HostKind::kEmpty;
            url_.host.clear();
            state = State::kPathStart;
          } else {
            auto host = parse_host(buffer, !url_.is_special());
            if (!host) return std::unexpected(std::move(host.error()));
            // "localhost" means this machine, which a file URL expresses with an empty host, so
            // both spellings give the same result.
            if (host->kind == HostKind::kDomain && host->text == "localhost") {
              host->kind = HostKind::kEmpty;
              host->text.clear();
            }
            url_.host_kind = host->kind;
            url_.host = std::move(host->text);
            buffer.clear();
            state = State::kPathStart;
          }
        } else {
          buffer.push_back(c);
        }
        break;

      case State::kPathStart:
        if (url_.is_special()) {
          state = State::kPath;
          if (c != '/' && c != '\\') --p_;
        } else if (c == '?') {
          url_.query.emplace();
          state = State::kQuery;
        } else if (c == '#') {
          url_.fragment.emplace();
          state = State::kFragment;
        } else if (c != kEof) {
          state = State::kPath;
          if (c != '/') --p_;
        }
        break;

      case State::kPath:
        if (c == kEof || c == '/' || special_backslash(c) || c == '?' || c == '#') {
          const bool slash = c == '/' || special_backslash(c);
          // The segment is complete and encoded at this point. When a dot segment ends the path,
          // an empty segment is added to keep the trailing slash: "/a/b/.." drops "b" and becomes
          // "/a/", while "/a/../b" becomes "/b".
          if (is_double_dot_segment(segment)) {
            shorten_path();
            if (!slash) url_.path.emplace_back();
          } else if (is_single_dot_segment(segment)) {
            if (!slash) url_.path.emplace_back();
          } else {
            // Only the first segment can be a drive letter. Writing '|' as ':' gives it the one
            // form shorten_path() protects.
            if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(segment)) {
              segment[1] = ':';
            }
            url_.path.push_back(segment);
          }
          segment.clear();
          if (c == '?') {
            // The optional must be filled before kQuery runs, since that state dereferences it. An
            // empty value also records that a '?' was there; the fragment works the same way.
            url_.query.emplace();
            state = State::kQuery;
          } else if (c == '#') {
            url_.fragment.emplace();
            state = State::kFragment;
          }
        } else {
          append_percent_encoded(segment, c, in_path_set);
        }
        break;

      case State::kOpaquePath:
        if (c == '?' || c == '#') {
          // Spaces before a query or fragment would not survive removing it again.
          while (!url_.opaque_path.empty() && url_.opaque_path.back() == ' ') {
            url_.opaque_path.pop_back();
          }
          if (c == '?') {
            url_.query.emplace();
            state = State::kQuery;
          } else {
            url_.fragment.emplace();
            state = State::kFragment;
          }
        } else if (c != kEof) {
          append_percent_encoded(url_.opaque_path, c, in_c0_control_set);
        }
        break;

      case State::kQuery:
        if (c == '#') {
          url_.fragment.emplace();
          state = State::kFragment;
        } else if (c != kEof) {
          // Special schemes also encode the apostrophe in a query, as "%27"; other schemes leave
          // it.
          append_percent_encoded(*url_.query, c,
                                 url_.is_special() ? in_special_query_set : in_query_set);
        }
        break;

      case State::kFragment:
        if (c != kEof) append_percent_encoded(*url_.fragment, c, in_fragment_set);
        break;
    }
    // Tested after the switch, so the state has handled kEof by now. One that stepped back leaves
    // p_ below n_ and the loop turns once more for its successor.
    if (p_ >= n_) break;
  }
  return std::move(url_);
}

}  // namespace

// No value for "file", although is_special() accepts it, nor for unknown schemes. The comparison
// in kPort is then false, so a port given with such a scheme is kept.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::string Url::protocol() const { return scheme + ":"; }

std::string Url::hostname() const { return host; }

std::string Url::port_text() const { return port ? std::to_string(*port) : std::string(); }

// A default port written in the input has been dropped by the parser, so it does not show up here.
std::string Url::host_and_port() const {
  if (!port) return host;
  return host + ":" + port_text();
}

// Every segment brings its own leading slash, so a last empty segment gives a trailing one: "a"
// and "" become "/a/". An opaque path has no segments and is returned as stored.
std::string Url::pathname() const {
  if (has_opaque_path) return opaque_path;
  std::string out;
  for (const auto& segment : path) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

// An empty query gives no text here, whereas href() still writes its '?'. hash() treats an empty
// fragment in the same way.
std::string Url::search() const { return query && !query->empty() ? "?" + *query : std::string(); }

std::string Url::hash() const {
  return fragment && !fragment->empty() ? "#" + *fragment : std::string();
}

// Joins the stored parts without encoding anything, relying on the parser having done so. Code
// that fills a Url by hand must encode the parts itself.
std::string Url::href() const {
  std::string out = protocol();
  if (has_host()) {
    out += "//";
    if (has_credentials()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out.push_back('@');
    }
    out += host_and_port();
  } else if (!has_opaque_path && path.size() > 1 && path[0].empty()) {
    out += "/.";  // keeps "sc:/.//p" from reading back as a URL with the host "p"
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// The input may hold any bytes: invalid UTF-8 becomes U+FFFD before parsing. Each call uses a new
// Parser, because run() moves its Url out and cannot be repeated.
std::expected<Url, std::string> parse_url(std::string_view input) {
  Parser parser(preprocess(input));
  return parser.run();
}

}  // namespace dv::net
