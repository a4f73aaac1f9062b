// ffserver rebuild / ffserver pack: the window's three runs from the command line, and runs
// limited to what wastes space.
#include "ff/EffDatabaseError.h"
#include "ff/TffDatabase.h"
#include "ffserver-cli/Commands.h"
#include "ffserver-cli/TaskRun.h"
#include "util/Util.h"

#include <cstdio>

namespace ffserver::cli {

namespace {

// Always printed to stdout, since usage errors in run() only point to --help instead of printing
// it.
void printHelp(bool pack) {
    if (pack)
        std::fputs("usage: ffserver pack ALIAS TABLE [--online] [--json] [--server HOST:PORT]\n"
                   "                     [--config FILE]\n"
                   "\n"
                   "Packs one table: drops the space of its deleted rows.\n",
                   stdout);
    else
        std::fputs("usage: ffserver rebuild ALIAS [TABLE [INDEX]] [--pack [--online]] [--jobs N]\n"
                   "                        [--if-wasted PCT[,MIN-SIZE]] [--json]\n"
                   "                        [--server HOST:PORT] [--config FILE]\n"
                   "\n"
                   "Rebuilds the indexes of every table of ALIAS, of one TABLE, or one INDEX\n"
                   "(its number, 0 first, or its name) of a table, as the window's buttons do:\n"
                   "with --pack each table is packed first, then its indexes are rebuilt in\n"
                   "number order. --jobs N works on up to N tables at once (never two tasks on\n"
                   "one table).\n"
                   "\n"
                   "--if-wasted PCT[,MIN-SIZE] measures each table first (as ffserver check\n"
                   "does) and packs a table (with --pack), or rebuilds an index, only when at\n"
                   "least PCT percent of it is reclaimable and it is at least MIN-SIZE large\n"
                   "(default 1M; sizes such as 512k, 8M, 1G, in units of 1024). Index 0, the\n"
                   "pass over the rows, goes with the table's own figure. A packed table is\n"
                   "measured again before its indexes are chosen, since the pack rebuilt them.\n"
                   "Each one left alone has a 'skipped' line that says why, or with --json an\n"
                   "object {\"skipped\":true,...,\"kind\":\"pack\"|\"rebuild\",\"space\":{...},\n"
                   "\"reason\":\"2.1 % wasted, below 20 %\"} with the figure it went by. The\n"
                   "checks print nothing of their own unless one fails, which ends the run.\n",
                   stdout);
    std::fputs("\n"
               "--online packs a PostgreSQL table while it stays readable and writable (with\n"
               "pg_repack; the alias setting alias-pack NAME = online does that for every\n"
               "pack); other aliases refuse it and say why.\n"
               "\n"
               "On a terminal each running task has a line that shows its progress; otherwise\n"
               "one line is printed per task as it ends. --json prints one JSON object per\n"
               "task as it ends: task, alias, table, index, indexName, kind, started, rows,\n"
               "elapsedMs, percent, finished, sizeBefore and sizeAfter (a pack), online and\n"
               "lockHeldMs, spaceBefore and spaceAfter (the figures before and after), result,\n"
               "resultText and reason (what a failure concerns and why).\n"
               "\n"
               "An alias run skips each table the server may not change (another role's) with\n"
               "a 'skipped' line, or a JSON object with \"skipped\":true, that says why.\n"
               "Names match as spelt, or ignoring case when only one name fits.\n"
               "\n",
               stdout);
    std::fputs(clientOptionsHelp(), stdout);
    std::fputs("\n"
               "Exit status: 0 every task done (skipped tables and indexes do not count); 1 a\n"
               "task failed (the rest of the run is not started); 2 bad usage, an unknown\n"
               "alias, table or index, or no connection.\n",
               stdout);
}

// Does the work of both commands. It parses and checks the arguments, sets up the client, lets
// openRun open `database` and fill `tables`, and hands both to runTableTasks, whose result is the
// exit code. Errors in the arguments are caught in the first try block, which adds a pointer to
// --help; errors during the run are caught in the second, which does not. Both give 2.
int run(const Args& args, bool packOnly) {
    const char* command = packOnly ? "pack" : "rebuild";
    RunOptions options;
    options.command = command;
    // The pack command starts with packing on and indexes off, rebuild the other way round. --pack
    // then only adds packing, so `rebuild A --pack` has both steps on.
    options.pack = packOnly;
    options.indexes = !packOnly;
    std::vector<std::string> positional;
    try {
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& a = args[i];
            // Help wins over whatever follows it, but a bad argument before it has already ended
            // the loop with an error.
            if (a == "--help" || a == "-h") {
                printHelp(packOnly);
                return 0;
            }
            // Takes the options shared by the client commands and moves `i` past their values. It
            // throws UsageError for a missing value, which the catch below reports.
            if (takeClientOption(args, i, options.client))
                continue;
            // The tests with !packOnly fail for the pack command, so `ffserver pack A T --jobs 2`
            // ends at the unknown option. When --jobs or --if-wasted is the last argument, its
            // parser gets an empty string, which keeps args[++i] within bounds.
            if (a == "--json")
                options.json = true;
            else if (a == "--online")
                options.online = true;
            else if (a == "--pack" && !packOnly)
                options.pack = true;
            else if (a == "--jobs" && !packOnly)
                options.jobs = parseJobs(i + 1 < args.size() ? args[++i] : "");
            else if (a == "--if-wasted" && !packOnly)
                options.ifWasted = parseWasteThreshold(i + 1 < args.size() ? args[++i] : "");
            else if (!a.empty() && a[0] == '-')
                throw UsageError("unknown option " + a);
            else
                positional.push_back(a);
        }
        // Pack takes exactly ALIAS and TABLE; rebuild takes one to three names. The accesses to
        // `positional` below rely on this check.
        const std::size_t most = packOnly ? 2 : 3;
        const std::size_t least = packOnly ? 2 : 1;
        if (positional.size() < least || positional.size() > most)
            throw UsageError(packOnly ? "needs ALIAS and TABLE" : "needs ALIAS [TABLE [INDEX]]");
        options.alias = positional[0];
        if (positional.size() > 1)
            options.table = positional[1];
        // Kept as typed, because INDEX may be a number or a name.
        if (positional.size() > 2)
            options.index = positional[2];
        // One index cannot be combined with packing: `rebuild A T 0 --pack` is refused, while
        // `rebuild A T --pack` goes on.
        if (packOnly)
            options.index.reset();
        else if (options.index && options.pack)
            throw UsageError("--pack goes with a table or an alias run, not with one index");
        // Must come after the whole loop, since --online may be typed before --pack. The pack
        // command always passes, as its `pack` was set at the start; `rebuild A --online` does
        // not.
        if (options.online && !options.pack)
            throw UsageError("--online says how to pack, and this run packs nothing: add --pack");
        // Comes last so that the client library is touched only after the arguments have passed.
        // Its UsageError for --server together with --config is reported like the others; a
        // std::runtime_error for a bad client configuration file is not caught here and leaves the
        // function.
        setUpClient(options.client);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "ffserver %s: %s (see ffserver %s --help)\n", command, e.what(),
                     command);
        return 2;
    }

