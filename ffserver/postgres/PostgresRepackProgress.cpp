// Weighing the steps of a pg_repack run.
#include "ffserver/postgres/PostgresRepackProgress.h"

#include <algorithm>

namespace ffserver {

namespace {

// Turns what is seen of each pack step into one fraction that only rises. The constructor splits
// the 0.8 left by the fixed shares between the copy and the index builds; each step's method then
// works out a position from the shares before it and passes it to reach().
constexpr double kSetupShare = 0.05;
constexpr double kApplyShare = 0.08;
constexpr double kSwapShare = 0.07;
constexpr double kIndexByteCost = 1.4; // an index byte's cost against a heap byte's
constexpr double kMost = 0.999;

} // namespace

PostgresRepackProgress::PostgresRepackProgress(std::int64_t heapBytes,
                                               std::vector<std::int64_t> indexBytes)
    : heapBytes_(std::max<std::int64_t>(heapBytes, 1)) {
    const double rest = 1.0 - kSetupShare - kApplyShare - kSwapShare;
    double total = static_cast<double>(heapBytes_);
    for (const auto bytes : indexBytes)
        total += kIndexByteCost * static_cast<double>(std::max<std::int64_t>(bytes, 1));
    // With a 170 MB heap and one 43 MB index the weighted total is 230.2, so the copy gets about
    // 0.59 and the index 0.21.
    copyShare_ = rest * static_cast<double>(heapBytes_) / total;
    for (const auto bytes : indexBytes)
        indexShares_.push_back(rest * kIndexByteCost *
                               static_cast<double>(std::max<std::int64_t>(bytes, 1)) / total);
}

void PostgresRepackProgress::reach(double value) {
    done_ = std::max(done_, std::min(value, kMost));
}

double PostgresRepackProgress::indexesStart() const {
    return kSetupShare + copyShare_;
}

void PostgresRepackProgress::copying(std::int64_t bytes) {
    const double within =
        std::clamp(static_cast<double>(bytes) / static_cast<double>(heapBytes_), 0.0, 0.99);
    reach(kSetupShare + copyShare_ * within);
}

void PostgresRepackProgress::startIndex(int position) {
    if (current_ >= 0)
        indexesDone_ += indexShares_[static_cast<std::size_t>(current_)];
    // A position outside the measured sizes becomes -1, so indexing() ignores that build and the
    // next call adds no share for it.
    current_ = position >= 0 && position < static_cast<int>(indexShares_.size()) ? position : -1;
    reach(indexesStart() + indexesDone_);
}

void PostgresRepackProgress::indexing(double fraction) {
    if (current_ < 0)
        return;
    reach(indexesStart() + indexesDone_ +
          indexShares_[static_cast<std::size_t>(current_)] * std::clamp(fraction, 0.0, 0.99));
}

void PostgresRepackProgress::applying(std::int64_t remaining) {
    // Raised before the division, so a log that grows gives 0 and not a negative share: 1000 rows,
    // then 250, gives 0.75 and a fraction of 0.91.
    mostInLog_ = std::max(mostInLog_, remaining);
    const double within =
        mostInLog_ == 0 ? 0.0
                        : 1.0 - static_cast<double>(remaining) / static_cast<double>(mostInLog_);
    const double start = 1.0 - kSwapShare - kApplyShare;
    reach(start + kApplyShare * std::clamp(within, 0.0, 0.99));
}

void PostgresRepackProgress::swapping() {
    reach(1.0 - kSwapShare);
}

} // namespace ffserver
