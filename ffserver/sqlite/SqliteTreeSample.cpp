// Random descents through one b-tree of a table file.
#include "ffserver/sqlite/SqliteTreeSample.h"

#include "ffserver/sqlite/SqlitePageFile.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <unordered_map>

namespace ffserver {

namespace {

// SQLite's cursors go no deeper than 20 pages; a deeper path loops or is damaged.
constexpr int kDeepest = 20;
// How many descents between two looks at a stop request, and how many tell a small tree.
constexpr int kDescentsPerLook = 16;

// The mean of one quantity's per-descent estimates and its standard error.
class Spread {
public:
    void add(double value) {
        ++n_;
        sum_ += value;
        squares_ += value * value;
    }
    double mean() const { return n_ > 0 ? sum_ / n_ : 0; }
    double standardError() const {
        if (n_ < 2)
            return 0;
        const double variance = std::max(0.0, (squares_ - sum_ * sum_ / n_) / (n_ - 1));
        return std::sqrt(variance / n_);
    }

private:
    double n_ = 0;
    double sum_ = 0;
    double squares_ = 0;
};

// The ratio of two quantities' per-descent estimates (the unused share of the tree's bytes)
// and its standard error, as a ratio estimator has it: from the spread of each descent's
// numerator about the ratio times its denominator, so that what the two share (the
// descent's weight) cancels out.
class RatioSpread {
public:
    void add(double top, double bottom) {
        ++n_;
        top_ += top;
        bottom_ += bottom;
        tops_ += top * top;
        bottoms_ += bottom * bottom;
        products_ += top * bottom;
    }
    double ratio() const { return bottom_ > 0 ? top_ / bottom_ : 0; }
    double standardError() const {
        if (n_ < 2 || bottom_ <= 0)
            return 0;
        const double r = ratio();
        const double spread =
            std::max(0.0, tops_ - 2 * r * products_ + r * r * bottoms_) / (n_ - 1);
        return std::sqrt(spread / n_) / (bottom_ / n_);
    }

private:
    double n_ = 0;
    double top_ = 0, bottom_ = 0, tops_ = 0, bottoms_ = 0, products_ = 0;
};

} // namespace

Status sampleTree(SqlitePageFile& file, std::uint32_t root, const TreeSampling& sampling,
                  const TaskProgress& progress, TreeEstimate& estimate) {
    estimate = TreeEstimate{};
    std::unordered_map<std::uint32_t, BtreePage> seen;
    std::mt19937_64 pick(sampling.seed ^ (std::uint64_t{root} * 0x9E3779B97F4A7C15ULL));
    const auto pageSize = static_cast<double>(file.pageSize());
    bool index = false;
    Spread pages, unused;
    RatioSpread unusedShare;
    for (int descent = 0; descent < sampling.mostDescents; ++descent) {
        if (descent == kDescentsPerLook && pages.mean() < sampling.fewerPagesThan)
            break;
        // Enough once the tree's size and the unused share of its bytes are known closely
        // enough: the share to within a part of itself or, in a tree with next to none
        // unused, to within a fifth of that part of the whole.
        if (descent >= sampling.leastDescents &&
            pages.standardError() <= sampling.closeEnough * pages.mean() &&
            (unusedShare.standardError() <= sampling.closeEnough * unusedShare.ratio() ||
             unusedShare.standardError() <= sampling.closeEnough * 0.2))
            break;
        if (descent % kDescentsPerLook == 0 && progress.stopRequested())
            return kServerShuttingDown;
        std::uint32_t number = root;
        double weight = 1; // how many pages of this depth the page stands for
        double pagesHere = 0, unusedHere = 0;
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
                return Status(kCorruptTable, "page " + std::to_string(number) + ": a " +
                                                 (page.index ? "index" : "table") +
                                                 " page inside the other kind's b-tree");
            pagesHere += weight;
            unusedHere += weight * static_cast<double>(page.unusedBytes);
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
        pages.add(pagesHere);
        unused.add(unusedHere);
        unusedShare.add(unusedHere, pagesHere * pageSize);
        ++estimate.descents;
    }
    if (estimate.descents == 0)
        return kOk;
    const double n = estimate.descents;
    estimate.pages = pages.mean();
    estimate.unused = unused.mean();
    for (double* sum : {&estimate.leafPages, &estimate.leafCells, &estimate.leafUsed,
                        &estimate.overflowPages, &estimate.overflowUnused})
        *sum /= n;
    return kOk;
}

} // namespace ffserver
