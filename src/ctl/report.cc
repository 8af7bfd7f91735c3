#include "ctl/report.h"

#include <algorithm>

#include "base/json.h"
#include "log/kv_format.h"

namespace ctl {
namespace {

std::string quoted(const std::string& text) {
  std::string out;
  base::json::AppendString(out, text);
  return out;
}

std::string factsObject(const Facts& facts, const std::vector<std::string>& raw) {
  std::string out = "{";
  for (std::size_t i = 0; i < facts.size(); ++i) {
    if (i) out += ',';
    out += quoted(facts[i].first) + ':';
    bool as_is = std::find(raw.begin(), raw.end(), facts[i].first) != raw.end();
    out += as_is ? facts[i].second : quoted(facts[i].second);
  }
  return out + "}";
}

}  // namespace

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

std::string FactsJson(const Facts& facts, const std::vector<std::string>& raw) { return factsObject(facts, raw) + "\n"; }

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
  out += failed == 0 ? "\nall " + std::to_string(lines.size()) + " checks passed\n"
                     : "\n" + std::to_string(failed) + " of " + std::to_string(lines.size()) + " checks failed\n";
  return out;
}

std::string CheckJson(const Facts& facts, const std::vector<CheckLine>& lines) {
  std::string out = "{\"facts\":" + factsObject(facts, {}) + ",\"checks\":[";
  bool all_ok = true;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const CheckLine& l = lines[i];
    all_ok = all_ok && l.ok;
    if (i) out += ',';
    out += "{\"name\":" + quoted(l.name) + ",\"ok\":" + (l.ok ? "true" : "false") + ",\"detail\":" + quoted(l.detail);
    if (!l.ok) out += ",\"hint\":" + quoted(l.hint);
    out += "}";
  }
  return out + "],\"ok\":" + (all_ok ? "true" : "false") + "}\n";
}

}  // namespace ctl
