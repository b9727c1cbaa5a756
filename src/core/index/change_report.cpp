/*
 * Reports one set of folder changes to the server in two stages. First it sends the removed paths
 * as removals, then it hands the created and changed folders to the indexer in one call. Each path
 * is kept only when the sandbox finds a shared root for its normalized form. Created folders are
 * walked with everything below them, and changed folders only one level deep. It gives the
 * activity text, or nothing when the set held no folders and no removal was sent.
 */
#include "core/index/change_report.h"

#include "core/base/user_text.h"
#include "core/base/utf8.h"
#include "core/files/paths.h"
#include "core/files/sandbox.h"
#include "core/index/indexer.h"
#include "core/net/api.h"

#include <algorithm>

namespace obrisk {
namespace {

// Removals per upload call.
constexpr size_t kRemovalSlice = 500;

}  // namespace

QCoro::Task<std::optional<std::string>> reportChanges(FolderChanges changes, std::shared_ptr<AgentApi> api,
                                                      std::shared_ptr<Indexer> indexer,
                                                      std::shared_ptr<const Sandbox> sandbox) {
    const auto shared = [&sandbox](const std::string& path) {
        return sandbox->rootOf(paths::normalize(path)).has_value();
    };
    std::vector<std::string> removed;
    for (const std::string& path : changes.removed) {
        // A name that is not UTF-8 was never indexed and cannot be sent.
        if (shared(path) && isValidUtf8(path)) removed.push_back(path);
    }
    // For example, 1,201 removals go out as slices of 500, 500 and 201.
    for (size_t start = 0; start < removed.size(); start += kRemovalSlice) {
        const size_t end = std::min(removed.size(), start + kRemovalSlice);
        // Each slice is awaited before the next is sent. A failure ends the report and propagates.
        co_await api->index({}, std::vector<std::string>(removed.begin() + start, removed.begin() + end));
    }
    std::vector<IndexTarget> targets;
    for (const std::string& folder : changes.created) {
        if (shared(folder)) targets.push_back({folder, true});
    }
    for (const std::string& folder : changes.changed) {
        if (shared(folder)) targets.push_back({folder, false});
    }
    // One call for all targets lets the indexer walk the next folder while the one before it
    // uploads.
    co_await indexer->indexPaths(std::move(targets));
    const size_t n = changes.changed.size() + changes.created.size();
    if (n == 0 && removed.empty()) co_return std::nullopt;
    co_return translatedCountText("Agent", QT_TRANSLATE_N_NOOP("Agent", "Updated %1 changed folders"), int64_t(n),
                                  std::to_string(n));
}

}  // namespace obrisk
