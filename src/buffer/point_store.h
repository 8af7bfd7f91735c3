// What the delivery policy needs of the point buffer. The LMDB store implements it; tests may fake it.
#pragma once

#include <span>
#include <vector>

#include "base/error.h"
#include "buffer/point.h"

namespace buffer {

class PointStore {
 public:
  virtual ~PointStore() = default;

  // Up to 1000 buffered points, lowest keys first; empty when nothing is buffered. Never fails: values that
  // do not decode are logged and passed over, and a listing that stops on an error of the store logs it
  // and returns what was read before.
  virtual std::vector<IPoint> GetExistingPoints() = 0;

  // Stores every point under its content key, all or nothing, durably on disk before it returns.
  // Success for an empty list. Error: nothing of the list was stored.
  virtual base::Status SavePoints(std::span<const IPoint> points) = 0;

  // Removes a delivered batch, as returned by GetExistingPoints. Success for an empty list.
  virtual base::Status DeleteExistingPoints(std::span<const IPoint> points) = 0;
};

}  // namespace buffer
