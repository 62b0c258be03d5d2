/*
 * Turns the body of the update feed into an UpdateFeed or into one finished error sentence. JSON
 * syntax, version, notes and platforms are checked in that order and the first failure ends the
 * parse, so a caller never receives a half-filled feed. The version text goes through
 * parse_semantic_version and each installer address through net::parse_url, whose own error texts
 * end up inside the message.
 */
#include "services/updater/feed.h"

#include "lib/json.h"
#include "net/url.h"

namespace dv::updater {
namespace {

constexpr std::string_view kInvalidPrefix = "The launcher update feed is invalid: ";

// Adds the closing full stop itself, so the texts passed in must end without one.
std::unexpected<std::string> invalid(std::string_view what) {
  return fail(std::string(kInvalidPrefix) + std::string(what) + ".");
}

}  // namespace

Result<UpdateFeed> parse_update_feed(std::string_view body) {
  Json doc;
  try {
    doc = Json::parse(body);
  } catch (const Json::exception& e) {
    return fail("The launcher update feed is not valid JSON: " + std::string(e.what()));
  }
  if (!doc.is_object()) return invalid("it is not a JSON object");

  UpdateFeed feed;
  const auto version = doc.find("version");
  if (version == doc.end() || !version->is_string()) {
    return invalid("the member \"version\" is missing or not a string");
  }
  feed.version = version->get<std::string>();
  auto parsed = parse_semantic_version(feed.version);
  if (!parsed) return invalid(parsed.error());
  feed.parsed_version = std::move(*parsed);

  // Absent and null notes both leave feed.notes empty; a value of another type refuses the whole
  // feed.
  if (const auto notes = doc.find("notes"); notes != doc.end() && !notes->is_null()) {
    if (!notes->is_string()) return invalid("the member \"notes\" is not a string");
    feed.notes = notes->get<std::string>();
  }

  const auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) {
    return invalid("the member \"platforms\" is missing or not an object");
  }
  // Entries for other platforms are checked as well, so one malformed entry refuses the feed
  // everywhere.
  for (const auto& [name, entry] : platforms->items()) {
    const auto where = "the platform \"" + name + "\"";
    if (!entry.is_object()) return invalid(where + " is not an object");
    const auto url = entry.find("url");
    const auto signature = entry.find("signature");
    if (url == entry.end() || !url->is_string()) {
      return invalid(where + " has no \"url\" string");
    }
    if (signature == entry.end() || !signature->is_string()) {
      return invalid(where + " has no \"signature\" string");
    }
    if (auto address = net::parse_url(url->get<std::string>()); !address) {
      return invalid(where + " has an invalid \"url\": " + address.error());
    }
    feed.platforms[name] = FeedInstaller{url->get<std::string>(), signature->get<std::string>()};
  }
  return feed;
}

}  // namespace dv::updater
