// Running the ffserver program in tests: against the engine inside it or a real `ffserver
// serve` on loopback, its output captured, its JSON lines parsed.
#pragma once

#include "ffserver/engine/ServerConfig.h"
#include "ffserver/providers/BuiltInProviders.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempDir.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <utility>
#include <vector>

namespace ffserver::net::test {

namespace fs = std::filesystem;

struct CommandRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

inline std::string readFile(const fs::path& file) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

// A JSON value as the commands print it. Strings hold their unescaped text, numbers, true,
// false and null their text as written; `raw` is the value's own JSON text.
struct Json {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    std::string text;
    std::string raw = "null";
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> members;

    bool has(const std::string& key) const {
        for (const auto& m : members)
            if (m.first == key)
                return true;
        return false;
    }
    // The member `key`; a null value when there is none.
    const Json& operator[](const std::string& key) const {
        static const Json none;
        for (const auto& m : members)
            if (m.first == key)
                return m.second;
        return none;
    }
    // A number's value; -1 for null or anything else.
    std::int64_t integer() const { return kind == Kind::Number ? std::stoll(text) : -1; }
};

// Reads one JSON value that is the whole of `text`; empty on anything else.
class JsonReader {
public:
    static std::optional<Json> read(const std::string& text) {
        JsonReader reader(text);
        Json value;
        if (!reader.value(value, 0))
            return std::nullopt;
        reader.blanks();
        if (reader.at_ != text.size())
            return std::nullopt;
        return value;
    }

private:
    explicit JsonReader(const std::string& text) : s_(text) {}

    void blanks() {
        while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\t'))
            ++at_;
    }

    bool string(std::string& out) {
        if (at_ >= s_.size() || s_[at_] != '"')
            return false;
        for (++at_; at_ < s_.size() && s_[at_] != '"'; ++at_) {
            if (static_cast<unsigned char>(s_[at_]) < 0x20)
                return false;
            if (s_[at_] != '\\') {
                out += s_[at_];
                continue;
            }
            if (++at_ >= s_.size())
                return false;
            const char e = s_[at_];
            if (e == 'u') {
                if (at_ + 4 >= s_.size())
                    return false;
                const unsigned cp = std::stoul(s_.substr(at_ + 1, 4), nullptr, 16);
                at_ += 4;
                if (cp < 0x80) {
                    out += static_cast<char>(cp);
                } else if (cp < 0x800) {
                    out += static_cast<char>(0xC0 | (cp >> 6));
                    out += static_cast<char>(0x80 | (cp & 0x3F));
                } else {
                    out += static_cast<char>(0xE0 | (cp >> 12));
                    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                    out += static_cast<char>(0x80 | (cp & 0x3F));
                }
            } else if (e == '"' || e == '\\' || e == '/') {
                out += e;
            } else if (e == 'n' || e == 't' || e == 'r' || e == 'b' || e == 'f') {
                out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e == 'b' ? '\b' : '\f';
            } else {
                return false;
            }
        }
        return at_++ < s_.size();
    }

    bool value(Json& v, int depth) {
        if (depth > 32)
            return false;
        blanks();
        if (at_ >= s_.size())
            return false;
        const std::size_t start = at_;
        const char c = s_[at_];
        bool ok = true;
        if (c == '{') {
            v.kind = Json::Kind::Object;
            ++at_;
            blanks();
            if (at_ < s_.size() && s_[at_] == '}') {
                ++at_;
            } else {
                for (;;) {
                    blanks();
                    std::string name;
                    Json member;
                    blanks();
                    if (!string(name))
                        return false;
                    blanks();
                    if (at_ >= s_.size() || s_[at_++] != ':' || !value(member, depth + 1))
                        return false;
                    v.members.emplace_back(std::move(name), std::move(member));
                    blanks();
                    if (at_ < s_.size() && s_[at_] == ',') {
                        ++at_;
                        continue;
                    }
                    if (at_ >= s_.size() || s_[at_++] != '}')
                        return false;
                    break;
                }
            }
        } else if (c == '[') {
            v.kind = Json::Kind::Array;
            ++at_;
            blanks();
            if (at_ < s_.size() && s_[at_] == ']') {
                ++at_;
            } else {
                for (;;) {
                    Json item;
                    if (!value(item, depth + 1))
                        return false;
                    v.items.push_back(std::move(item));
                    blanks();
                    if (at_ < s_.size() && s_[at_] == ',') {
                        ++at_;
                        continue;
                    }
                    if (at_ >= s_.size() || s_[at_++] != ']')
                        return false;
                    break;
                }
            }
        } else if (c == '"') {
            v.kind = Json::Kind::String;
            ok = string(v.text);
        } else {
            while (at_ < s_.size() && s_[at_] != ',' && s_[at_] != '}' && s_[at_] != ']' &&
                   s_[at_] != ' ')
                v.text += s_[at_++];
            if (v.text == "null")
                v.kind = Json::Kind::Null;
            else if (v.text == "true" || v.text == "false")
                v.kind = Json::Kind::Bool;
            else if (!v.text.empty() &&
                     v.text.find_first_not_of("-0123456789.eE+") == std::string::npos)
                v.kind = Json::Kind::Number;
            else
                ok = false;
        }
        v.raw = s_.substr(start, at_ - start);
        return ok;
    }

