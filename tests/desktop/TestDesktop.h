// A private desktop for one test: a fresh XDG_RUNTIME_DIR and a display name of its own, set in
// the test process's environment (children inherit it); the directory is removed and the
// environment restored afterwards.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace testutil {

// Saves five environment variables, then replaces two of them and clears the other three, so that
// code looking for its desktop finds this one. The destructor puts the saved values back, so an
// object has to outlive everything that relies on the environment it sets.
class TestDesktop {
public:
    TestDesktop() {
        for (const char* name : kVariables)
            if (const char* value = std::getenv(name))
                saved_.emplace_back(name, value);
        char pattern[] = "/tmp/corvane-desktop-test-XXXXXX";
        // A throw here comes before the first setenv, which matters because no destructor runs to
        // undo anything.
        if (::mkdtemp(pattern) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        runtimeDir_ = pattern;
        std::random_device rd;
        char display[32];
        // The remainder is 0 to 99999, so displays run from :1000 to :100999; a draw of 250007
        // gives :51007.
        std::snprintf(display, sizeof display, ":%u", 1000 + rd() % 100000);
        display_ = display;
        ::setenv("XDG_RUNTIME_DIR", runtimeDir_.c_str(), 1);
        ::setenv("DISPLAY", display_.c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("XDG_ACTIVATION_TOKEN");
        ::unsetenv("DESKTOP_STARTUP_ID");
    }
    ~TestDesktop() {
        // Unset all first: a variable absent at construction has no entry in saved_ and would
        // otherwise keep the test's value.
        for (const char* name : kVariables)
            ::unsetenv(name);
        for (const auto& [name, value] : saved_)
            ::setenv(name.c_str(), value.c_str(), 1);
        std::error_code ignored;
        // Takes an error code because an exception leaving a destructor would end the process.
        std::filesystem::remove_all(runtimeDir_, ignored);
    }
    TestDesktop(const TestDesktop&) = delete;
    TestDesktop& operator=(const TestDesktop&) = delete;

    const std::filesystem::path& runtimeDir() const { return runtimeDir_; }
    const std::string& display() const { return display_; }

private:
    static constexpr const char* kVariables[] = {"XDG_RUNTIME_DIR", "DISPLAY", "WAYLAND_DISPLAY",
                                                 "XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"};
    std::vector<std::pair<std::string, std::string>> saved_;
    std::filesystem::path runtimeDir_;
    std::string display_;
};

} // namespace testutil
