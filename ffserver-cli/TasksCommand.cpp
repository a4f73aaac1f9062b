// ffserver tasks / ffserver cancel: the server's task list, and stopping a task.
#include "ff/Check.h"
#include "ff/ClientConfig.h"
#include "ff/Defaults.h"
#include "ff/EffDatabaseError.h"
#include "ff/TffClient.h"
#include "ff/TffSession.h"
#include "ffserver-cli/Commands.h"
#include "ffserver/engine/TaskJson.h"
#include "util/Util.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace ffserver::cli {

namespace {

// The session the commands talk through: the library's automatic one.
ff::TffSession& session() {
    return ff::AutomaticSession();
}

std::string state(const TaskInfo& task) {
    if (!task.status.finished)
        return task.status.phase == 0 ? "queued" : "running";
    return resultText(task.status.resultCode);
}

// A pack task: the server marks it by kind, and a task that failed before the server said
// what it was by having no index. A check has no index either.
bool isPack(const TaskInfo& task) {
    return task.status.taskKind == 2 || (task.status.taskKind != 3 && task.indexNumber < 0);
}

std::string kindOf(const TaskInfo& task) {
    if (isPack(task))
        return task.online ? "pack online" : "pack";
    return taskKindName(task.status.taskKind);
}

// One row of the table: its cells in column order.
std::vector<std::string> row(const TaskInfo& t) {
    const std::string index =
        t.indexNumber < 0
            ? "-"
            : std::to_string(t.indexNumber) + (t.indexName.empty() ? "" : " " + t.indexName);
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.1f s", t.status.elapsedMs / 1000.0);
    return {std::to_string(t.id),
            util::displayable(t.alias),
            util::displayable(t.table),
            util::displayable(index),
            kindOf(t),
            utcTimestamp(t.startedUnixMs),
            elapsed,
            std::to_string(t.status.percentDone),
            state(t)};
}

// Every column as wide as its widest cell, counted in terminal columns (a name may hold
// multi-byte and double-width characters); the numbers right-aligned, the last column as is.
void printTable(const std::vector<TaskInfo>& tasks) {
    std::vector<std::vector<std::string>> rows = {
        {"ID", "ALIAS", "TABLE", "INDEX", "KIND", "STARTED", "ELAPSED", "%", "RESULT"}};
    for (const auto& t : tasks)
        rows.push_back(row(t));
    constexpr std::size_t kColumns = 9;
    constexpr bool kRightAligned[kColumns] = {false, false, false, false, false,
                                              false, true,  true,  false};
    std::size_t widths[kColumns] = {};
    for (const auto& r : rows)
        for (std::size_t c = 0; c < kColumns; ++c)
            widths[c] = std::max(widths[c], util::displayWidth(r[c]));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        std::string line;
        for (std::size_t c = 0; c < kColumns; ++c) {
            if (c > 0)
                line += c == kColumns - 1 ? "  " : " ";
            if (c == kColumns - 1)
                line += r[c];
            else if (kRightAligned[c])
                line += std::string(widths[c] - util::displayWidth(r[c]), ' ') + r[c];
            else
                line += util::paddedToWidth(r[c], widths[c]);
        }
        std::printf("%s\n", line.c_str());
        // A failed task says why below its row: what it concerns, the database's word, and
        // what it left behind (an online pack's leftovers dropped in the background).
        if (i > 0) {
            const TaskInfo& t = tasks[i - 1];
            if (t.status.finished && t.status.resultCode != 0 && !t.reason.empty())
                std::printf("    %s\n", util::displayable(t.reason, 4096).c_str());
        }
    }
}

// Parses the shared options, and `--json` where `json` is given; the rest is positional.
void parse(const Args& args, ClientOptions& client, bool* json, std::vector<std::string>& rest) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (takeClientOption(args, i, client))
            continue;
        if (json && args[i] == "--json")
            *json = true;
        else if (!args[i].empty() && args[i][0] == '-')
            throw UsageError("unknown option " + args[i]);
        else
            rest.push_back(args[i]);
    }
}

// Tasks live in the engine that runs them: the one inside this program has none of a
// window's or a server's, which an operator may not expect.
void noteEmbedded(const char* command) {
    if (ff::CurrentClientConfig().transport == ff::TransportKind::Embedded)
        std::fprintf(stderr,
                     "ffserver %s: note: no server configured or given (--server HOST:PORT); "
                     "this is the engine inside this program, which runs no other tasks\n",
                     command);
}

bool wantsHelp(const Args& args) {
    return std::any_of(args.begin(), args.end(),
                       [](const std::string& a) { return a == "--help" || a == "-h"; });
}

} // namespace