    // Declared outside the try block because openRun and runTableTasks work on the same database
    // object and table list.
    ff::TffDatabase database;
    std::vector<std::string> tables;
    // Any status but 0 is already the exit code, and no task is started. The call stands outside
    // both try blocks, so an exception from it would pass to the caller.
    if (const int status = openRun(options, database, tables); status != 0)
        return status;
    try {
        return runTableTasks(options, database, tables);
    } catch (const UsageError& e) {
        // A usage error can still arise after the run was opened; it exits with 2 like those found
        // while parsing.
        std::fprintf(stderr, "ffserver %s: %s\n", command, e.what());
        return 2;
    } catch (const ff::EffDatabaseError& e) {
        // The text of a database error goes through displayableLines before it reaches the
        // terminal, unlike the usage messages above.
        std::fprintf(stderr, "ffserver %s: %s\n", command,
                     util::displayableLines(e.what()).c_str());
        return 2;
    }
}

} // namespace

// Without packOnly the run accepts INDEX, --pack, --jobs and --if-wasted.
int runRebuild(const Args& args) {
    return run(args, false);
}

// With packOnly no index step is requested, and the options that belong to rebuild alone are
// refused as unknown.
int runPack(const Args& args) {
    return run(args, true);
}

} // namespace ffserver::cli
