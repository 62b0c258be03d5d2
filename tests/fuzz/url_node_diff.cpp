// Differential fuzz target: our URL parser and the patch server address rule against Node's URL
// class on the same inputs. Node runs once, as a child process answering over a pipe
// (url_node_oracle.js). Where ours and Node's readings differ, the URL Standard's reference
// implementation (the whatwg-url package, in the same Node process) decides: agreeing with it is
// one of Node 20's own faults, counted; anything else prints all three readings and aborts, so
// libFuzzer keeps the input as a crash artifact.
//
// An input that starts with the byte 0x00 is not parsed itself: the bytes after it drive a
// generator that assembles a URL from pieces (schemes, credentials, every kind of host, ports,
// dot segments, drive letters, queries, fragments), which reaches deep states far more often
// than mutated bytes alone. Every other input is parsed as it is.
//
// Known gap, tolerated and counted (DV_FUZZ_SHOW_IDNA=1 prints each one): libidn2 implements IDNA2008, which refuses some names that
// the URL Standard's UTS #46 processing accepts (symbols such as U+2603, hyphen rules inside
// non-ASCII labels, CONTEXTO rules) and differs in Unicode version.

#include <fuzzer/FuzzedDataProvider.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json.h"
#include "net/url.h"
#include "services/patching/server_url.h"

namespace {

// Trouble with the pipes or the child ends in abort() just as a parser difference does, so only
// the text on stderr tells the two apart.
[[noreturn]] void harness_failure(const std::string& what) {
  std::fprintf(stderr, "url_node_diff: %s\n", what.c_str());
  std::abort();
}

// The Node child process and its two pipe ends.
class NodeOracle {
 public:
  NodeOracle() {
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) harness_failure("pipe failed");
    // DV_NODE may hold a path or a bare name; execvp searches PATH for a bare one.
    // DV_FUZZ_SOURCE_DIR must be a string literal macro, because it is joined to the file name at
    // compile time.
    const char* node = std::getenv("DV_NODE");
    const std::string program = node != nullptr ? node : "node";
    const std::string script = DV_FUZZ_SOURCE_DIR "/url_node_oracle.js";
    pid_ = ::fork();
    if (pid_ < 0) harness_failure("fork failed");
    // The child closes all four original descriptors once they are duplicated. If it kept its copy
    // of to_child[1], its own stdin would never reach end of file, and the destructor's waitpid
    // would block forever.
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::close(to_child[0]);
      ::close(to_child[1]);
      ::close(from_child[0]);
      ::close(from_child[1]);
      // execvp wants char* without const but does not write through the pointers. The array must
      // end with a null pointer.
      std::array<char*, 3> argv = {const_cast<char*>(program.c_str()),
                                   const_cast<char*>(script.c_str()), nullptr};
      ::execvp(argv[0], argv.data());
      std::fprintf(stderr, "url_node_diff: cannot start %s\n", program.c_str());
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_child_ = to_child[1];
    from_child_ = from_child[0];
  }

  // The write end has to be closed before waitpid; in the other order each process would wait for
  // the other.
  ~NodeOracle() {
    ::close(to_child_);  // Node ends at the end of its input
    ::close(from_child_);
    ::waitpid(pid_, nullptr, 0);
  }

  // A copy would close the same descriptors and wait for the same child a second time.
  NodeOracle(const NodeOracle&) = delete;
  NodeOracle& operator=(const NodeOracle&) = delete;

  // Sends one line and blocks until one line comes back. Nothing but this strict alternation pairs
  // an answer with its question. Hex keeps newlines and NUL bytes in the input from breaking the
  // line framing: the two bytes "a\n" travel as "610a" and a newline, and an empty input as a
  // newline alone.
  dv::Json ask(std::string_view input) {
    static constexpr std::string_view kHex = "0123456789abcdef";
    std::string line;
    line.reserve(input.size() * 2 + 1);
    for (const char c : input) {
      // char may be signed, and a byte such as 0xC3 would then give a negative table index. As
      // unsigned it splits into 12 and 3, written "c3".
      const auto b = static_cast<unsigned char>(c);
      line.push_back(kHex[b >> 4]);
      line.push_back(kHex[b & 0x0F]);
    }
    line.push_back('\n');
    // A pipe may take only part of a long line, so each round goes on from what was already sent.
    // An interrupted call is simply repeated.
    for (std::size_t sent = 0; sent < line.size();) {
      const ssize_t n = ::write(to_child_, line.data() + sent, line.size() - sent);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) harness_failure("node stopped reading");
      sent += static_cast<std::size_t>(n);
    }
    // pending_ is searched before reading, so an answer that has already arrived is used without
    // blocking in read.
    std::size_t end = pending_.find('\n');
    while (end == std::string::npos) {
      std::array<char, 4096> chunk{};
      const ssize_t n = ::read(from_child_, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) harness_failure("node stopped answering");
      pending_.append(chunk.data(), static_cast<std::size_t>(n));
      end = pending_.find('\n');
    }
    const std::string answer = pending_.substr(0, end);
    // The newline goes too; bytes after it stay for the next call.
    pending_.erase(0, end + 1);
    // With exceptions turned off, bad text comes back as a discarded value, which lets the failure
    // message quote the answer.
    auto json = dv::Json::parse(answer, nullptr, false);
    if (json.is_discarded()) harness_failure("unreadable answer from node: " + answer);
    return json;
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string pending_;
};

