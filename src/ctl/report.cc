/*
 * Formats facts and check results as strings and returns them; printing is left to the caller. The
 * text forms pass values, details and hints through Printable, while the JSON forms hand them to
 * the writer as strings, except for parts declared raw.
 */
#include "ctl/report.h"

#include <algorithm>

#include "base/json.h"
#include "log/kv_format.h"

namespace ctl {
namespace {

// The facts as one object of texts; those named in `raw` go in as they are (numbers, true, false).
void writeFacts(base::json::Writer& w, const Facts& facts, const std::vector<std::string>& raw) {
  // A value named in `raw` must already be a valid JSON token, since it is not quoted or escaped.
  w.BeginObject();
  for (const auto& [name, value] : facts) {
    w.Key(name);
    if (std::find(raw.begin(), raw.end(), name) != raw.end()) {
      w.Raw(value);
    } else {
      w.String(value);
    }
  }
  w.EndObject();
}

}  // namespace

// The mask has a fixed length, so it does not reveal how long the secret is.
std::string Masked(const std::string& secret) { return secret.empty() ? "(empty)" : "********"; }

std::string Printable(std::string_view text) {
  std::string out;
  logging::AppendEscaped(out, text);
  return out;
}

std::string FactsText(const Facts& facts) {
  std::string out;
  for (const auto& [name, value] : facts) out += name + ": " + Printable(value) + "\n";
  return out;
}

std::string FactsJson(const Facts& facts, const std::vector<std::string>& raw) {
  std::string out;
  base::json::Writer w(out);
  writeFacts(w, facts, raw);
  out += '\n';
  return out;
}

std::string CheckText(const Facts& facts, const std::vector<CheckLine>& lines) {
  std::string out = FactsText(facts);
  if (!facts.empty()) out += "\n";
  std::size_t failed = 0;
  for (const CheckLine& l : lines) {
    out += (l.ok ? "ok   " : "FAIL ") + l.name + ": " + Printable(l.detail) + "\n";
    if (!l.ok) {
      ++failed;
      if (!l.hint.empty()) out += "     hint: " + Printable(l.hint) + "\n";
    }
  }
  // With three lines of which one failed this gives "1 of 3 checks failed"; an empty list counts
  // as passed.
  out += failed == 0 ? "\nall " + std::to_string(lines.size()) + " checks passed\n"
                     : "\n" + std::to_string(failed) + " of " + std::to_string(lines.size()) + " checks failed\n";
  return out;
}

std::string CheckJson(const Facts& facts, const std::vector<CheckLine>& lines, std::string_view node_search) {
  std::string out;
  base::json::Writer w(out);
  w.BeginObject().Key("facts");
  writeFacts(w, facts, {});
  w.Key("checks").BeginArray();
  // Starts true, so an empty list reports ok, as in CheckText.
  bool all_ok = true;
  for (const CheckLine& l : lines) {
    all_ok = all_ok && l.ok;
    w.BeginObject().Key("name").String(l.name).Key("ok").Bool(l.ok).Key("detail").String(l.detail);
    // A failed check has this key even when its hint is empty, whereas CheckText drops an empty
    // hint.
    if (!l.ok) w.Key("hint").String(l.hint);
    w.EndObject();
  }
  w.EndArray();
  // Inserted unchanged, so it must be one complete JSON value.
  if (!node_search.empty()) w.Key("nodeSearch").Raw(node_search);
  w.Key("ok").Bool(all_ok).EndObject();
  out += '\n';
  return out;
}

}  // namespace ctl
