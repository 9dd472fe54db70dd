// Argument parsing with duplicate-key detection; see json_args.h.
#include "host/json_args.h"

#include <set>

#include "base/json_kind.h"
#include "base/text.h"

namespace orx::host {

namespace {

// The reader's own text, whose last quoted part ("last read: '...'", "parsing '...'") is what the body
// held there: shown as its beginning and its length.
std::string reader_text(std::string_view what) {
  std::size_t open = std::string_view::npos;
  for (std::string_view marker : {"last read: '", "parsing '"})
    if (auto at = what.find(marker); at != std::string_view::npos) {
      open = at + marker.size();
      break;
    }
  const std::size_t close = what.rfind('\'');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::string(what);
  return fmt::format("{}{}{}", what.substr(0, open), base::echo_plain(what.substr(open, close - open)),
                     what.substr(close));
}

}  // namespace

std::string describe_unexpected(const Json& value) {
  return base::describe_json_value(value, base::WholeFloat::with_point);
}

ParsedArguments parse_arguments(std::string_view body) {
  ParsedArguments out;
  bool blank = true;
  for (char c : body) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      blank = false;
      break;
    }
  }
  if (blank) return out;

  // One set of seen keys per open object; the top-level key in force names where a duplicate sits.
  std::vector<std::set<std::string>> seen;
  std::string top_key;
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) -> bool {
    switch (event) {
      case Json::parse_event_t::object_start:
        if (depth >= kMaxArgumentNesting)
          throw DecodeError(fmt::format("arguments nest deeper than {} levels", kMaxArgumentNesting));
        seen.emplace_back();
        break;
      case Json::parse_event_t::array_start:
        if (depth >= kMaxArgumentNesting)
          throw DecodeError(fmt::format("arguments nest deeper than {} levels", kMaxArgumentNesting));
        break;
      case Json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case Json::parse_event_t::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        if (depth == 1) top_key = key;
        if (!seen.empty() && !seen.back().insert(key).second) {
          out.duplicates.try_emplace(top_key, fmt::format("duplicate field `{}`", base::echo_plain(key)));
        }
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    out.object = Json::parse(body.begin(), body.end(), callback);
  } catch (const Json::parse_error& e) {
    throw DecodeError(reader_text(e.what()));
  } catch (const Json::out_of_range& e) {
    // A number beyond the double range ("1e999"): the argument it sits in is named.
    const std::string reason = fmt::format("number out of range: {}", reader_text(e.what()));
    if (top_key.empty()) throw DecodeError(reason);
    throw ArgumentBodyError(top_key, reason);
  } catch (const Json::exception& e) {
    throw DecodeError(e.what());
  }
  if (!out.object.is_object()) {
    out.not_an_object = fmt::format("invalid type: {}, expected a map of arguments", describe_unexpected(out.object));
    out.object = Json::object();
  }
  return out;
}

}  // namespace orx::host