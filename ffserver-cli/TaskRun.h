// A run of server tasks over the tables of one alias, as `ffserver rebuild`, `pack` and
// `check` start them: what each table needs, started one after the other per table, with up
// to --jobs tables at once, their progress drawn on a terminal and a line or JSON record per
// task as it ends.
#pragma once

#include "ffserver-cli/Commands.h"
#include "ffserver-cli/WasteThreshold.h"
#include "wire/SpaceFigures.h"

#include <optional>
#include <string>
#include <vector>

namespace ff {
class TffDatabase;
}

namespace ffserver::cli {

// What a run does and how it reports.
struct RunOptions {
    const char* command = "rebuild"; // the command's name, for messages
    ClientOptions client;
    std::string alias;
    std::optional<std::string> table; // one table; empty: every table of the alias
    std::optional<std::string> index; // one index of that table (number or name)
    bool indexes = true;              // rebuild indexes (false: a pack alone, or a check)
    bool pack = false;                // pack each table first
    bool online = false;              // packs keep the table readable and writable
    bool check = false;               // measure each table's space, change nothing
    // Measure first, then pack and rebuild only what crosses it.
    std::optional<WasteThreshold> ifWasted;
    bool json = false;
    int jobs = 1;
};

// The alias and the tables a run works on, as the server names them, and the database open
// on that alias. `options.alias` and `options.table` are matched as chooseName does and
// replaced by the server's spelling. Blocks on the server. Returns 0 with `tables` filled, or
// the exit status after printing why to stderr (2: unknown alias or table, no connection).
int openRun(RunOptions& options, ff::TffDatabase& database, std::vector<std::string>& tables);

// Runs every table of `tables` through the server of `database` (open on the alias); blocks
// until every task has ended. Returns the exit status: 0 when all went well, 1 when a task
// failed. Rebuilds and packs stop at the first failure (the window's rule); checks go on with
// the other tables. A table the server may not change or read is skipped with a line that
// says why. The first SIGINT or SIGTERM cancels the running tasks. Throws UsageError for an
// index that the table does not have, EffDatabaseError for a lost connection. `measured`,
// when given, receives each checked table's figures in the order they end.
// The number of --jobs: 1 to 64. Throws UsageError otherwise.
int parseJobs(const std::string& value);

int runTableTasks(const RunOptions& options, ff::TffDatabase& database,
                  const std::vector<std::string>& tables,
                  std::vector<wire::TableSpace>* measured = nullptr);

} // namespace ffserver::cli
