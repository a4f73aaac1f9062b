// ffserver rebuild / ffserver pack: the window's three runs from the command line.
//
// The runs are the window's: a table is packed first (with --pack), then its indexes are
// rebuilt in number order, index 0 first; an alias run does that table by table. A failed
// task ends the run: nothing more is started, tasks already running on other tables (with
// --jobs) are waited for and reported. An alias run skips a table the server may not change
// (PostgreSQL: one of another role) with a line that says why, and goes on.
#include "ff/Check.h"
#include "ff/EffDatabaseError.h"
#include "ff/TffClient.h"
#include "ff/TffDatabase.h"
#include "ff/TffSession.h"
#include "ff/TffTable.h"
#include "ffserver-cli/Commands.h"
#include "ffserver-cli/NameChoice.h"
#include "ffserver/engine/TaskJson.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <unistd.h>

namespace ffserver::cli {

namespace {

// Set by the first SIGINT or SIGTERM: the run cancels its running tasks and ends. A second
// signal ends the program at once (the handler resets itself).
volatile std::sig_atomic_t interrupted = 0;

void onInterrupt(int) {
    interrupted = 1;
}

void catchInterrupts() {
    struct sigaction action {};
    action.sa_handler = &onInterrupt;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM}) {
        // A signal ignored by whoever started us (a background job) stays ignored.
        struct sigaction before {};
        if (::sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN)
            continue;
        ::sigaction(signal, &action, nullptr);
    }
}

struct Step {
    bool pack = false;
    std::int32_t index = 0;
    std::string indexName;
};

struct RunOptions {
    const char* command = "rebuild";
    bool indexes = true; // false: a pack alone
    ClientOptions client;
    std::string alias;
    std::optional<std::string> table;
    std::optional<std::string> index;
    bool pack = false;
    bool json = false;
    int jobs = 1;
};

// A table of the run: its steps not yet started, and the task running now.
struct TableRun {
    std::string table;
    bool planned = false;
    std::deque<Step> steps;
    std::optional<Step> current;
    std::int32_t task = -1;
    ff::TffRebuildStatus status{};
};

// "12.3 s"
std::string seconds(std::int32_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", ms / 1000.0);
    return text;
}

std::string stepName(const std::string& table, const Step& step) {
    if (step.pack)
        return table + " pack";
    // A table that could not be read before any task started: no index to name.
    if (step.index < 0)
        return table;
    return table + " index " + std::to_string(step.index) +
           (step.indexName.empty() ? "" : " (" + step.indexName + ")");
}

class Run {
public:
    Run(const RunOptions& options, ff::TffDatabase& database)
        : options_(options), database_(database), terminal_(!options.json && ::isatty(1)) {}

    // Runs every table in `tables`; 0 when all went well, 1 when a task failed.
    int go(const std::vector<std::string>& tables) {
        for (const auto& t : tables) {
            TableRun run;
            run.table = t;
            waiting_.push_back(std::move(run));
        }
        while (!active_.empty() || (!failed_ && !waiting_.empty())) {
            while (!failed_ && !waiting_.empty() &&
                   active_.size() < static_cast<std::size_t>(options_.jobs)) {
                active_.push_back(std::move(waiting_.front()));
                waiting_.pop_front();
                startNext(active_.back());
            }
            pollActive();
            if (interrupted && !cancelling_)
                cancelRunning();
            draw();
        }
        draw();
        if (failed_ && !waiting_.empty())
            std::fprintf(stderr, "ffserver %s: %zu table(s) of the run were not started\n",
                         options_.command, waiting_.size());
        return failed_ ? 1 : 0;
    }

private:
    // Tasks left running would go on at the server after the program has gone: cancel them,
    // start nothing more, and wait for them to end (rolled back).
    void cancelRunning() {
        cancelling_ = true;
        failed_ = true;
        std::fprintf(stderr, "ffserver %s: interrupted; cancelling the running tasks\n",
                     options_.command);
        for (const auto& run : active_)
            if (run.current && run.task > 0)
                database_.Session().CancelTask(run.task);
    }

    // The table's steps, as the window takes them: the pack, then every index in order.
    void plan(TableRun& run) {
        run.planned = true;
        ff::TffTable table;
        table.SetDatabaseName(database_.DatabaseName());
        table.SetTableName(run.table);
        std::vector<std::string> names;
        table.GetIndexNames(names);
        const ff::TffIndexDefs& defs = table.IndexDefs();
        if (options_.pack)
            run.steps.push_back(Step{true, -1, {}});
        if (!options_.indexes)
            return;
        if (options_.index) {
            run.steps.push_back(pickIndex(defs, run.table));
            return;
        }
        for (std::size_t i = 0; i < defs.Count(); ++i)
            run.steps.push_back(Step{false, static_cast<std::int32_t>(i), defs[i].Name});
    }