    const std::string& s_;
    std::size_t at_ = 0;
};

// The JSON value of a line; fails the test when it is not one.
inline Json parseJson(const std::string& text) {
    auto value = JsonReader::read(text);
    if (!value) {
        ADD_FAILURE() << "not JSON: " << text;
        return Json{};
    }
    return *value;
}

// The members of a JSON object: strings unescaped, every other value as its JSON text (null,
// true, a number, a nested object). Fails the test on anything that is not an object.
inline std::map<std::string, std::string> parseObject(const std::string& text) {
    std::map<std::string, std::string> members;
    const Json object = parseJson(text);
    if (object.kind != Json::Kind::Object) {
        ADD_FAILURE() << "not a JSON object: " << text;
        return members;
    }
    for (const auto& [name, value] : object.members)
        members[name] = value.kind == Json::Kind::String ? value.text : value.raw;
    return members;
}

inline std::int64_t number(const std::map<std::string, std::string>& object,
                           const std::string& key) {
    const auto it = object.find(key);
    if (it == object.end() || it->second.empty() || it->second == "null")
        return -1;
    return std::stoll(it->second);
}

enum class Mode { Embedded, Tcp };

// An alias "Demo" (or the name given) made from a copy of a directory of tables, served by
// the engine inside the command or by a real server; the commands run with the arguments that
// reach it.
class AliasUnderTest {
public:
    AliasUnderTest(Mode mode, const fs::path& source, const std::string& alias = "Demo")
        : mode_(mode) {
        fs::copy(source, dir_.path() / "demo", fs::copy_options::recursive);
        ServerConfig config;
        config.aliases = {{alias, dir_.path() / "demo"}};
        saveServerConfig(config, dir_.path() / "ffserver.conf", builtInStorageProviders());
        std::ofstream(dir_.path() / "ff.conf") << "transport = embedded\n";
        // The run history (each table's last rebuild and pack) of this alias alone, not the
        // account's: the server started below and every command inherit it.
        ::setenv("XDG_STATE_HOME", (dir_.path() / "state").c_str(), 1);
        if (mode == Mode::Tcp)
            server_ = std::make_unique<testing_support::ServerProcess>(
                dir_.path() / "ffserver.conf", dir_.path() / "server.log");
    }

    fs::path table(const std::string& name) const {
        return dir_.path() / "demo" / (name + ".ffdb");
    }
    std::string serverLog() const { return server_ ? server_->log() : std::string(); }
    // Blocks until `done` holds for the server's log, for at most 10 s.
    void waitForServerLog(const std::function<bool(const std::string&)>& done) const {
        if (server_)
            server_->waitForLog(done);
    }

    // Runs `ffserver COMMAND ARGS` against the alias; blocks until it exits.
    CommandRun ffserver(const std::string& arguments) const {
        const auto err = dir_.path() / ("err-" + std::to_string(++runs_));
        const std::string command = commandLine(arguments, err);
        CommandRun run;
        std::FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe)
            return run;
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe))
            run.out += buffer;
        const int status = ::pclose(pipe);
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.err = readFile(err);
        return run;
    }

    // Starts `ffserver COMMAND ARGS` without waiting, its output into `out`; its process id.
    pid_t spawn(const std::string& arguments, const fs::path& out) const {
        const std::string command =
            "exec " + commandLine(arguments, out.string() + ".err") + " >'" + out.string() + "'";
        const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
        pid_t pid = -1;
        if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
            return -1;
        return pid;
    }

private:
    std::string commandLine(const std::string& arguments, const fs::path& err) const {
        const std::string target =
            mode_ == Mode::Tcp ? " --server 127.0.0.1:" + std::to_string(server_->port())
                               : " --config '" + (dir_.path() / "ffserver.conf").string() + "'";
        return "env CORVANE_FF_CONFIG='" + (dir_.path() / "ff.conf").string() + "' " +
               FFSERVER_PROGRAM + " " + arguments + target + " 2>'" + err.string() + "' </dev/null";
    }

    Mode mode_;
    testing_support::TempDir dir_{"ffops"};
    std::unique_ptr<testing_support::ServerProcess> server_;
    mutable std::atomic<int> runs_{0};
};

} // namespace ffserver::net::test
