// Estimates one b-tree's pages and their fill from random root-to-leaf descents, reading a
// few hundred pages however large the tree is.
//
// Knuth's estimator: a descent that picks one child at random on every interior page
// reaches a page of depth d having passed fan-outs f1 .. fd; f1 * .. * fd pages are like it,
// so the page stands for that many. Summed over the pages of one descent, that is an
// unbiased estimate of the tree's page count, leaf count, cells and unused bytes; the mean
// over the descents is the estimate, and the spread of the descents' estimates says how
// close it is. SQLite's b-trees are balanced and their interior pages of one level near
// alike in fan-out, so a few dozen to a few hundred descents come within a few percent.
// The cells' overflow pages are estimated the same way, from the payload sizes of the cells
// on the pages passed.
#pragma once

#include "ffserver/engine/AliasStorage.h"

#include <cstdint>

namespace ffserver {

class SqlitePageFile;

// One b-tree's estimated figures (means over the descents).
struct TreeEstimate {
    double pages = 0;  // leaf and interior pages
    double unused = 0; // their unused bytes
    double leafPages = 0;
    double leafCells = 0;
    double leafUsed = 0; // the leaves' used bytes, their headers included
    double overflowPages = 0;
    double overflowUnused = 0;
    int descents = 0; // how many descents the means are of
};

// How many descents sampleTree makes.
struct TreeSampling {
    int leastDescents = 32;    // made always (but for a small tree)
    int mostDescents = 512;    // made at most
    double closeEnough = 0.04; // the standard error, as a share of what is estimated, to stop at
    double fewerPagesThan = 0; // a tree found smaller after the first few is left (see below)
    std::uint64_t seed = 0x5eed;
};

// Makes random descents of the b-tree whose root is page `root` of `file`, the children
// picked by a generator seeded with `sampling.seed` and the root (the same file gives the
// same figures), into `estimate`: at least `leastDescents`, then until the standard errors of
// the tree's page count and of the unused share of its bytes are within `closeEnough` of them
// (or, for the share of a tree with next to nothing unused, within a fifth of
// `closeEnough`), at most `mostDescents`. After the first few, stops early when the tree looks
// smaller than `fewerPagesThan` (a caller reads such a tree whole instead). Reads each page once
// however often it is passed. Asks `progress` every few descents whether to stop
// (kServerShuttingDown). A damaged page, a page of the wrong kind for its tree or a tree
// deeper than SQLite makes one answers kCorruptTable with the reason. Blocks on the reads;
// never throws but for memory.
Status sampleTree(SqlitePageFile& file, std::uint32_t root, const TreeSampling& sampling,
                  const TaskProgress& progress, TreeEstimate& estimate);

} // namespace ffserver