// The child is started on the first call and lives until the process exits.
NodeOracle& oracle() {
  static NodeOracle instance;
  return instance;
}

// One reading of an input, in a shape shared by all three parsers. After a refusal parts stays
// empty, so callers check ok before using parts.at(), which throws on a missing key.
struct Outcome {
  bool ok = false;
  std::string error;  // ours only
  std::map<std::string, std::string> parts;
  bool has_query = false;
  bool has_fragment = false;
};

// These names are the keys in the oracle's answer and in the map that ours() fills. same()
// compares whole maps, so a name added here must be added in both places.
constexpr std::array<const char*, 10> kParts = {"href",     "protocol", "username", "password",
                                                "host",     "hostname", "port",     "pathname",
                                                "search",   "hash"};

Outcome ours(std::string_view input) {
  Outcome out;
  const auto url = dv::net::parse_url(input);
  if (!url) {
    out.error = url.error();
    return out;
  }
  out.ok = true;
  out.parts = {{"href", url->href()},         {"protocol", url->protocol()},
               {"username", url->username},   {"password", url->password},
               {"host", url->host_and_port()}, {"hostname", url->hostname()},
               {"port", url->port_text()},    {"pathname", url->pathname()},
               {"search", url->search()},     {"hash", url->hash()}};
  out.has_query = url->query.has_value();
  out.has_fragment = url->fragment.has_value();
  return out;
}

Outcome from_json(const dv::Json& answer) {
  Outcome out;
  out.ok = answer.at("ok").get<bool>();
  // A refusal carries no other fields that are read here, and error stays empty, which show()
  // prints as plain "failure".
  if (!out.ok) return out;
  for (const char* name : kParts) out.parts[name] = answer.at(name).get<std::string>();
  out.has_query = answer.at("hasQuery").get<bool>();
  out.has_fragment = answer.at("hasFragment").get<bool>();
  return out;
}

bool has_xn_label(std::string_view host) {
  std::size_t start = 0;
  // The bound is inclusive so that an empty last label is visited as well. For "a.xn--b" the
  // labels start at 0 and 2, and the second one matches. The match is case-sensitive, which suits
  // hostnames that a parser has already lowercased.
  while (start <= host.size()) {
    std::size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    const auto label = host.substr(start, end - start);
    if (label.size() >= 4 && label.substr(0, 4) == "xn--") return true;
    start = end + 1;
  }
  return false;
}

// True when the two answers differ only where libidn2 and UTS #46 part ways.
bool is_idna_gap(const Outcome& a, const Outcome& b) {
  // The exact text of the parser's error is what marks the gap: if that message is reworded,
  // tolerated differences start to abort the run.
  if (!a.ok && b.ok) return a.error == "invalid international domain name";
  if (a.ok && !b.ok) return has_xn_label(a.parts.at("hostname"));
  if (a.ok && b.ok) {
    const auto& ha = a.parts.at("hostname");
    const auto& hb = b.parts.at("hostname");
    // Equal hostnames mean the difference lies elsewhere, and without a punycode label on either
    // side it is not put down to IDNA.
    if (ha == hb || !(has_xn_label(ha) || has_xn_label(hb))) return false;
    for (const char* name : kParts) {
      const std::string_view n = name;
      // href and host contain the hostname and so differ along with it. Every other part still has
      // to match, or a second difference would hide behind the first.
      if (n != "href" && n != "host" && n != "hostname" && a.parts.at(name) != b.parts.at(name)) {
        return false;
      }
    }
    return a.has_query == b.has_query && a.has_fragment == b.has_fragment;
  }
  return false;
}

