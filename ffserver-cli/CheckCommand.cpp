// ffserver check: how much space each table and index of an alias wastes, before deciding
// what to pack or rebuild.
#include "ff/EffDatabaseError.h"
#include "ff/TffDatabase.h"
#include "ffserver-cli/Commands.h"
#include "ffserver-cli/SpaceReport.h"
#include "ffserver-cli/TaskRun.h"
#include "util/Util.h"

#include <cstdio>

namespace ffserver::cli {

namespace {

// Measures the space used by an alias's tables: the arguments become a RunOptions, openRun
// connects and settles the tables, runTableTasks runs one server task for each, and
// printSpaceTable shows what was gathered. The client has to be set up before the database is
// opened. Each stage can end the command with its own exit status, and later stages then do not
// run.
void printHelp() {
    std::fputs("usage: ffserver check ALIAS [TABLE] [--jobs N] [--json] [--server HOST:PORT]\n"
               "                      [--config FILE]\n"
               "\n"
               "Measures, with one server task per table, the space every table of ALIAS (or one\n"
               "TABLE) and each of its indexes takes, and how much of it a pack (a table) or a\n"
               "rebuild (an index) would give back. Changes nothing. --jobs N measures up to N\n"
               "tables at once.\n"
               "\n"
               "Prints a table of tables and indexes, largest waste first: its name, size,\n"
               "reclaimable bytes and their share of the size, how the figure was obtained\n"
               "(measured: every page read; sampled: part of them; estimated: from the\n"
               "catalogue's statistics, nothing read) and the table's last rebuild and pack from\n"
               "the server's run history; then what the storage says about its figures (for\n"
               "example that PostgreSQL's pgstattuple extension would measure what is now\n"
               "estimated).\n"
               "On a terminal each running check has a line that shows its progress.\n"
               "\n"
               "--json prints one JSON object per table as its check ends: table, figure (its\n"
               "own), indexes, note, lastRebuild and lastPack; each figure with index, name,\n"
               "sizeBytes, reclaimableBytes, reclaimablePercent, deadBytes, freeBytes,\n"
               "usedPercent, method and measured (null where not known).\n"
               "\n"
               "A table the server may not read is skipped with a 'skipped' line (JSON:\n"
               "\"skipped\":true) that says why; a check that fails does not stop the others.\n"
               "\n",
               stdout);
    // The help is written in three parts because the text on the client options comes from
    // clientOptionsHelp.
    std::fputs(clientOptionsHelp(), stdout);
    std::fputs("\n"
               "Exit status: 0 every table measured (skipped tables do not count); 1 a check\n"
               "failed; 2 bad usage, an unknown alias or table, or no connection.\n",
               stdout);
}

} // namespace

int runCheck(const Args& args) {
    RunOptions options;
    options.command = "check";
    // These settings are fixed before the scan and no argument changes them; they go to openRun
    // and runTableTasks along with what the user chose.
    options.check = true;
    options.indexes = false;
    std::vector<std::string> positional;
    try {
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& a = args[i];
            // Ends the scan at once, before the words are counted, so `check a b c --help` shows
            // the help instead of a complaint about too many names.
            if (a == "--help" || a == "-h") {
                printHelp();
                return 0;
            }
            // Tried before the command's own options, so that the '-' test below does not reject a
            // client option as unknown. It gets the whole list and the position because an option
            // such as --server has its value in the next argument.
            if (takeClientOption(args, i, options.client))
                continue;
            // When --jobs is the last argument, parseJobs gets an empty string, so nothing is read
            // past the end of the list.
            if (a == "--json")
                options.json = true;
            else if (a == "--jobs")
                options.jobs = parseJobs(i + 1 < args.size() ? args[++i] : "");
            else if (!a.empty() && a[0] == '-')
                throw UsageError("unknown option " + a);
            else
                positional.push_back(a);
        }
        // One word is the alias alone, two are alias and table. Without the second, options.table
        // keeps its initial value.
        if (positional.empty() || positional.size() > 2)
            throw UsageError("needs ALIAS [TABLE]");
        options.alias = positional[0];
        if (positional.size() > 1)
            options.table = positional[1];
        // Runs after the whole scan, so client options count wherever they stand, and inside the
        // try, so a UsageError from it is reported like any other.
        setUpClient(options.client);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "ffserver check: %s (see ffserver check --help)\n", e.what());
        return 2;
    }

    // Declared outside the try below because openRun and runTableTasks both work on this one
    // database; it lives until the command returns.
    ff::TffDatabase database;
    std::vector<std::string> tables;
    // A non-zero status is passed on unchanged and without a further message from here.
    if (const int status = openRun(options, database, tables); status != 0)
        return status;
    try {
        std::vector<wire::TableSpace> measured;
        // The status is kept, not acted on, until the table is printed: when one check fails, the
        // figures gathered from the others are still shown.
        const int status = runTableTasks(options, database, tables, &measured);
        // With --json the table is left out, as each table's object is printed when its check ends
        // and stdout should hold nothing else.
        if (!options.json && !measured.empty())
            printSpaceTable(measured, stdout);
        return status;
    } catch (const ff::EffDatabaseError& e) {
        // An exception gives status 2, apart from the 1 of a failed check. Figures gathered so far
        // are not printed then, since `measured` ends with the try block.
        std::fprintf(stderr, "ffserver check: %s\n", util::displayableLines(e.what()).c_str());
        return 2;
    }
}

} // namespace ffserver::cli
