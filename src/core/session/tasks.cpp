/*
 * Fetches the targets of one kind and hands back their names, keeping the full records in the
 * shared lists only while the caller's generation is still the current one.
 */
#include "session/tasks.h"

#include <utility>

namespace session {

std::optional<std::vector<std::string>> Enumerate(TargetKind kind, const TargetSource& targets, Lists& lists,
                                                  std::uint64_t gen) {
  std::vector<std::string> names;
  switch (kind) {
    case TargetKind::Monitor: {
      auto found = targets.monitors();
      for (const auto& m : found) names.push_back(m.DisplayName());
      std::lock_guard lock(lists.mu);
      // Compared under the lock that also covers the store, so a generation set under it cannot
      // slip in between the two.
      if (gen != lists.refreshGen) return std::nullopt;
      lists.monitors = std::move(found);
      break;
    }
    case TargetKind::Window: {
      auto found = targets.windows();
      names = winlist::Titles(found);
      std::lock_guard lock(lists.mu);
      if (gen != lists.refreshGen) return std::nullopt;
      lists.windows = std::move(found);
      break;
    }
    case TargetKind::Camera: {
      auto found = targets.cameras();
      names = found;
      std::lock_guard lock(lists.mu);
      if (gen != lists.refreshGen) return std::nullopt;
      lists.cameras = std::move(found);
      break;
    }
    // No generation check here: the result is an empty list, not nullopt.
    case TargetKind::None: break;
  }
  return names;
}

}  // namespace session
