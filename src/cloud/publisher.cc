#include "cloud/publisher.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "base/strings.h"
#include "log/logger.h"

namespace cloud {

void PumpingEvents::InitPumpingEventKorvApi() {
  log_.Info("Init PumpingEventKorvApi");
  base::Status resent = delivery_.SendGatewayDataToKorviApi({});
  if (!resent) log_.Info("Error sending queued points to Korvi-API: " + resent.error().text);
}

base::Status PumpingEvents::Publish(PumpingEvent event) {
  log_.Info("Pumping: " + FormatPumpingEvent(event));
  std::vector<buffer::IPoint> points = prepareLogPumpingPoints(event);
  log_.Info("Point: " + FormatPoints(points));
  base::Status sent = delivery_.SendGatewayDataToKorviApi(points);
  if (!sent) {
    log_.Info("Error sending pumping point to Korvi-API: " + sent.error().text);
    return sent;
  }
  return {};
}

std::vector<buffer::IPoint> PumpingEvents::prepareLogPumpingPoints(const PumpingEvent& event) {
  buffer::IPoint point;
  point.Measurement = "logPumping";
  point.Time = FormatPointTime(clock_.NowUtc());
  point.Value = static_cast<double>(event.Amount);
  point.Tags = std::map<std::string, std::string>{
      {"pumpstation", event.PumpstationName},
      {"source", event.SourceName},
      {"destination", event.DestinationName},
  };
  return {std::move(point)};
}

std::string FormatPumpingEvent(const PumpingEvent& event) {
  // Built by concatenation so that names holding any byte are printed as they are, up to the cap.
  auto text = [](const std::string& t) { return base::Truncated(t, base::kLoggedValueCap); };
  return '{' + text(event.PumpstationName) + ' ' + text(event.SourceName) + ' ' + text(event.DestinationName) + ' ' +
         std::to_string(event.Amount) + '}';
}

std::string FormatPointTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{secs - day};
  return base::Sprintf("%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                       static_cast<int>(hms.seconds().count()));
}

std::string FormatLogFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char sci[64];
  auto [end, ec] = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  if (ec != std::errc()) return "?";
  std::string_view text(sci, static_cast<std::size_t>(end - sci));
  const std::size_t e = text.find('e');
  const int exp = std::atoi(std::string(text.substr(e + 1)).c_str());
  if (exp < -4 || exp >= 6) return std::string(text);  // shortest digits, exponent of at least two digits
  char fixed[64];
  auto [fend, fec] = std::to_chars(fixed, fixed + sizeof fixed, v, std::chars_format::fixed);
  if (fec != std::errc()) return "?";
  return std::string(fixed, fend);
}

std::string FormatPoints(const std::vector<buffer::IPoint>& points) {
  std::string out = "[";
  for (std::size_t i = 0; i < points.size(); ++i) {
    const buffer::IPoint& p = points[i];
    if (i > 0) out += ' ';
    // The texts come from the PLC and have no length limit: each is cut at the cap.
    auto text = [](const std::string& t) { return base::Truncated(t, base::kLoggedValueCap); };
    out += '{' + text(p.Measurement) + ' ' + text(p.Time) + ' ' + FormatLogFloat(p.Value) + ' ' + text(p.TagKey) +
           ' ' + text(p.TagValue) + " map[";
    if (p.Tags) {
      bool first = true;
      for (const auto& [k, v] : *p.Tags) {
        if (!first) out += ' ';
        first = false;
        out += text(k) + ':' + text(v);
      }
    }
    out += "]}";
  }
  out += ']';
  return out;
}

}  // namespace cloud
