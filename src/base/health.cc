#include "base/health.h"

#include <utility>

namespace base {

Health::Busy::Busy(Health& health, const char* what, std::chrono::seconds limit) : what_(what) {
  if (!health.enabled()) return;
  health_ = &health;
  due_ = std::chrono::steady_clock::now() + limit;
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

void Health::Ready() {
  if (!enabled()) return;
  {
    std::lock_guard lock(mu_);
    state_.ready = true;
  }
  changed();
}

void Health::Connected() {
  if (!enabled()) return;
  {
    std::lock_guard lock(mu_);
    if (state_.link != Link::kConnected) state_.link_since = std::chrono::system_clock::now();
    state_.link = Link::kConnected;
    state_.link_error.clear();
  }
  changed();
}

void Health::ConnectFailed(std::string error) {
  if (!enabled()) return;
  {
    std::lock_guard lock(mu_);
    if (state_.link != Link::kUnreachable) state_.link_since = std::chrono::system_clock::now();
    state_.link = Link::kUnreachable;
    state_.link_error = std::move(error);
  }
  changed();
}

void Health::Delivered(std::chrono::system_clock::time_point at) {
  if (!enabled()) return;
  {
    std::lock_guard lock(mu_);
    state_.last_delivery = at;
  }
  changed();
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
