// ffserver demo: writes a demo alias of several tables for trying the tool.
#include "ffserver-cli/Commands.h"
#include "ffserver/engine/ServerConfig.h"
#include "ffserver/postgres/PostgresAddress.h"
#include "ffserver/postgres/PostgresDemo.h"
#include "ffserver/sqlite/DemoAlias.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>

namespace ffserver::cli {

namespace {

// Goes to stdout for --help, which exits with 0, and to stderr after bad usage, which exits with
// 2.
void printHelp(std::FILE* out) {
    std::fputs("usage: ffserver demo DIR [--tables N] [--rows N]\n"
               "       ffserver demo --postgresql ADDRESS [--schema NAME] [--tables N] [--rows N]\n"
               "\n"
               "Writes demo tables into DIR (made when missing): about six tables of different\n"
               "sizes with one to four indexes each, one with no index of its own, and a quarter\n"
               "of their rows deleted so that packing has work to do. Existing tables are never\n"
               "overwritten. Register DIR with `ffserver alias add NAME DIR`.\n"
               "With --postgresql the same tables go into a PostgreSQL database: ADDRESS is a\n"
               "libpq URI (postgresql://[user@]host[:port]/dbname) or keyword=value string\n"
               "(service=NAME); the password comes from ~/.pgpass, PGPASSFILE, the service file\n"
               "or peer authentication, never from the command line. Register it with\n"
               "`ffserver alias add NAME ADDRESS`.\n"
               "\n"
               "  --schema NAME  the schema that receives the tables (default public)\n"
               "  --tables N   how many tables (1..600, default 6)\n"
               "  --rows N     rows written into the largest table (10..50000000,\n"
               "               default 1000000: rebuilding it takes a few seconds)\n",
               out);
}

// Accepts the text only if all of it is a number within low and high, both included. "12x" fails
// because parsing stops before the end, "" and numbers too large for long long fail through `ec`,
// and "-5" parses but falls below the range. `value` may have been written even when the result is
// false, so use it only on success.
bool parseCount(const std::string& text, long long low, long long high, long long& value) {
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end && value >= low && value <= high;
}

} // namespace

// Parses the arguments from left to right, requires exactly one target, then writes the tables and
// reports the time taken. The first bad argument ends the command with 2, and a repeated option
// replaces its earlier value. Nothing is caught here: an exception from the writers reaches the
// caller.
int runDemo(const Args& args) {
    std::string directory;
    std::string database;
    std::string schema = "public";
    DemoOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            printHelp(stdout);
            return 0;
        }
        if (arg == "--postgresql" || arg == "--schema") {
            // The bounds test comes first, so args[i + 1] is read only when it exists. An empty
            // value is refused because an empty `database` means below that --postgresql was not
            // given.
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                std::fprintf(stderr, "ffserver demo: %s needs a value\n", arg.c_str());
                printHelp(stderr);
                return 2;
            }
            (arg == "--postgresql" ? database : schema) = args[++i];
            continue;
        }
        if (arg == "--tables" || arg == "--rows") {
            long long value = 0;
            // This one flag picks the range, the wording of the error and the field that is set,
            // so the three must be changed together.
            const bool tables = arg == "--tables";
            // A missing value and a bad one get the same message. "--rows 9" is refused and
            // "--rows 10" taken; "--tables 601" is refused.
            if (i + 1 >= args.size() ||
                !parseCount(args[i + 1], tables ? 1 : 10, tables ? 600 : 50000000, value)) {
                std::fprintf(stderr, "ffserver demo: %s needs a number from %s\n", arg.c_str(),
                             tables ? "1 to 600" : "10 to 50000000");
                printHelp(stderr);
                return 2;
            }
            // Steps onto the value only once it has been accepted.
            ++i;
            if (tables)
                options.tables = static_cast<int>(value);
            else
                options.rows = value;
        } else if (!arg.empty() && arg[0] == '-') {
            // Anything else that starts with a dash ends here, so a directory named "-x" has to be
            // typed as "./-x".
            std::fprintf(stderr, "ffserver demo: unknown option '%s'\n", arg.c_str());
            printHelp(stderr);
            return 2;
        } else if (directory.empty()) {
            // An empty argument also gets here and leaves `directory` empty, which counts as no
            // directory below.
            directory = arg;
        } else {
            std::fprintf(stderr, "ffserver demo: only one directory, please ('%s')\n", arg.c_str());
            return 2;
        }
    }
    // The two are equal when both targets or neither were given. Both get a message and the help,
    // neither gets the help alone.
    if (directory.empty() == database.empty()) {
        if (!directory.empty())
            std::fputs("ffserver demo: a directory or --postgresql, not both\n", stderr);
        printHelp(stderr);
        return 2;
    }
    // The steady clock keeps the reported time right when the system time is changed during the
    // run.
    const auto started = std::chrono::steady_clock::now();
    // Flushed line by line so that progress shows at once even when stdout is a pipe or a file.
    const auto note = [](const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    };
    if (!database.empty()) {
        // An empty answer means that the address is acceptable. The check comes before any table
        // is written, so a bad address is a usage error.
        if (const auto why = checkDatabaseAddress(database); !why.empty()) {
            std::fprintf(stderr, "ffserver demo: the database address: %s\n", why.c_str());
            return 2;
        }
        writeDemoDatabase(database, schema, options, note);
        const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
        std::printf("demo tables written to schema %s in %.1f s\n", schema.c_str(), took.count());
        return 0;
    }
    writeDemoAlias(directory, options, note);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
    std::printf("demo alias written to %s in %.1f s\n", directory.c_str(), seconds.count());
    return 0;
}

} // namespace ffserver::cli
