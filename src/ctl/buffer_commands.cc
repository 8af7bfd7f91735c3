/*
 * Implements the commands that report on, list, export, salvage and purge the service's point
 * buffer. Status, BufferList and BufferExport visit the points through eachPoint, SalvageExport
 * takes them from a store moved aside, and BufferPurge opens the store itself to empty it. An
 * export to a file works on a descriptor such as CreateExportFile returns; the export function
 * closes it and sets `written` once the file is complete. The commands return 0 for a full result
 * and 1 when something failed, was declined or could not be decoded, except that Status merely
 * reports undecodable entries.
 */
#include "ctl/buffer_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "buffer/broken_store.h"
#include "buffer/point_json.h"
#include "buffer/salvage.h"
#include "buffer/store.h"
#include "ctl/report.h"
#include "frame/config/environment.h"
#include "frame/report/status_file.h"
#include "opcua/client_options.h"
#include "opcua/crypto/certificate.h"
#include "opcua/crypto/certificate_rollover.h"

namespace ctl {
namespace {

std::string tag(const buffer::IPoint& p, const char* name) {
  // A point without tags and a point without this tag both give an empty text, so a listing keeps
  // its line.
  if (!p.Tags) return "";
  auto it = p.Tags->find(name);
  return it == p.Tags->end() ? "" : it->second;
}

std::string serviceText(const std::optional<int>& holder) {
  if (!holder) return "not running";
  // A holder that is not positive means the lock is taken but the process is not known.
  return *holder > 0 ? base::Sprintf("running (process %d holds the buffer)", *holder)
                     : std::string("running (another process holds the buffer)");
}

// Visits every buffered point; undecodable entries are named on standard error. -1: no store could be
// read (said on standard error); otherwise the number of undecodable entries.
template <class F>
int eachPoint(const std::string& dir, F&& visit) {
  base::Result<std::unique_ptr<buffer::StoreReader>> reader = buffer::StoreReader::Open(dir);
  if (!reader) {
    std::fprintf(stderr, "korvi-pumping-logger-ctl: %s\n", Printable(reader.error().text).c_str());
    return -1;
  }
  int bad = 0;
  // An undecodable entry is counted and the visit goes on, so one damaged entry does not hide the
  // points after it.
  base::Status read = (*reader)->ForEach([&](std::string_view key, const base::Result<buffer::IPoint>& point) {
    if (point) {
      visit(*point);
      return;
    }
    ++bad;
    std::fprintf(stderr, "korvi-pumping-logger-ctl: entry %s is not a point: %s\n", Printable(key).c_str(),
                 Printable(point.error().text).c_str());
  });
  // The read can fail after `visit` has seen some points. A caller that needs the whole buffer
  // must therefore test for -1 before using what it collected.
  if (!read) {
    std::fprintf(stderr, "korvi-pumping-logger-ctl: %s\n", Printable(read.error().text).c_str());
    return -1;
  }
  return bad;
}

// Whether the buffer in `dir` has a data file. Error: it cannot be told, for example because the tool's
// user may not look into `dir` ("cannot read the point buffer in <dir>: <dir>/data.mdb: Permission denied").
base::Result<bool> hasStore(const std::string& dir) {
  const std::string data = dir + "/data.mdb";
  if (::access(data.c_str(), F_OK) == 0) return true;
  // ENOENT also covers a missing directory, so a service that has stored nothing yet counts as
  // having no buffer. Other errors, such as a denied search of the directory, must not pass for
  // that.
  if (errno == ENOENT) return false;
  return std::unexpected(base::ErrnoError("cannot read the point buffer in " + dir + ": " + data, errno));
}

// What the status file says of the PLC link and the last delivery, as facts; the file is the running
// service's when its process id is that of the buffer's holder. With `json` each item is a fact of its own
// ("status_current" raw).
void addReportedFacts(Facts& facts, const std::optional<int>& holder, bool json) {
  base::Result<std::optional<frame::ServiceStatus>> read = frame::ReadStatusFile(frame::kStatusFileName);
  if (!read || !read->has_value()) {
    // Tells a status file that could not be read or parsed from one that is not there.
    facts.emplace_back("plc", !read ? "unknown: " + read.error().text
                                    : std::string("unknown (the service has written no status file here)"));
    return;
  }
  const frame::ServiceStatus& s = **read;
  // A holder with unknown process id cannot confirm the file. With process 4120 holding the
  // buffer, a file from 4120 is current and one from 3977 is left over from an earlier run.
  const bool current = holder && *holder > 0 && *holder == s.pid;
  // JSON keeps the items apart and states once, in status_current, whether they are current; the
  // text form joins them and repeats that remark on its lines.
  if (json) {
    facts.emplace_back("plc", s.test_mode ? "test mode" : s.plc);
    // In test mode there is no PLC link, so the keys that describe one are left out.
    if (!s.test_mode) {
      facts.emplace_back("plc_endpoint", s.endpoint);
      facts.emplace_back("plc_security", s.security);
      facts.emplace_back("plc_since", s.plc_since);
      facts.emplace_back("plc_error", s.plc_error);
    }
    facts.emplace_back("last_delivery", s.last_delivery);
    facts.emplace_back("status_pid", std::to_string(s.pid));
    facts.emplace_back("status_current", current ? "true" : "false");
    // Left out when the status file does not say, so that a missing key differs from "false".
    if (s.clock_plausible) facts.emplace_back("clock_plausible", *s.clock_plausible ? "true" : "false");
    return;
  }
  const std::string whose =
      current ? "" : base::Sprintf(" (last reported by process %ld, which no longer runs)", s.pid);
  std::string plc;
  if (s.test_mode) {
    plc = "none, test mode";
  } else {
    plc = s.plc + " (" + s.endpoint + ", " + s.security + ")";
    if (!s.plc_since.empty()) plc += " since " + s.plc_since;
    if (!s.plc_error.empty()) plc += ": " + s.plc_error;
  }
  facts.emplace_back("plc", plc + whose);
  facts.emplace_back("last_delivery",
                     (s.last_delivery.empty() ? "none since the service started at " + s.started : s.last_delivery) +
                         whose);
  if (std::string clock = frame::ClockText(s); !clock.empty()) facts.emplace_back("clock", clock + whose);
}

}  // namespace

int Status(bool json) {
  const std::string dir = frame::ReadEnvironment().storage_path;
  // Three outcomes: an error, no holder, or a holder. The error does not end the command; it
  // appears as the text of the "service" fact.
  base::Result<std::optional<int>> holder = buffer::LockHolder(dir);
  std::size_t count = 0;
  std::string oldest, newest;
  // Asked before eachPoint, which would report a missing store as an error; here that is an
  // ordinary state with 0 points.
  base::Result<bool> found = hasStore(dir);
  if (!found) {
    std::fprintf(stderr, "korvi-pumping-logger-ctl: %s\n", Printable(found.error().text).c_str());
    return 1;
  }
  const bool have_store = *found;
  int bad = 0;
  if (have_store) {
    bad = eachPoint(dir, [&](const buffer::IPoint& p) {
      ++count;
      // Times are RFC 3339 UTC with "Z": their text order is their time order.
      if (oldest.empty() || p.Time < oldest) oldest = p.Time;
      // Compared as text like the oldest time. The points need not come in time order, so both
      // ends are tracked.
      if (newest.empty() || p.Time > newest) newest = p.Time;
    });
    // Ends before any fact is printed, because a count from a partial read would mislead. A
    // positive number does not end the command and becomes a fact further down.
    if (bad < 0) return 1;
  }
  base::Result<std::uint64_t> size = buffer::DiskUsage(dir);

  Facts facts;
  // Must stay the first fact: the JSON form replaces facts[0] by "service_running".
  facts.emplace_back("service", holder ? serviceText(*holder) : "unknown: " + holder.error().text);
  addReportedFacts(facts, holder ? *holder : std::nullopt, json);
  facts.emplace_back("buffer", dir + (have_store ? "" : " (no buffer yet)"));
  facts.emplace_back("buffered_points", std::to_string(count));
  if (bad > 0) facts.emplace_back("unreadable_entries", std::to_string(bad));
  facts.emplace_back("oldest_point", oldest.empty() ? "-" : oldest);
  facts.emplace_back("newest_point", newest.empty() ? "-" : newest);
  facts.emplace_back("size_on_disk_bytes", size ? std::to_string(*size) : "0");
  // Stores the service moved aside as damaged; they wait for salvage (buffer export --store).
  std::vector<std::string> broken = buffer::BrokenStores(dir);
  if (json) {
    facts.emplace_back("broken_buffers", std::to_string(broken.size()));
    // Numbered from 1, as keys of one JSON object have to differ: two stores give broken_buffer_1
    // and broken_buffer_2. The text form may repeat its label.
    for (std::size_t i = 0; i < broken.size(); ++i) facts.emplace_back(base::Sprintf("broken_buffer_%zu", i + 1), broken[i]);
  } else {
    for (const std::string& b : broken) {
      facts.emplace_back("broken_buffer", b + " (moved aside as damaged; may hold " + buffer::MayHold(b) +
                                              "; salvage: korvi-pumping-logger-ctl buffer export --store " + b + " FILE)");
    }
  }
  const std::string cert_file = opcua::OpcuaOptions().cert_file;  // the service's, in its working directory
  facts.emplace_back("client_certificate", opcua::DescribeCertificateFile(cert_file));
  facts.emplace_back("next_client_certificate", opcua::DescribeCertificateFile(opcua::NextPairFile(cert_file)));
  if (json) {
    // Replaces the sentence meant for people with a plain true or false.
    facts[0] = {"service_running", holder && *holder ? "true" : "false"};
    // The keys listed hold numbers or booleans, which are to appear without quotes. A new fact of
    // that kind has to be added here.
    std::fputs(FactsJson(facts, {"service_running", "buffered_points", "unreadable_entries", "size_on_disk_bytes",
                                  "status_pid", "status_current", "broken_buffers", "clock_plausible"}).c_str(),
               stdout);
  } else {
    std::fputs(FactsText(facts).c_str(), stdout);
  }
  return 0;
}

int BufferList(bool json) {
  std::string out;
  // The lines are gathered in `out` and printed after the visit, while notes on bad entries go to
  // standard error as they occur.
  int bad = eachPoint(frame::ReadEnvironment().storage_path, [&](const buffer::IPoint& p) {
    if (json) {
      base::Result<std::string> line = buffer::EncodePoint(p);
      if (line) out += *line + "\n";
      return;
    }
    // 17 significant digits are enough to restore a double exactly; the price is that 0.1 prints
    // as 0.10000000000000001.
    out += base::Sprintf("%s  %s  %s  %s  %.17g\n", Printable(p.Time).c_str(), Printable(tag(p, "pumpstation")).c_str(),
                         Printable(tag(p, "source")).c_str(), Printable(tag(p, "destination")).c_str(), p.Value);
  });
  // Printed even when the read broke off, so what could be listed is seen; the exit code 1 marks
  // it as incomplete.
  std::fputs(out.c_str(), stdout);
  return bad == 0 ? 0 : 1;
}

base::Result<int> CreateExportFile(const std::string& file) {
  // O_EXCL makes the call fail when the name exists, even as a symbolic link, so an export does
  // not overwrite anything. Mode 0600 keeps the points readable by their owner only. The caller
  // owns the descriptor returned.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(base::ErrnoError("cannot write " + file + ": open " + file, errno));
  return fd;
}

namespace {

// Writes `out` into `fd`, the export file `file`, syncs and closes it; false (said on standard error) when
// that fails.
bool writeExport(const std::string& file, int fd, const std::string& out) {
  base::Status written = base::WriteAll(fd, out, file);
  // Some write errors surface only when the data reaches the disk, so success is not claimed
  // before the sync. After a failed write it is skipped and the first error is kept.
  if (written && ::fsync(fd) != 0) written = std::unexpected(base::ErrnoError("fsync " + file, errno));
  // close stands first in the condition, so the descriptor is closed after an earlier failure too;
  // its own error counts only when there is none yet.
  if (::close(fd) != 0 && written) written = std::unexpected(base::ErrnoError("close " + file, errno));
  if (!written) std::fprintf(stderr, "korvi-pumping-logger-ctl: cannot write %s: %s\n", file.c_str(), written.error().text.c_str());
  return written.has_value();
}

}  // namespace

// With "-" the points go to standard output and `fd` is not touched. Otherwise the function takes
// over `fd` and closes it on each path. `written` is set only after a complete write and is
// otherwise left as it came in.
int BufferExport(const std::string& file, int fd, bool& written) {
  std::string out;
  std::size_t count = 0;
  int bad = eachPoint(frame::ReadEnvironment().storage_path, [&](const buffer::IPoint& p) {
    base::Result<std::string> line = buffer::EncodePoint(p);
    if (!line) return;
    out += *line + "\n";
    ++count;
  });
  if (file == "-") {
    // Nothing has been printed yet, so a store that cannot be read through yields no partial
    // export.
    if (bad < 0) return 1;
    std::fputs(out.c_str(), stdout);
    return bad == 0 ? 0 : 1;
  }
  // writeExport, which would close the descriptor, is not reached on this path.
  if (bad < 0) {
    ::close(fd);
    return 1;
  }
  if (!writeExport(file, fd, out)) return 1;
  // Set even if some entries were undecodable: the file then holds the points that could be
  // encoded, and the exit code 1 tells of the others.
  written = true;
  std::printf("exported %zu points to %s\n", count, file.c_str());
  return bad == 0 ? 0 : 1;
}

int SalvageExport(const std::string& dir, const std::string& file, int fd, bool& written) {
  base::Result<buffer::Salvaged> salvaged = buffer::SalvagePoints(dir);
  if (!salvaged) {
    // No descriptor comes with "-", so `fd` may be negative here.
    if (fd >= 0) ::close(fd);
    std::fprintf(stderr, "korvi-pumping-logger-ctl: cannot salvage %s: %s\n", dir.c_str(), salvaged.error().text.c_str());
    return 1;
  }
  std::string out;
  std::size_t count = 0;
  for (const buffer::IPoint& p : salvaged->points) {
    // A point that cannot be encoded is left out and not counted, so the number reported matches
    // the lines written.
    base::Result<std::string> line = buffer::EncodePoint(p);
    if (!line) continue;
    out += *line + "\n";
    ++count;
  }
  if (file == "-") {
    std::fputs(out.c_str(), stdout);
  } else if (!writeExport(file, fd, out)) {
    return 1;
  } else {
    written = true;
  }
  // On standard error, so that "-" leaves standard output to the points.
  std::fprintf(stderr,
               "salvaged %zu points from %s%s%s; %zu entries could not be decoded. Points delivered before the "
               "store broke may be among them.\n",
               count, dir.c_str(), file == "-" ? "" : " to ", file == "-" ? "" : file.c_str(), salvaged->undecodable);
  // Reported apart from the undecodable entries, since the number of points behind the limit is
  // unknown. The shift by 20 turns bytes into MiB: 67108864 bytes would read 64.
  if (salvaged->cut_short) {
    std::fprintf(stderr, "The salvage stopped at its limit of %zu MiB: what lies further in the store was not read.\n",
                 buffer::SalvageLimits{}.max_bytes >> 20);
  }
  // 0 only when the whole store was read and its entries decoded; a partial salvage keeps its
  // output but returns 1.
  return salvaged->undecodable == 0 && !salvaged->cut_short ? 0 : 1;
}

int BufferPurge(bool yes, logging::Logger& log) {
  const std::string dir = frame::ReadEnvironment().storage_path;
  base::Result<bool> found = hasStore(dir);
  if (!found) {
    std::fprintf(stderr, "korvi-pumping-logger-ctl: %s; nothing was removed\n", Printable(found.error().text).c_str());
    return 1;
  }
  // No data file is a success, because the state asked for already holds; the store is not opened
  // in that case.
  if (!*found) {
    std::printf("no point buffer in %s: nothing to remove\n", dir.c_str());
    return 0;
  }
  base::Result<std::unique_ptr<buffer::Store>> store = buffer::Store::Open(dir, log);
  // The usual reason is a running service, so the lock is looked up to name its process. If no
  // holder is found, the error of the open itself is printed.
  if (!store) {
    base::Result<std::optional<int>> holder = buffer::LockHolder(dir);
    if (holder && *holder) {
      std::fprintf(stderr,
                   "korvi-pumping-logger-ctl: the service is running (process %d holds the buffer); stop it "
                   "first (systemctl stop korvi-pumping-logger), nothing was removed\n",
                   **holder);
    } else {
      std::fprintf(stderr, "korvi-pumping-logger-ctl: %s; nothing was removed\n", Printable(store.error().text).c_str());
    }
    return 1;
  }
  // Taken before the question so that the prompt can name the number, and used again in the
  // closing message.
  base::Result<std::size_t> before = (*store)->Count();
  if (!before) {
    std::fprintf(stderr, "korvi-pumping-logger-ctl: %s\n", Printable(before.error().text).c_str());
    return 1;
  }
  if (*before == 0) {
    std::printf("the point buffer in %s is empty: nothing to remove\n", dir.c_str());
    return 0;
  }
  if (!yes) {
    std::printf("Remove all %zu buffered points from %s? They are never delivered then. [y/N] ", *before, dir.c_str());
    // The prompt ends without a line break, so it could stay in the buffer while the program waits
    // for the answer.
    std::fflush(stdout);
    std::string answer;
    // Anything but "y", "Y" or "yes" declines, including an empty line and the end of input, so a
    // run without a terminal removes nothing unless `yes` is set.
    if (!std::getline(std::cin, answer) || (answer != "y" && answer != "Y" && answer != "yes")) {
      std::printf("nothing was removed\n");
      return 1;
    }
  }
  (*store)->FlushDB();
  // The flush gives no result to test here, so the points are counted again and success is claimed
  // only at zero.
  base::Result<std::size_t> after = (*store)->Count();
  if (!after || *after != 0) {
    std::fprintf(stderr, "korvi-pumping-logger-ctl: the points could not be removed\n");
    return 1;
  }
  std::printf("removed %zu points\n", *before);
  return 0;
}

}  // namespace ctl
