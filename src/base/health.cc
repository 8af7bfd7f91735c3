#include "base/health.h"

#include <utility>

namespace base {

Health::Busy::Busy(Health& health, const char* what, std::chrono::seconds limit) : what_(what) {
  if (!health.enabled()) return;
  health_ = &health;
  due_ = health.clock_.NowSteady() + limit;
  std::lock_guard lock(health.mu_);
  next_ = health.busy_;
  if (next_ != nullptr) next_->prev_ = this;
  health.busy_ = this;
}

Health::Busy::~Busy() {
  if (health_ == nullptr) return;
  {
    std::lock_guard lock(health_->mu_);
    if (prev_ != nullptr) {
      prev_->next_ = next_;
    } else {
      health_->busy_ = next_;
    }
    if (next_ != nullptr) next_->prev_ = prev_;
  }
  health_->changed();
}

void Health::Enable(std::function<void()> changed) {
  {
    std::lock_guard lock(listener_mu_);
    changed_ = std::move(changed);
  }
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
  const Busy* worst = nullptr;
  for (const Busy* b = busy_; b != nullptr; b = b->next_) {
    if (b->due_ < now && (worst == nullptr || b->due_ < worst->due_)) worst = b;
  }
  if (worst == nullptr) return {};
  auto late = std::chrono::duration_cast<std::chrono::seconds>(now - worst->due_).count();
  return std::string(worst->what_) + " (" + std::to_string(late) + " s past its limit)";
}

Health& ProcessHealth() {
  static Health* health = new Health();  // never destroyed: threads may report until the process ends
  return *health;
}

}  // namespace base
