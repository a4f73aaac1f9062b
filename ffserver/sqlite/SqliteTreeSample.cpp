// Random descents through one b-tree of a table file.
#include "ffserver/sqlite/SqliteTreeSample.h"

#include "ffserver/sqlite/SqlitePageFile.h"

#include <random>
#include <unordered_map>

namespace ffserver {

namespace {

// SQLite's cursors go no deeper than 20 pages; a deeper path loops or is damaged.
constexpr int kDeepest = 20;
// How many descents between two looks at a stop request, and how many tell a small tree.
constexpr int kDescentsPerLook = 16;

} // namespace

Status sampleTree(SqlitePageFile& file, std::uint32_t root, int descents, std::uint64_t seed,
                  double fewerPagesThan, const TaskProgress& progress, TreeEstimate& estimate) {
    estimate = TreeEstimate{};
    if (descents < 1)
        return kOk;
    std::unordered_map<std::uint32_t, BtreePage> seen;
    std::mt19937_64 pick(seed ^ (std::uint64_t{root} * 0x9E3779B97F4A7C15ULL));
    const auto pageSize = static_cast<double>(file.pageSize());
    bool index = false;
    for (int descent = 0; descent < descents; ++descent) {
        if (descent == kDescentsPerLook &&
            estimate.pages < fewerPagesThan * static_cast<double>(descent))
            break;
        if (descent % kDescentsPerLook == 0 && progress.stopRequested())
            return kServerShuttingDown;
        std::uint32_t number = root;
        double weight = 1; // how many pages of this depth the page stands for
        for (int depth = 0;; ++depth) {
            if (depth == kDeepest)
                return Status(kCorruptTable, "page " + std::to_string(root) +
                                                 ": its b-tree is deeper than " +
                                                 std::to_string(kDeepest) + " pages");
            auto found = seen.find(number);
            if (found == seen.end()) {
                BtreePage page;
                if (const Status read = file.page(number, page); !read.ok())
                    return read;
                found = seen.emplace(number, std::move(page)).first;
            }
            const BtreePage& page = found->second;
            if (depth == 0)
                index = page.index;
            else if (page.index != index)
                return Status(kCorruptTable, "page " + std::to_string(number) +
                                                 ": a " + (page.index ? "index" : "table") +
                                                 " page inside the other kind's b-tree");
            estimate.pages += weight;
            estimate.unused += weight * static_cast<double>(page.unusedBytes);
            estimate.overflowPages += weight * static_cast<double>(page.overflowPages);
            estimate.overflowUnused += weight * static_cast<double>(page.overflowUnused);
            if (page.leaf) {
                estimate.leafPages += weight;
                estimate.leafCells += weight * static_cast<double>(page.cells);
                estimate.leafUsed += weight * (pageSize - static_cast<double>(page.unusedBytes));
                break;
            }
            std::uniform_int_distribution<std::size_t> child(0, page.children.size() - 1);
            weight *= static_cast<double>(page.children.size());
            number = page.children[child(pick)];
        }
        ++estimate.descents;
    }
    const double n = estimate.descents;
    for (double* sum : {&estimate.pages, &estimate.unused, &estimate.leafPages,
                        &estimate.leafCells, &estimate.leafUsed, &estimate.overflowPages,
                        &estimate.overflowUnused})
        *sum /= n;
    return kOk;
}

} // namespace ffserver