    Step pickIndex(const ff::TffIndexDefs& defs, const std::string& table) const {
        const std::string& wanted = *options_.index;
        const bool number =
            !wanted.empty() && std::all_of(wanted.begin(), wanted.end(), [](char c) {
                return std::isdigit(static_cast<unsigned char>(c));
            });
        if (number && wanted.size() < 10 && std::stoul(wanted) < defs.Count()) {
            const auto i = std::stoul(wanted);
            return Step{false, static_cast<std::int32_t>(i), defs[i].Name};
        }
        std::vector<std::string> names;
        for (std::size_t i = 0; i < defs.Count(); ++i)
            names.push_back(defs[i].Name);
        const NameChoice choice = chooseName(names, wanted);
        if (choice.index)
            return Step{false, static_cast<std::int32_t>(*choice.index), defs[*choice.index].Name};
        if (!choice.candidates.empty())
            throw UsageError("table '" + table + "' of alias '" + options_.alias +
                             "' has no index '" + wanted + "'; it has " +
                             quotedList(choice.candidates) + ", which differ only in case");
        throw UsageError("table '" + table + "' of alias '" + options_.alias + "' has no index '" +
                         wanted + "' (it has " + std::to_string(defs.Count()) +
                         ", numbered from 0)");
    }

    // Starts the table's next step; when it has none left, drops it from the active ones.
    void startNext(TableRun& run) {
        try {
            if (!run.planned)
                plan(run);
        } catch (const ff::EffDatabaseError& e) {
            // The run's first step would have been the pack, if one was asked for.
            fail(run, Step{options_.pack, -1, {}}, e.ErrorCode(), e.Reason(),
                 e.ErrorCode() == 0 ? e.what() : std::string());
            return;
        }
        if (run.steps.empty()) {
            run.current.reset();
            return;
        }
        Step step = run.steps.front();
        run.steps.pop_front();
        std::int32_t task = -1;
        // The name listed with the number: the server rebuilds that index or fails naming it,
        // whatever the catalogue did since the listing. Index 0 goes by its number.
        const std::int32_t code =
            step.pack
                ? database_.PackTable(run.table, task)
                : database_.ReIndexTable(run.table, step.index,
                                         step.index == 0 ? std::string() : step.indexName, task);
        run.current = step;
        run.task = task;
        run.status = ff::TffRebuildStatus{};
        if (code == kTableReadOnly && !options_.table)
            skip(run, code, ff::ReasonFor(code));
        else if (code != 0)
            fail(run, step, code, ff::ReasonFor(code), {});
    }

    // An alias run passes over a table the server may not change: one line (or JSON record)
    // says which and why, the run goes on and the exit status stays as it is.
    void skip(TableRun& run, std::int32_t code, const std::string& reason) {
        if (options_.json) {
            std::printf("{\"skipped\":true,\"alias\":%s,\"table\":%s,\"result\":%d,"
                        "\"resultText\":%s,\"reason\":%s}\n",
                        jsonQuoted(options_.alias).c_str(), jsonQuoted(run.table).c_str(), code,
                        jsonQuoted(resultText(code)).c_str(), jsonQuoted(reason).c_str());
            std::fflush(stdout);
        } else {
            finishedLines_.push_back(
                options_.alias + " " + run.table + ": skipped: " + resultText(code) + " (" +
                std::to_string(code) + ")" + (reason.empty() ? "" : ": " + reason));
        }
        run.current.reset();
        run.steps.clear();
    }

    // A task that could not start (or a table that could not be read) ends the run. `why`,
    // when given, is the whole message of a failure without a result code.
    void fail(TableRun& run, const Step& step, std::int32_t code, const std::string& reason,
              const std::string& why) {
        TaskInfo info;
        info.id = -1;
        info.alias = options_.alias;
        info.table = run.table;
        info.indexNumber = step.pack ? -1 : step.index;
        info.indexName = step.indexName;
        info.status.taskKind = step.pack ? 2 : 1;
        info.status.finished = 1;
        info.status.resultCode = code;
        info.reason = reason;
        report(info, why);
        failed_ = true;
        run.current.reset();
        run.steps.clear();
    }

    void pollActive() {
        for (auto& run : active_) {
            if (!run.current)
                continue;
            bool finished = false;
            const std::int32_t code =
                database_.Session().GetTaskStatus(run.task, finished, run.status);
            if (!finished && code == 0)
                continue;
            finishTask(run, code);
        }
        active_.erase(std::remove_if(active_.begin(), active_.end(),
                                     [](const TableRun& run) { return !run.current; }),
                      active_.end());
    }