int runTasks(const Args& args) {
    if (wantsHelp(args)) {
        std::fputs("usage: ffserver tasks [--json] [--server HOST:PORT] [--config FILE]\n"
                   "\n"
                   "Lists the server's running, queued and recently finished rebuild, pack and\n"
                   "check tasks, whoever started them: id, alias, table, index, kind (\"pack\n"
                   "online\" for an online pack), start (UTC), elapsed time, percentage and\n"
                   "result. --json prints one JSON object a task, as `ffserver rebuild --json`\n"
                   "does. Only a logged-on user (or, on a server without users, a client on the\n"
                   "same machine) may list them. Without a server, the list is the one of the\n"
                   "engine inside this program: empty.\n"
                   "\n",
                   stdout);
        std::fputs(clientOptionsHelp(), stdout);
        return 0;
    }
    ClientOptions client;
    bool json = false;
    std::vector<std::string> rest;
    try {
        parse(args, client, &json, rest);
        if (!rest.empty())
            throw UsageError("takes no argument '" + rest.front() + "'");
        setUpClient(client);
        noteEmbedded("tasks");
    } catch (const UsageError& e) {
        std::fprintf(stderr, "ffserver tasks: %s (see ffserver tasks --help)\n", e.what());
        return 2;
    }
    try {
        std::vector<TaskInfo> tasks;
        if (const auto code = session().GetTasks(tasks); code != 0)
            throw ff::EffDatabaseError::FromCode(code);
        if (json)
            for (const auto& t : tasks)
                std::printf("%s\n", taskJson(t).c_str());
        else
            printTable(tasks);
        return 0;
    } catch (const ff::EffDatabaseError& e) {
        std::fprintf(stderr, "ffserver tasks: %s\n", util::displayableLines(e.what()).c_str());
        return 2;
    }
}

int runCancel(const Args& args) {
    if (wantsHelp(args)) {
        std::fputs("usage: ffserver cancel TASK [--server HOST:PORT] [--config FILE]\n"
                   "\n"
                   "Cancels a queued or running task (its id from `ffserver tasks`) and waits\n"
                   "until it has ended. Its work is rolled back: the table stays as it was and\n"
                   "the task ends with \"Task cancelled.\"; a run of the window waiting on it\n"
                   "shows that error and comes back. A pack already putting its new file in\n"
                   "place completes instead.\n"
                   "\n",
                   stdout);
        std::fputs(clientOptionsHelp(), stdout);
        std::fputs("\n"
                   "Exit status: 0 the task ended cancelled; 1 it had ended already, completed\n"
                   "anyway, is unknown or is another user's (an operator may cancel only its\n"
                   "own tasks); 2 bad usage or no connection.\n",
                   stdout);
        return 0;
    }
    ClientOptions client;
    std::vector<std::string> rest;
    std::int32_t task = 0;
    try {
        parse(args, client, nullptr, rest);
        if (rest.size() != 1)
            throw UsageError("needs one TASK id");
        const std::string& id = rest.front();
        const bool digits =
            !id.empty() && id.size() <= 10 && std::all_of(id.begin(), id.end(), [](char c) {
                return std::isdigit(static_cast<unsigned char>(c));
            });
        const long long n = digits ? std::stoll(id) : 0;
        if (n < 1 || n > 0x7FFFFFFF)
            throw UsageError("TASK must be a task id, a number from 1 (see ffserver tasks)");
        task = static_cast<std::int32_t>(n);
        setUpClient(client);
        noteEmbedded("cancel");
    } catch (const UsageError& e) {
        std::fprintf(stderr, "ffserver cancel: %s (see ffserver cancel --help)\n", e.what());
        return 2;
    }
    try {
        ff::TffSession& s = session();
        // Whether it had already ended, so that a finished task is not reported as stopped.
        bool finished = false;
        ff::TffRebuildStatus status{};
        std::int32_t code = s.GetTaskStatus(task, finished, status);
        if (code == kObjectNotFound && !finished) {
            std::fprintf(stderr, "ffserver cancel: the server knows no task %d\n", task);
            return 1;
        }
        if (finished) {
            std::printf("task %d had already ended: %s\n", task, resultText(code).c_str());
            return 1;
        }
        code = s.CancelTask(task);
        if (code == kObjectNotFound) {
            std::fprintf(stderr, "ffserver cancel: the server knows no task %d\n", task);
            return 1;
        }
        if (code == kNotPermitted) {
            // Another user's task: the server says which right is missing.
            std::fprintf(stderr, "ffserver cancel: %s\n",
                         ff::EffDatabaseError::FromCode(code, ff::ReasonFor(code)).what());
            return 1;
        }
        if (code != 0)
            throw ff::EffDatabaseError::FromCode(code);
        do
            code = s.GetTaskStatus(task, finished, status);
        while (!finished && code == 0);
        std::printf("task %d: %s\n", task, resultText(code).c_str());
        return code == kTaskCancelled ? 0 : 1;
    } catch (const ff::EffDatabaseError& e) {
        std::fprintf(stderr, "ffserver cancel: %s\n", util::displayableLines(e.what()).c_str());
        return 2;
    }
}

} // namespace ffserver::cli
