// The run behind ffserver rebuild, pack and check.
//
// The runs are the window's: a table is packed first (with --pack), then its indexes are
// rebuilt in number order, index 0 first; an alias run does that table by table. A failed
// task ends the run: nothing more is started, tasks already running on other tables (with
// --jobs) are waited for and reported. An alias run skips a table the server may not change
// (PostgreSQL: one of another role), and one that cannot be packed online when it packs
// online (PostgreSQL: no key, a materialized view, an unlogged table), with a line that says
// why and what to run instead, and goes on.
//
// With a threshold (--if-wasted) each table is measured first by a check task; the pack and
// each index's rebuild are started only when their figure crosses it, and a `skipped` line
// says why for each one left alone. A packed table is measured again before its indexes are
// chosen, since a pack rebuilds them too. Index 0, the pass over the table's rows, has no
// figure of its own: it goes with the table's figure as measured first.
#include "ffserver-cli/TaskRun.h"

#include "ff/Check.h"
#include "ff/EffDatabaseError.h"
#include "ff/TffClient.h"
#include "ff/TffDatabase.h"
#include "ff/TffSession.h"
#include "ff/TffTable.h"
#include "ffserver-cli/ByteSize.h"
#include "ffserver-cli/NameChoice.h"
#include "ffserver/engine/TaskJson.h"
#include "util/Util.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <deque>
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

enum class StepKind { Rebuild = 1, Pack = 2, Check = 3 }; // as the server numbers task kinds

struct Step {
    StepKind kind = StepKind::Rebuild;
    std::int32_t index = -1; // a rebuild's index number
    std::string indexName;
};

// A table of the run: its steps not yet started, and the task running now.
struct TableRun {
    std::string table;
    bool planned = false;
    std::deque<Step> steps;
    std::optional<Step> current;
    std::int32_t task = -1;
    ff::TffRebuildStatus status{};
    // With a threshold: the index rebuilds the run would do, chosen once the table is
    // measured; how many checks have ended; why the table's own figure leaves it alone
    // ("" when it crossed the threshold).
    std::vector<Step> indexSteps;
    int checks = 0;
    std::string tableWhy;
};

// "12.3 s"
std::string seconds(std::int32_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", ms / 1000.0);
    return text;
}

std::string stepName(const std::string& table, const Step& step) {
    if (step.kind == StepKind::Pack)
        return table + " pack";
    if (step.kind == StepKind::Check)
        return table + " check";
    // A table that could not be read before any task started: no index to name.
    if (step.index < 0)
        return table;
    return table + " index " + std::to_string(step.index) +
           (step.indexName.empty() ? "" : " (" + step.indexName + ")");
}

Step stepOf(const TaskInfo& info) {
    const auto kind = static_cast<StepKind>(info.status.taskKind);
    return Step{kind == StepKind::Pack || kind == StepKind::Check ? kind : StepKind::Rebuild,
                info.indexNumber, info.indexName};
}

const wire::SpaceFigure* figureOf(const wire::TableSpace& space, std::int32_t index,
                                  const std::string& name) {
    for (const auto& figure : space.figures)
        if (figure.indexNumber == index &&
            (name.empty() || figure.name.empty() || figure.name == name || index < 0))
            return &figure;
    // The catalogue may number an index differently now (a concurrent rebuild elsewhere):
    // the name the run listed is what it would rebuild.
    if (!name.empty())
        for (const auto& figure : space.figures)
            if (figure.indexNumber >= 0 && figure.name == name)
                return &figure;
    return nullptr;
}

class Run {
public:
    Run(const RunOptions& options, ff::TffDatabase& database,
        std::vector<wire::TableSpace>* measured)
        : options_(options), database_(database), measured_(measured),
          terminal_(!options.json && ::isatty(1)) {}

