/*
 * Keeps the health state and the list of work under way, and calls the listener after each report
 * taken and each piece of work ended. Reports go through report(), which changes the state under
 * mu_ and releases it before changed() takes listener_mu_. The listener can therefore call Read()
 * or Overdue(), which lock mu_, without a deadlock.
 */
#include "base/health.h"

#include <utility>
#include <vector>

namespace base {

std::uint64_t Health::BeginWork(const char* what, std::chrono::seconds limit) {
  // Ids start at 1, so 0 is free to mean "not tracked"; Busy then skips EndWork.
  if (!enabled()) return 0;
  auto due = clock_.NowSteady() + limit;
  std::lock_guard lock(mu_);
  work_.push_back({++last_work_, what, due});
  return last_work_;
}

void Health::EndWork(std::uint64_t id) {
  {
    std::lock_guard lock(mu_);
    std::erase_if(work_, [id](const Work& w) { return w.id == id; });
  }
  changed();
}

void Health::Enable(std::function<void()> changed) {
  {
    std::lock_guard lock(listener_mu_);
    changed_ = std::move(changed);
  }
  // Set after the listener is in place, so the first report let through already finds it.
  enabled_.store(true, std::memory_order_release);
}

void Health::RemoveListener() {
  std::lock_guard lock(listener_mu_);
  changed_ = nullptr;
}

void Health::changed() {
  std::lock_guard lock(listener_mu_);
  if (changed_) changed_();
}

template <class F>
void Health::report(F&& change) {
  if (!enabled()) return;
  {
    std::lock_guard lock(mu_);
    change(state_);
  }
  changed();
}

void Health::Ready() {
  report([](Snapshot& s) { s.ready = true; });
}

void Health::Connected() {
  report([this](Snapshot& s) {
    // The time moves only when the link changes state; a repeated connect is counted but keeps the
    // old time.
    if (s.link != Link::kConnected) s.link_since = clock_.NowUtc();
    s.link = Link::kConnected;
    s.link_error.clear();
    ++s.plc_connects;
  });
}

void Health::ConnectFailed(std::string error) {
  report([&](Snapshot& s) {
    if (s.link != Link::kUnreachable) s.link_since = clock_.NowUtc();
    s.link = Link::kUnreachable;
    s.link_error = std::move(error);
    ++s.plc_connect_failures;
  });
}

void Health::Delivered(std::chrono::system_clock::time_point at) {
  report([&](Snapshot& s) { s.last_delivery = at; });
}

void Health::Event(Outcome outcome, std::chrono::system_clock::time_point at) {
  report([&](Snapshot& s) {
    ++s.events[static_cast<std::size_t>(outcome)];
    s.last_event = at;
  });
}

void Health::ApiRequest(bool ok) {
  report([&](Snapshot& s) { ++(ok ? s.api_requests_ok : s.api_requests_failed); });
}

void Health::ClientCertificate(std::optional<std::chrono::system_clock::time_point> expiry) {
  report([&](Snapshot& s) { s.client_certificate_expiry = expiry; });
}

void Health::PlcCertificate(std::optional<std::chrono::system_clock::time_point> expiry) {
  report([&](Snapshot& s) { s.plc_certificate_expiry = expiry; });
}

Health::Snapshot Health::Read() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::string Health::Overdue(std::chrono::steady_clock::time_point now) const {
  std::lock_guard lock(mu_);
  const Work* worst = nullptr;
  for (const Work& w : work_) {
    // Work due exactly at `now` is not late yet. With dues at 100 s and 130 s and `now` at 145.4
    // s, the first is chosen and shown as 45 s, the fraction being cut off.
    if (w.due < now && (worst == nullptr || w.due < worst->due)) worst = &w;
  }
  if (worst == nullptr) return {};
  auto late = std::chrono::duration_cast<std::chrono::seconds>(now - worst->due).count();
  return std::string(worst->what) + " (" + std::to_string(late) + " s past its limit)";
}

}  // namespace base