    void finishTask(TableRun& run, std::int32_t code) {
        // Taken before the task list is asked for, whose answer would replace it.
        const std::string reason = ff::ReasonFor(code);
        TaskInfo info = serverInfo(run.task);
        info.id = run.task;
        info.alias = options_.alias;
        info.table = run.table;
        info.indexNumber = run.current->pack ? -1 : run.current->index;
        info.indexName = run.current->indexName;
        info.status.taskKind = run.current->pack ? 2 : 1;
        info.status.rowsTotal = run.status.rowsTotal;
        info.status.rowsDone = run.status.rowsDone;
        info.status.elapsedMs = run.status.elapsedMs;
        info.status.percentDone = run.status.percentDone;
        info.status.finished = 1;
        info.status.resultCode = code;
        info.reason = reason;
        report(info, {});
        if (code != 0) {
            failed_ = true;
            run.current.reset();
            return;
        }
        if (failed_)
            run.current.reset();
        else
            startNext(run);
    }

    // What the server's task list says of the task (the pack's sizes, its start); the
    // fields the caller fills are overwritten anyway.
    TaskInfo serverInfo(std::int32_t task) {
        std::vector<TaskInfo> tasks;
        if (database_.Session().GetTasks(tasks) == 0)
            for (const auto& t : tasks)
                if (t.id == task)
                    return t;
        return TaskInfo{};
    }

    void report(const TaskInfo& info, const std::string& why) {
        if (options_.json) {
            std::printf("%s\n", taskJson(info).c_str());
        } else {
            std::string line = options_.alias + " " +
                               stepName(info.table, Step{info.status.taskKind == 2,
                                                         info.indexNumber, info.indexName}) +
                               ": ";
            if (info.status.resultCode == 0 && why.empty()) {
                line += std::to_string(info.status.rowsTotal) + " rows, " +
                        std::to_string(info.status.elapsedMs) + " ms";
                if (info.status.taskKind == 2 && info.sizeBefore >= 0 && info.sizeAfter >= 0)
                    line += ", " + std::to_string(info.sizeBefore) + " -> " +
                            std::to_string(info.sizeAfter) + " bytes";
                line += ", done";
            } else {
                line += why.empty() ? resultText(info.status.resultCode) + " (" +
                                          std::to_string(info.status.resultCode) + ")"
                                    : why;
                if (why.empty() && !info.reason.empty())
                    line += ": " + info.reason;
            }
            finishedLines_.push_back(line);
        }
        std::fflush(stdout);
    }

    // On a terminal: the lines of the finished tasks stay, the running ones are redrawn in
    // place below them. Elsewhere: the finished lines only, as they come.
    void draw() {
        if (!terminal_) {
            for (const auto& line : finishedLines_)
                std::printf("%s\n", line.c_str());
            finishedLines_.clear();
            std::fflush(stdout);
            return;
        }
        std::string out;
        if (drawn_ > 0)
            out += "\x1b[" + std::to_string(drawn_) + "A";
        out += "\r\x1b[J";
        for (const auto& line : finishedLines_)
            out += line + "\n";
        finishedLines_.clear();
        drawn_ = 0;
        for (const auto& run : active_) {
            if (!run.current)
                continue;
            out += options_.alias + " " + stepName(run.table, *run.current) + ": " +
                   std::to_string(run.status.percentDone) + "%, " + seconds(run.status.elapsedMs) +
                   "\n";
            ++drawn_;
        }
        std::fputs(out.c_str(), stdout);
        std::fflush(stdout);
    }

    const RunOptions& options_;
    ff::TffDatabase& database_;
    const bool terminal_;
    std::deque<TableRun> waiting_;
    std::vector<TableRun> active_;
    std::vector<std::string> finishedLines_;
    int drawn_ = 0;
    bool failed_ = false;
    bool cancelling_ = false;
};

int parseJobs(const std::string& value) {
    const bool digits =
        !value.empty() && value.size() <= 3 && std::all_of(value.begin(), value.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c));
        });
    const int n = digits ? std::stoi(value) : 0;
    if (n < 1 || n > 64)
        throw UsageError("--jobs needs a number from 1 to 64");
    return n;
}

