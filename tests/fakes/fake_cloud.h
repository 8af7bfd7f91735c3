// Fakes of the API and the point buffer for the delivery and publisher tests.
#pragma once

#include <algorithm>
#include <deque>
#include <vector>

#include "buffer/point_store.h"
#include "cloud/api_client.h"

namespace cloudtest {

// Records every post; answers from a queue of results, then success.
class FakePoster : public cloud::PointPoster {
 public:
  // The batch is recorded before an answer is chosen, so failed posts show up in `posts` too.
  base::Status postPoints(std::span<const buffer::IPoint> points) override {
    posts.emplace_back(points.begin(), points.end());
    if (answers.empty()) return {};
    base::Status s = answers.front();
    answers.pop_front();
    return s;
  }
  // Answers are used first in, first out: this applies to the first post not already covered by a
  // queued answer, and two calls fail two posts.
  void FailNextPost(std::string text) { answers.push_back(base::Fail(std::move(text))); }
  // Queued ahead of a failure, it lets one post through first: accept, then fail makes the second
  // post fail.
  void AcceptNextPost() { answers.push_back({}); }

  std::vector<std::vector<buffer::IPoint>> posts;
  std::deque<base::Status> answers;
};

// An in-memory buffer in insertion order that fails on demand.
class FakeStore : public buffer::PointStore {
 public:
  std::vector<buffer::IPoint> GetExistingPoints() override {
    // One read returns at most the 1000 oldest points; with 1500 stored, the last 500 appear only
    // as earlier ones are deleted.
    std::size_t n = std::min<std::size_t>(points.size(), 1000);
    return {points.begin(), points.begin() + static_cast<std::ptrdiff_t>(n)};
  }
  base::Status SavePoints(std::span<const buffer::IPoint> list) override {
    // The error stays in force, with nothing stored, until the test empties `save_error`.
    if (!save_error.empty()) return base::Fail(save_error);
    for (const auto& p : list) {
      // A point equal to a stored one is skipped, including a repeat within `list`, since each is
      // added before the next is checked.
      if (std::find(points.begin(), points.end(), p) == points.end()) points.push_back(p);
    }
    return {};
  }
  base::Status DeleteExistingPoints(std::span<const buffer::IPoint> list) override {
    if (!delete_error.empty()) return base::Fail(delete_error);
    // Points that are not stored are ignored, so deleting twice still succeeds.
    for (const auto& p : list) std::erase(points, p);
    return {};
  }

  std::vector<buffer::IPoint> points;
  std::string save_error;
  std::string delete_error;
};

inline buffer::IPoint PointN(int n) {
  buffer::IPoint p;
  p.Measurement = "logPumping";
  p.Time = "2025-06-30T08:15:00Z";
  p.Value = n;
  return p;
}

// Values run upwards from `first`: PointsN(3, 2) gives 3 and 4.
inline std::vector<buffer::IPoint> PointsN(int first, int count) {
  std::vector<buffer::IPoint> out;
  for (int i = first; i < first + count; ++i) out.push_back(PointN(i));
  return out;
}

}  // namespace cloudtest
