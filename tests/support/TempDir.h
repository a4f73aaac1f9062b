// A fresh temporary directory for a test, removed with everything in it afterwards.
#pragma once

#include <filesystem>

namespace testing_support {

// Makes a new directory under $TMPDIR (or /tmp) whose name starts with `prefix`; throws
// std::runtime_error when it cannot. Destruction removes it with its contents, giving back the
// write bits that a test may have taken from files and folders, and never throws.
class TempDir {
public:
    explicit TempDir(const char* prefix = "corvane-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace testing_support