void printHelp(bool pack) {
    if (pack)
        std::fputs(
            "usage: ffserver pack ALIAS TABLE [--json] [--server HOST:PORT] [--config FILE]\n"
            "\n"
            "Packs one table: drops the space of its deleted rows.\n",
            stdout);
    else
        std::fputs("usage: ffserver rebuild ALIAS [TABLE [INDEX]] [--pack] [--jobs N] [--json]\n"
                   "                        [--server HOST:PORT] [--config FILE]\n"
                   "\n"
                   "Rebuilds the indexes of every table of ALIAS, of one TABLE, or one INDEX\n"
                   "(its number, 0 first, or its name) of a table, as the window's buttons do:\n"
                   "with --pack each table is packed first, then its indexes are rebuilt in\n"
                   "number order. --jobs N works on up to N tables at once (never two tasks on\n"
                   "one table).\n",
                   stdout);
    std::fputs("\n"
               "On a terminal each running task has a line that shows its progress; otherwise\n"
               "one line is printed per task as it ends. --json prints one JSON object per\n"
               "task as it ends: task, alias, table, index, indexName, kind, started, rows,\n"
               "elapsedMs, percent, finished, sizeBefore and sizeAfter (a pack), result,\n"
               "resultText and reason (what a failure concerns and why).\n"
               "\n"
               "An alias run skips each table the server may not change (another role's) with\n"
               "a 'skipped' line, or a JSON object with \"skipped\":true, that says why.\n"
               "Names match as spelt, or ignoring case when only one name fits.\n"
               "\n",
               stdout);
    std::fputs(clientOptionsHelp(), stdout);
    std::fputs("\n"
               "Exit status: 0 every task done (skipped tables do not count); 1 a task\n"
               "failed (the rest of the run is not started); 2 bad usage, an unknown alias,\n"
               "table or index, or no connection.\n",
               stdout);
}

int run(const Args& args, bool packOnly) {
    const char* command = packOnly ? "pack" : "rebuild";
    RunOptions options;
    options.command = command;
    options.pack = packOnly;
    options.indexes = !packOnly;
    std::vector<std::string> positional;
    try {
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& a = args[i];
            if (a == "--help" || a == "-h") {
                printHelp(packOnly);
                return 0;
            }
            if (takeClientOption(args, i, options.client))
                continue;
            if (a == "--json")
                options.json = true;
            else if (a == "--pack" && !packOnly)
                options.pack = true;
            else if (a == "--jobs" && !packOnly)
                options.jobs = parseJobs(i + 1 < args.size() ? args[++i] : "");
            else if (!a.empty() && a[0] == '-')
                throw UsageError("unknown option " + a);
            else
                positional.push_back(a);
        }
        const std::size_t most = packOnly ? 2 : 3;
        const std::size_t least = packOnly ? 2 : 1;
        if (positional.size() < least || positional.size() > most)
            throw UsageError(packOnly ? "needs ALIAS and TABLE" : "needs ALIAS [TABLE [INDEX]]");
        options.alias = positional[0];
        if (positional.size() > 1)
            options.table = positional[1];
        if (positional.size() > 2)
            options.index = positional[2];
        if (packOnly) {
            options.index.reset();
        } else if (options.index && options.pack) {
            throw UsageError("--pack goes with a table or an alias run, not with one index");
        }
        setUpClient(options.client);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "ffserver %s: %s (see ffserver %s --help)\n", command, e.what(),
                     command);
        return 2;
    }

    ff::TffDatabase database;
    database.SetDatabaseName("ffserver " + std::string(command));
    ff::TffSession& session = database.Session();
    std::vector<std::string> tables;
    try {
        std::vector<std::string> aliases;
        if (const auto code = session.GetAliasNames(aliases); code != 0)
            throw ff::EffDatabaseError::FromCode(code);
        const NameChoice alias = chooseName(aliases, options.alias);
        if (!alias.index) {
            const std::string server = session.Client().ServerName();
            std::fprintf(stderr, "ffserver %s: no alias '%s'%s%s\n", command, options.alias.c_str(),
                         server.empty() ? "" : (" on server '" + server + "'").c_str(),
                         alias.candidates.empty() ? ""
                                                  : ("; there are " + quotedList(alias.candidates) +
                                                     ", which differ only in case")
                                                        .c_str());
            return 2;
        }
        options.alias = aliases[*alias.index];
        database.SetAliasName(options.alias);
        session.GetTableNames(database.DatabaseName(), "", false, false, tables);
        if (options.table) {
            const NameChoice table = chooseName(tables, *options.table);
            if (!table.index) {
                std::fprintf(stderr, "ffserver %s: alias '%s' has no table '%s'%s\n", command,
                             options.alias.c_str(), options.table->c_str(),
                             table.candidates.empty()
                                 ? ""
                                 : ("; it has " + quotedList(table.candidates) +
                                    ", which differ only in case")
                                       .c_str());
                return 2;
            }
            tables = {tables[*table.index]};
        }
        database.Open();
    } catch (const ff::EffDatabaseError& e) {
        std::fprintf(stderr, "ffserver %s: %s\n", command, e.what());
        return 2;
    }
    try {
        catchInterrupts();
        return Run(options, database).go(tables);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "ffserver %s: %s\n", command, e.what());
        return 2;
    } catch (const ff::EffDatabaseError& e) {
        std::fprintf(stderr, "ffserver %s: %s\n", command, e.what());
        return 2;
    }
}

} // namespace

int runRebuild(const Args& args) {
    return run(args, false);
}

int runPack(const Args& args) {
    return run(args, true);
}

} // namespace ffserver::cli