// Makes any bytes printable on one line without losing any: 0xC3 becomes \xC3, and quotes and
// backslashes are escaped as well. The buffer of five holds four characters and the terminator.
std::string escaped(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7F || c == '"' || c == '\\') {
      std::array<char, 5> esc{};
      std::snprintf(esc.data(), esc.size(), "\\x%02X", b);
      out += esc.data();
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

std::string show(const Outcome& o) {
  if (!o.ok) return o.error.empty() ? "failure" : "failure (" + o.error + ")";
  std::string out;
  for (const char* name : kParts) out += std::string("\n    ") + name + ": " + escaped(o.parts.at(name));
  out += std::string("\n    query ") + (o.has_query ? "present" : "null") + ", fragment " +
         (o.has_fragment ? "present" : "null");
  return out;
}

[[noreturn]] void report(std::string_view input, const std::string& what, const Outcome& a,
                         const Outcome& b, const Outcome& reference) {
  std::fprintf(stderr, "url_node_diff: %s for input %s\n  ours: %s\n  node: %s\n  whatwg-url: %s\n",
               what.c_str(), escaped(input).c_str(), show(a).c_str(), show(b).c_str(),
               show(reference).c_str());
  std::abort();
}

// The error text is left out, as only our parser supplies one; two refusals are therefore equal
// whatever the reason.
bool same(const Outcome& a, const Outcome& b) {
  return a.ok == b.ok && a.parts == b.parts && a.has_query == b.has_query &&
         a.has_fragment == b.has_fragment;
}

std::size_t g_inputs = 0;
std::size_t g_idna_gaps = 0;
std::size_t g_node_gaps = 0;

void print_summary() {
  std::fprintf(stderr,
               "url_node_diff: %zu inputs compared; tolerated: %zu IDNA differences, %zu faults "
               "of Node's URL class\n",
               g_inputs, g_idna_gaps, g_node_gaps);
}

// The address is sent as written: it must be Node's own serialisation of it, apart from the
// letter case of the scheme and host and a final "/" (the same rule as the launcher's check,
// computed from Node's reading).
bool is_sent_as_node_reads_it(std::string_view input, const std::string& node_href,
                              const std::string& node_host) {
  const auto strip = [](std::string_view t) { return t.ends_with('/') ? t.substr(0, t.size() - 1) : t; };
  const std::string_view written = strip(input);
  const std::string_view parsed = strip(node_href);
  if (written.size() != parsed.size()) return false;
  const std::size_t authority_end = std::string_view("https://").size() + node_host.size();
  // Together with the equal lengths, this keeps the loop's index inside both texts.
  if (authority_end > parsed.size()) return false;
  for (std::size_t i = 0; i < authority_end; ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(written[i]) != lower(parsed[i])) return false;
  }
  // From the path on, letter case counts.
  return written.substr(authority_end) == parsed.substr(authority_end);
}

void compare(std::string_view input) {
  ++g_inputs;
  const Outcome a = ours(input);
  const dv::Json answer = oracle().ask(input);
  const Outcome b = from_json(answer.at("node"));
  if (!same(a, b)) {
    const Outcome reference = from_json(answer.at("reference"));
    // This test comes before the IDNA one, so a fault of Node's that involves a hostname is not
    // counted as a libidn2 gap.
    if (same(a, reference)) {
      ++g_node_gaps;
    } else if (is_idna_gap(a, reference)) {
      ++g_idna_gaps;
      if (std::getenv("DV_FUZZ_SHOW_IDNA") != nullptr) {
        std::fprintf(stderr, "idna: %s ours %s, reference %s\n", escaped(input).c_str(),
                     a.ok ? a.parts.at("hostname").c_str() : a.error.c_str(),
                     reference.ok ? reference.parts.at("hostname").c_str() : "failure");
      }
    } else {
      report(input, "the parsers differ", a, b, reference);
    }
    // A tolerated difference ends here: the address rule below is judged by Node's reading, which
    // is no measure when the parsers disagree.
    return;
  }
  // The address rule, computed from Node's reading of the same text. The address is sent as
  // written, so the rule also refuses text the URL rules would write otherwise.
  const bool node_accepts = b.ok && b.parts.at("protocol") == "https:" &&
                            b.parts.at("username").empty() && b.parts.at("password").empty() &&
                            !b.has_query && !b.has_fragment && !b.parts.at("hostname").empty() &&
                            is_sent_as_node_reads_it(input, b.parts.at("href"), b.parts.at("host"));
  const auto checked = dv::patching::check_patch_server_url(input);
  if (checked.has_value() != node_accepts) {
    // The parsers agree at this point, so Node's outcome also fills the reference column.
    report(input, checked ? "the address rule accepts what it must refuse"
                          : "the address rule refuses (" + checked.error() + ") what it must accept",
           a, b, b);
  }
  // An address that parses may be refused with this one message only; other texts are left for
  // input that fails to parse.
  if (!checked && a.ok && checked.error() != dv::patching::kInsecureServerUrlMessage) {
    report(input, "a parsed address is refused with another text: " + checked.error(), a, b, b);
  }
}

