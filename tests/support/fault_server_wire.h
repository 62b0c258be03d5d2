#pragma once
// How the Windows side of the fault server talks to the host's server under Wine: through a
// folder both see. The host program writes "port" once it listens; the Windows side writes
// commands cmd-N.json (N = 1, 2, ...), the host program carries each out in order and writes
// ans-N.json. A route's bodies travel as files of their own (binary, any size).
//
//   {"route": target, "answers": [answer...]}   ->  {}
//   {"report": true}                            ->  {"requests": [...], "most": n}

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/fault_server.h"
#include "support/temp_dir.h"

namespace dv::test::fault_wire {

inline nlohmann::json answer_to_json(const FaultResponse& a, const std::string& body_file) {
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [name, value] : a.headers) headers.push_back({name, value});
  return {{"status", a.status},
          {"reason", a.reason},
          {"headers", headers},
          {"body_file", body_file},
          {"announced_length", a.announced_length ? nlohmann::json(*a.announced_length) : nullptr},
          {"close_delimited", a.close_delimited},
          {"head_delay_ms", a.head_delay.count()},
          {"piece_size", a.piece_size},
          {"piece_delay_ms", a.piece_delay.count()},
          {"stall_after", a.stall_after ? nlohmann::json(*a.stall_after) : nullptr}};
}

inline FaultResponse answer_from_json(const nlohmann::json& j, const std::filesystem::path& folder) {
  FaultResponse a;
  a.status = j.at("status").get<int>();
  a.reason = j.at("reason").get<std::string>();
  for (const auto& h : j.at("headers")) {
    a.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
  }
  a.body = read_file(folder / j.at("body_file").get<std::string>());
  if (!j.at("announced_length").is_null()) a.announced_length = j["announced_length"].get<std::uint64_t>();
  a.close_delimited = j.at("close_delimited").get<bool>();
  a.head_delay = std::chrono::milliseconds(j.at("head_delay_ms").get<long long>());
  a.piece_size = j.at("piece_size").get<std::size_t>();
  a.piece_delay = std::chrono::milliseconds(j.at("piece_delay_ms").get<long long>());
  if (!j.at("stall_after").is_null()) a.stall_after = j["stall_after"].get<std::size_t>();
  return a;
}

// A file written whole under its final name (a reader never sees it half-written).
inline void publish(const std::filesystem::path& path, const std::string& text) {
  const auto part = std::filesystem::path(path).concat(".part");
  write_file(part, text);
  std::filesystem::rename(part, path);
}

inline std::filesystem::path command_file(const std::filesystem::path& folder, unsigned n) {
  return folder / ("cmd-" + std::to_string(n) + ".json");
}
inline std::filesystem::path answer_file(const std::filesystem::path& folder, unsigned n) {
  return folder / ("ans-" + std::to_string(n) + ".json");
}

}  // namespace dv::test::fault_wire