    // Runs every table in `tables`; 0 when all went well, 1 when a task failed.
    int go(const std::vector<std::string>& tables) {
        for (const auto& t : tables) {
            TableRun run;
            run.table = t;
            waiting_.push_back(std::move(run));
        }
        while (!active_.empty() || (!stopped_ && !waiting_.empty())) {
            while (!stopped_ && !waiting_.empty() &&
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
        if (stopped_ && !waiting_.empty())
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
        stopped_ = true;
        std::fprintf(stderr, "ffserver %s: interrupted; cancelling the running tasks\n",
                     options_.command);
        for (const auto& run : active_)
            if (run.current && run.task > 0)
                database_.Session().CancelTask(run.task);
    }

    // A failed task ends a rebuild or pack run, as in the window; a check changes nothing,
    // so the other tables are still measured.
    void noteFailure() {
        failed_ = true;
        if (!options_.check)
            stopped_ = true;
    }

    // The table's steps, as the window takes them: the pack, then every index in order.
    // With a threshold, a check comes first and decides the rest.
    void plan(TableRun& run) {
        run.planned = true;
        if (options_.check) {
            run.steps.push_back(Step{StepKind::Check, -1, {}});
            return;
        }
        std::vector<Step> indexSteps;
        if (options_.indexes) {
            ff::TffTable table;
            table.SetDatabaseName(database_.DatabaseName());
            table.SetTableName(run.table);
            std::vector<std::string> names;
            table.GetIndexNames(names);
            const ff::TffIndexDefs& defs = table.IndexDefs();
            if (options_.index)
                indexSteps.push_back(pickIndex(defs, run.table));
            else
                for (std::size_t i = 0; i < defs.Count(); ++i)
                    indexSteps.push_back(
                        Step{StepKind::Rebuild, static_cast<std::int32_t>(i), defs[i].Name});
        }
        if (options_.ifWasted) {
            run.indexSteps = std::move(indexSteps);
            run.steps.push_back(Step{StepKind::Check, -1, {}});
            return;
        }
        if (options_.pack)
            run.steps.push_back(Step{StepKind::Pack, -1, {}});
        run.steps.insert(run.steps.end(), indexSteps.begin(), indexSteps.end());
    }

    Step pickIndex(const ff::TffIndexDefs& defs, const std::string& table) const {
        const std::string& wanted = *options_.index;
        const bool number =
            !wanted.empty() && std::all_of(wanted.begin(), wanted.end(), [](char c) {
                return std::isdigit(static_cast<unsigned char>(c));
            });
        if (number && wanted.size() < 10 && std::stoul(wanted) < defs.Count()) {
            const auto i = std::stoul(wanted);
            return Step{StepKind::Rebuild, static_cast<std::int32_t>(i), defs[i].Name};
        }
        std::vector<std::string> names;
        for (std::size_t i = 0; i < defs.Count(); ++i)
            names.push_back(defs[i].Name);
        const NameChoice choice = chooseName(names, wanted);
        if (choice.index)
            return Step{StepKind::Rebuild, static_cast<std::int32_t>(*choice.index),
                        defs[*choice.index].Name};
        if (!choice.candidates.empty())
            throw UsageError("table '" + table + "' of alias '" + options_.alias +
                             "' has no index '" + wanted + "'; it has " +
                             quotedList(choice.candidates) + ", which differ only in case");
        throw UsageError("table '" + table + "' of alias '" + options_.alias + "' has no index '" +
                         wanted + "' (it has " + std::to_string(defs.Count()) +
                         ", numbered from 0)");
    }

    // The step a table's run would have begun with, to name a table that could not be read.
    Step firstStep() const {
        if (options_.check || options_.ifWasted)
            return Step{StepKind::Check, -1, {}};
        return Step{options_.pack ? StepKind::Pack : StepKind::Rebuild, -1, {}};
    }

    // Whether a refusal passes over the table in an alias run: one the server may not change
    // (a rebuild or pack), may not read (a check), or cannot pack online (a pack). A table run
    // fails with the same reason.
    bool skippable(std::int32_t code, StepKind kind) const {
        if (options_.table)
            return false;
        return code == kTableReadOnly || (kind == StepKind::Check && code == kAccessDenied) ||
               (kind == StepKind::Pack && code == kCannotPackOnline);
    }

    // Starts the table's next step; when it has none left, drops it from the active ones.
    void startNext(TableRun& run) {
        try {
            if (!run.planned)
                plan(run);
        } catch (const ff::EffDatabaseError& e) {
            fail(run, firstStep(), e.ErrorCode(), e.Reason(),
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
        std::int32_t code = 0;
        switch (step.kind) {
        case StepKind::Check:
            code = database_.CheckTable(run.table, task);
            break;
        case StepKind::Pack:
            code = database_.PackTable(run.table, options_.online, task);
            break;
        case StepKind::Rebuild:
            // The name listed with the number: the server rebuilds that index or fails naming
            // it, whatever the catalogue did since the listing. Index 0 goes by its number.
            code = database_.ReIndexTable(run.table, step.index,
                                          step.index == 0 ? std::string() : step.indexName, task);
            break;
        }
        run.current = step;
        run.task = task;
        run.status = ff::TffRebuildStatus{};
        if (code != 0 && skippable(code, step.kind))
            skip(run, code, ff::ReasonFor(code));
        else if (code != 0)
            fail(run, step, code, ff::ReasonFor(code), {});
    }

    // An alias run passes over a table the server may not change or cannot pack online: one
    // line (or JSON record) says which and why, the run goes on and the exit status stays as
    // it is.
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

    // A pack or rebuild the threshold leaves alone: a `skipped` line or JSON record with the
    // figure it went by.
    void leaveAlone(const TableRun& run, const Step& step, const wire::SpaceFigure* figure,
                    const std::string& why) {
        if (options_.json) {
            const bool pack = step.kind == StepKind::Pack;
            std::printf("{\"skipped\":true,\"alias\":%s,\"table\":%s,\"index\":%s,"
                        "\"indexName\":%s,\"kind\":%s,\"space\":%s,\"reason\":%s}\n",
                        jsonQuoted(options_.alias).c_str(), jsonQuoted(run.table).c_str(),
                        pack ? "null" : std::to_string(step.index).c_str(),
                        pack ? "null" : jsonQuoted(step.indexName).c_str(),
                        pack ? "\"pack\"" : "\"rebuild\"",
                        figure ? spaceFigureJson(*figure).c_str() : "null",
                        jsonQuoted(why).c_str());
            std::fflush(stdout);
        } else {
            finishedLines_.push_back(options_.alias + " " + stepName(run.table, step) +
                                     ": skipped: " + why);
        }
    }

    // A check has ended well: its figures go to the caller, or decide what the run does next.
    void measuredTable(TableRun& run) {
        ++run.checks;
        wire::TableSpace space;
        const std::int32_t code = database_.Session().GetTaskFigures(run.task, space);
        if (code != 0) {
            fail(run, Step{StepKind::Check, -1, {}}, code, ff::ReasonFor(code), {});
            return;
        }
        if (space.table.empty())
            space.table = run.table;
        if (options_.check) {
            if (options_.json) {
                std::printf("%s\n", tableSpaceJson(space).c_str());
                std::fflush(stdout);
            }
            if (measured_)
                measured_->push_back(std::move(space));
            return;
        }
        const wire::SpaceFigure* table = figureOf(space, -1, {});
        if (run.checks == 1) {
            run.tableWhy = table ? whyLeftAlone(*table, *options_.ifWasted)
                                 : "the server gave no figure for it";
            if (options_.pack) {
                if (run.tableWhy.empty()) {
                    // Its indexes are chosen on the figures after the pack, which rebuilds
                    // them too.
                    run.steps.push_back(Step{StepKind::Pack, -1, {}});
                    run.steps.push_back(Step{StepKind::Check, -1, {}});
                    return;
                }
                leaveAlone(run, Step{StepKind::Pack, -1, {}}, table, run.tableWhy);
            }
        }
        for (const Step& step : run.indexSteps) {
            const wire::SpaceFigure* figure =
                step.index == 0 ? table : figureOf(space, step.index, step.indexName);
            const std::string why = step.index == 0 ? run.tableWhy
                                    : figure        ? whyLeftAlone(*figure, *options_.ifWasted)
                                                    : "the server gave no figure for it";
            if (why.empty())
                run.steps.push_back(step);
            else
                leaveAlone(run, step, figure, why);
        }
    }

    // A task that could not start (or a table that could not be read) fails. `why`, when
    // given, is the whole message of a failure without a result code.
    void fail(TableRun& run, const Step& step, std::int32_t code, const std::string& reason,
              const std::string& why) {
        TaskInfo info;
        info.id = -1;
        info.alias = options_.alias;
        info.table = run.table;
        info.indexNumber = step.kind == StepKind::Rebuild ? step.index : -1;
        info.indexName = step.indexName;
        info.status.taskKind = static_cast<std::int32_t>(step.kind);
        info.status.finished = 1;
        info.status.resultCode = code;
        info.reason = reason;
        report(info, why);
        noteFailure();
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
        const Step step = *run.current;
        // The server knows whether a table can be packed online only once the pack's task
        // has looked at it (before anything is written): its end may skip the table too.
        if (code != 0 && (step.kind == StepKind::Check || code == kCannotPackOnline) &&
            skippable(code, step.kind)) {
            skip(run, code, reason);
            return;
        }
        if (code == 0 && step.kind == StepKind::Check) {
            // A check's figures are its report (the check table, the run's choices).
            measuredTable(run);
        } else {
            TaskInfo info = serverInfo(run.task);
            info.id = run.task;
            info.alias = options_.alias;
            info.table = run.table;
            info.indexNumber = step.kind == StepKind::Rebuild ? step.index : -1;
            info.indexName = step.indexName;
            info.status.taskKind = static_cast<std::int32_t>(step.kind);
            info.status.rowsTotal = run.status.rowsTotal;
            info.status.rowsDone = run.status.rowsDone;
            info.status.elapsedMs = run.status.elapsedMs;
            info.status.percentDone = run.status.percentDone;
            info.status.finished = 1;
            info.status.resultCode = code;
            info.reason = reason;
            report(info, {});
            if (code != 0) {
                noteFailure();
                run.current.reset();
                return;
            }
        }
        if (stopped_ || !run.current)
            run.current.reset();
        else
            startNext(run);
    }

    // What the server's task list says of the task (the pack's sizes, its start, whether it
    // went online); the fields the caller fills are overwritten anyway.
    TaskInfo serverInfo(std::int32_t task) {
        std::vector<TaskInfo> tasks;
        if (database_.Session().GetTasks(tasks) == 0)
            for (const auto& t : tasks)
                if (t.id == task)
                    return t;
        return TaskInfo{};
    }

    // "rows, time, sizes, done" of a task that went well.
    static std::string doneText(const TaskInfo& info) {
        std::string text = std::to_string(info.status.rowsTotal) + " rows, " +
                           std::to_string(info.status.elapsedMs) + " ms";
        if (info.status.taskKind == 2) {
            if (info.online)
                text += ", online";
            if (info.online && info.lockHeldMs >= 0)
                text += " (table locked " + std::to_string(info.lockHeldMs) + " ms at most)";
            if (info.sizeBefore >= 0 && info.sizeAfter >= 0)
                text += ", " + std::to_string(info.sizeBefore) + " -> " +
                        std::to_string(info.sizeAfter) + " bytes";
        }
        const auto& before = info.spaceBefore;
        const auto& after = info.spaceAfter;
        if (before.reclaimableBytes >= 0 && after.reclaimableBytes >= 0 &&
            before.reclaimableBytes + after.reclaimableBytes > 0)
            text += ", wasted " + humanBytes(before.reclaimableBytes) + " -> " +
                    humanBytes(after.reclaimableBytes);
        return text + ", done";
    }

    void report(const TaskInfo& info, const std::string& why) {
        if (options_.json) {
            std::printf("%s\n", taskJson(info).c_str());
        } else {
            std::string line = options_.alias + " " + stepName(info.table, stepOf(info)) + ": ";
            if (info.status.resultCode == 0 && why.empty()) {
                line += doneText(info);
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
        // Names and reasons come from the server: shown escaped, so that none moves the
        // cursor, clears the screen or adds a line the redraw does not count.
        if (!terminal_) {
            for (const auto& line : finishedLines_)
                std::printf("%s\n", util::displayableLines(line).c_str());
            finishedLines_.clear();
            std::fflush(stdout);
            return;
        }
        std::string out;
        if (drawn_ > 0)
            out += "\x1b[" + std::to_string(drawn_) + "A";
        out += "\r\x1b[J";
        for (const auto& line : finishedLines_)
            out += util::displayableLines(line) + "\n";
        finishedLines_.clear();
        drawn_ = 0;
        for (const auto& run : active_) {
            if (!run.current)
                continue;
            out += util::displayable(options_.alias + " " + stepName(run.table, *run.current)) +
                   ": " + std::to_string(run.status.percentDone) + "%, " +
                   seconds(run.status.elapsedMs) + "\n";
            ++drawn_;
        }
        std::fputs(out.c_str(), stdout);
        std::fflush(stdout);
    }

    const RunOptions& options_;
    ff::TffDatabase& database_;
    std::vector<wire::TableSpace>* measured_;
    const bool terminal_;
    std::deque<TableRun> waiting_;
    std::vector<TableRun> active_;
    std::vector<std::string> finishedLines_;
    int drawn_ = 0;
    bool failed_ = false;  // the exit status is 1
    bool stopped_ = false; // nothing more is started
    bool cancelling_ = false;
};

} // namespace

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

// The server's reason for a table it does not list, "" when it gives none beyond naming the
// alias and table: it is opened for reading (which changes nothing) and closed again at once.
std::string unlistedReason(ff::TffDatabase& database, const std::string& alias,
                           const std::string& name) {
    std::string reason;
    try {
        database.Open();
        ff::TffTable table;
        table.SetDatabaseName(database.DatabaseName());
        table.SetTableName(name);
        table.SetReadOnly(true);
        table.Open();
        table.Close();
    } catch (const ff::EffDatabaseError& e) {
        reason = e.Reason();
    }
    // The server puts what the reason concerns first: said already by the line it ends.
    const std::string about = "alias " + alias + ", table " + name;
    if (reason == about)
        return {};
    if (reason.rfind(about + ": ", 0) == 0)
        return reason.substr(about.size() + 2);
    return reason;
}

int openRun(RunOptions& options, ff::TffDatabase& database, std::vector<std::string>& tables) {
    const char* command = options.command;
    database.SetDatabaseName("ffserver " + std::string(command));
    ff::TffSession& session = database.Session();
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
                // What the server knows of a name it does not list (PostgreSQL: a partitioned
                // table, whose partitions are listed): asked by opening it to read.
                std::string known;
                if (table.candidates.empty())
                    known = unlistedReason(database, options.alias, *options.table);
                std::fprintf(stderr, "ffserver %s: alias '%s' has no table '%s'%s%s\n", command,
                             options.alias.c_str(), options.table->c_str(),
                             table.candidates.empty()
                                 ? ""
                                 : ("; it has " + quotedList(table.candidates) +
                                    ", which differ only in case")
                                       .c_str(),
                             known.empty() ? "" : (" (" + known + ")").c_str());
                return 2;
            }
            tables = {tables[*table.index]};
            options.table = tables.front();
        }
        database.Open();
    } catch (const ff::EffDatabaseError& e) {
        std::fprintf(stderr, "ffserver %s: %s\n", command,
                     util::displayableLines(e.what()).c_str());
        return 2;
    }
    return 0;
}

int runTableTasks(const RunOptions& options, ff::TffDatabase& database,
                  const std::vector<std::string>& tables, std::vector<wire::TableSpace>* measured) {
    catchInterrupts();
    return Run(options, database, measured).go(tables);
}

} // namespace ffserver::cli