// ---------------------------------------------------------------------------------------------
// The generator

template <std::size_t N>
std::string_view pick(FuzzedDataProvider& fdp, const std::array<std::string_view, N>& table) {
  // The range is inclusive, hence N - 1. The returned view points at a string literal, so it stays
  // valid even when the table is a temporary.
  return table[fdp.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
}

std::string number_form(FuzzedDataProvider& fdp) {
  // The upper bound is 4294967297, two above the largest 32-bit value, so numbers too large for an
  // IPv4 address come up too.
  const auto value = fdp.ConsumeIntegralInRange<std::uint64_t>(0, 0x1'0000'0001ULL);
  char text[32];
  // One value in four notations: 127 becomes 127, 0177, 0x7f or 0X7F.
  switch (fdp.ConsumeIntegralInRange(0, 3)) {
    case 0: std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value)); break;
    case 1: std::snprintf(text, sizeof text, "0%llo", static_cast<unsigned long long>(value)); break;
    case 2: std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value)); break;
    default: std::snprintf(text, sizeof text, "0X%llX", static_cast<unsigned long long>(value)); break;
  }
  return text;
}

std::string generate_host(FuzzedDataProvider& fdp) {
  // The literal before "cher" is split because "c" is a hex digit and would otherwise be read as
  // part of the escape.
  static constexpr std::array<std::string_view, 34> kLabels = {
      "example", "EXAMPLE", "com", "localhost", "LocalHost", "a", "", "xn--zca", "XN--ZCA", "xn--",
      "xn--a", "xn--ls8h", "-x", "x-", "ab--c", "_srv", "b\xC3\xBC" "cher", "fa\xC3\x9F",
      "\xCF\x82", "\xE2\x98\x83", "\xE6\x97\xA5\xE6\x9C\xAC", "\xC2\xAD", "\xEF\xBD\x85\xEF\xBD\x98",
      "\xE3\x80\x82", "%41", "%2e", "%zz", "%00", "%ef%bc%a1", "%C3%BC", "0x7f", "010", "4294967295",
      "\xD7\xA9"};
  static constexpr std::array<std::string_view, 16> kIpv6 = {
      "::", "::1", "1:2:3:4:5:6:7:8", "1::8", "::ffff:1.2.3.4", "1:2:3:4:5:6:1.2.3.4", "0:0:0::0",
      "fe80::1%25eth0", "1:2:3:4:5:6:7:8:9", ":1", "1::2::3", "::1.2.3", "::01.2.3.4", "ffff::",
      "1:0:0:2:0:0:0:3", "::256.0.0.1"};
  std::string host;
  switch (fdp.ConsumeIntegralInRange(0, 4)) {
    case 0: {  // a domain
      const int labels = fdp.ConsumeIntegralInRange(1, 4);
      for (int i = 0; i < labels; ++i) {
        if (i != 0) host.push_back('.');
        host += pick(fdp, kLabels);
      }
      if (fdp.ConsumeBool()) host.push_back('.');
      break;
    }
    case 1: {  // IPv4 in any number form
      // Five parts are one too many for IPv4. Fewer than four are legal, the last number filling
      // the remaining bytes, as in 127.1 for 127.0.0.1.
      const int parts = fdp.ConsumeIntegralInRange(1, 5);
      for (int i = 0; i < parts; ++i) {
        if (i != 0) host.push_back('.');
        host += number_form(fdp);
      }
      if (fdp.ConsumeBool()) host.push_back('.');
      break;
    }
    case 2:  // IPv6, sometimes unbalanced
      host = std::string(fdp.ConsumeBool() ? "[" : "") + std::string(pick(fdp, kIpv6)) +
             (fdp.ConsumeIntegralInRange(0, 7) != 0 ? "]" : "");
      // The opening bracket is always present in the end; only the closing one can be missing, one
      // time in eight. front() needs a character, so kIpv6 must not gain an empty entry.
      if (host.front() != '[') host.insert(0, "[");
      break;
    case 3:  // anything at all
      host = fdp.ConsumeRandomLengthString(12);
      break;
    default:
      break;  // empty
  }
  return host;
}

