/*
 * Holds the process-wide worker placement behind a mutex, both created on first use. Readers get a
 * shared copy, so a placement already fetched stays alive when another replaces it.
 */
#include "scheduler/placement.h"

#include <mutex>

namespace ferrix::scheduler {
namespace {

std::mutex& PlacementMutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<WorkerPlacement>& Placement() {
  static std::shared_ptr<WorkerPlacement> placement;
  return placement;
}

}  // namespace

void SetServerPlacement(std::shared_ptr<WorkerPlacement> placement) {
  std::lock_guard lock(PlacementMutex());
  Placement() = std::move(placement);
}

std::shared_ptr<WorkerPlacement> ServerPlacement() {
  std::lock_guard lock(PlacementMutex());
  return Placement();
}

}  // namespace ferrix::scheduler