// Every choice is drawn from the input, so changing the order of draws or the tables changes what
// saved inputs stand for. Exhausted data yields the lowest value of each range: a lone 0x00 byte
// gives " ://user@example:?#".
std::string generate(FuzzedDataProvider& fdp) {
  static constexpr std::array<std::string_view, 14> kSchemes = {
      "http", "https", "HTTPS", "ws", "wss", "ftp", "file", "FILE", "sc", "data", "javascript",
      "a+b.c-d", "blob", "non-special"};
  static constexpr std::array<std::string_view, 9> kAfterScheme = {
      "://", ":", ":/", ":///", ":\\\\", "://\\", ":\\/", ":/.//", "://///"};
  static constexpr std::array<std::string_view, 12> kUserinfo = {
      "user", "", "us%40er", "a b", "\xC3\xBC", "x:y", ":", "@", "[]", "us^er", "%zz", ";="};
  static constexpr std::array<std::string_view, 26> kSegments = {
      "", ".", "..", "%2e", "%2E%2e", ".%2e", "%2e.", "C:", "c|", "C%7C", "a", "^", " ", "\\",
      "\xC3\xBC", "%zz", "{}", "`", "\"", "<>", "?", "#", "\t", "a\nb", "//", "D:\\"};
  static constexpr std::array<std::string_view, 12> kQuery = {
      "", "a=b", "'", " ", "\"", "#", "?", "\xC3\xBC", "%zz", "<>", "`{}", "\xE2\x80\xAE"};

  std::string url;
  if (fdp.ConsumeIntegralInRange(0, 7) == 0) url += pick(fdp, std::array<std::string_view, 4>{" ", "\t", "\x01", "\n"});
  url += fdp.ConsumeIntegralInRange(0, 9) == 0 ? fdp.ConsumeRandomLengthString(6)
                                               : std::string(pick(fdp, kSchemes));
  url += pick(fdp, kAfterScheme);
  if (fdp.ConsumeIntegralInRange(0, 3) == 0) {
    url += pick(fdp, kUserinfo);
    if (fdp.ConsumeBool()) {
      url.push_back(':');
      url += pick(fdp, kUserinfo);
    }
    url.push_back('@');
  }
  url += generate_host(fdp);
  if (fdp.ConsumeIntegralInRange(0, 3) == 0) {
    url.push_back(':');
    // Numbers run past 65535, the highest valid port; the other branch gives up to seven arbitrary
    // bytes, or none.
    url += fdp.ConsumeBool() ? std::to_string(fdp.ConsumeIntegralInRange(0, 70000))
                             : fdp.ConsumeRandomLengthString(7);
  }
  const int segments = fdp.ConsumeIntegralInRange(0, 5);
  for (int i = 0; i < segments; ++i) {
    // Parsers treat a backslash as a slash only for special schemes such as http, so both readings
    // get exercised.
    url.push_back(fdp.ConsumeIntegralInRange(0, 5) == 0 ? '\\' : '/');
    url += pick(fdp, kSegments);
  }
  if (fdp.ConsumeIntegralInRange(0, 2) == 0) {
    url.push_back('?');
    // The table also serves the fragment below; its "#" entry starts the fragment early.
    url += pick(fdp, kQuery);
  }
  if (fdp.ConsumeIntegralInRange(0, 2) == 0) {
    url.push_back('#');
    url += pick(fdp, kQuery);
  }
  url += fdp.ConsumeRemainingBytesAsString();
  return url;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::signal(SIGPIPE, SIG_IGN);  // a dead Node shows as a failed write, reported as such
  (void)oracle();
  // Registered after the oracle is built, so at exit the summary prints before the child is shut
  // down. An abort skips it.
  std::atexit(print_summary);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The size test guards data[0]; an empty input goes to the parsers as an empty string.
  if (size > 0 && data[0] == 0) {
    FuzzedDataProvider fdp(data + 1, size - 1);
    compare(generate(fdp));
  } else {
    // The bytes are not NUL-terminated, so the length has to travel with them.
    compare(std::string_view(reinterpret_cast<const char*>(data), size));
  }
  return 0;
}
