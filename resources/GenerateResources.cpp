// corvane_rcgen: writes the PE resource directory (version resource and icon) that the build
// links into the ".rsrc" section of one of our binaries.
//
//   corvane_rcgen DESCRIPTION NAME VERSION OUTPUT
//
// DESCRIPTION is resources/version.txt, NAME the binary's file name, VERSION the project
// version (1 to 4 numbers). Exit code 0 on success, 1 with a message on stderr otherwise.
#include "resources/IconImages.h"
#include "resources/ResourceDirectory.h"
#include "resources/VersionResource.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

// These must agree with the kResourceType constants in platform/ResourceReader.h, by which the
// reader looks the entries up.
constexpr std::uint16_t kIcon = 3, kGroupIcon = 14, kVersion = 16;
constexpr std::uint16_t kNeutral = 0, kDanish = 0x0406;

// The search resumes after the inserted text, so a replacement that contains the marker is not
// expanded again. `from` must not be empty, since an empty string is found at every position.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// Numbers not given stay 0: "1.2" becomes {1, 2, 0, 0}.
std::array<std::uint16_t, 4> parseVersion(const std::string& text) {
    std::array<std::uint16_t, 4> v{};
    std::istringstream in(text);
    std::string part;
    std::size_t i = 0;
    while (std::getline(in, part, '.')) {
        // The tests run in this order for a reason: the digit and length checks ensure that
        // std::stoul gets at most five digits and cannot throw. "65535" passes, while "65536", a
        // fifth number and the empty part in "1..2" are refused.
        if (i == v.size() || part.empty() || part.find_first_not_of("0123456789") != part.npos ||
            part.size() > 5 || std::stoul(part) > 0xFFFF)
            throw std::invalid_argument("bad version \"" + text + "\"");
        v[i++] = static_cast<std::uint16_t>(std::stoul(part));
    }
    if (i == 0)
        throw std::invalid_argument("bad version \"" + text + "\"");
    return v;
}

// Reads Key=Value lines in order; Key.<name> lines override Key for the binary `name`.
std::vector<std::pair<std::string, std::string>>
readStrings(const std::string& path, const std::string& name, const std::string& version) {
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::vector<std::pair<std::string, std::string>> strings;
    std::map<std::string, std::string> overrides;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        // Only the first '=' separates, so a value may itself contain one.
        const auto eq = line.find('=');
        if (eq == std::string::npos || eq == 0)
            throw std::runtime_error(path + ":" + std::to_string(number) + ": not Key=Value");
        const std::string key = line.substr(0, eq);
        const std::string value =
            replaceAll(replaceAll(line.substr(eq + 1), "@VERSION@", version), "@NAME@", name);
        if (value.empty())
            throw std::runtime_error(path + ":" + std::to_string(number) + ": empty value");
        // The key is split at its first dot, so the binary's name may have dots: "Title.app.bin"
        // overrides Title for "app.bin". Lines for other binaries are dropped, but only after
        // passing the checks above.
        const auto dot = key.find('.');
        if (dot != std::string::npos) {
            if (key.substr(dot + 1) == name)
                overrides[key.substr(0, dot)] = value;
            continue;
        }
        strings.emplace_back(key, value);
    }
    // Applied once the whole file is read, so an override may stand before or after its plain key.
    // The order of the plain keys is kept, the last of several overrides for a key wins, and an
    // override without a plain key has no effect.
    for (auto& [key, value] : strings)
        if (auto it = overrides.find(key); it != overrides.end())
            value = it->second;
    return strings;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: corvane_rcgen DESCRIPTION NAME VERSION OUTPUT\n";
        return 1;
    }
    try {
        const std::string name = argv[2], version = argv[3], output = argv[4];
        resources::VersionResource info;
        info.fileVersion = info.productVersion = parseVersion(version);
        info.strings = readStrings(argv[1], name, version);

        resources::ResourceDirectory dir;
        dir.add(kVersion, 1, kDanish, info.build());
        // Icon ids follow this order from 1: the 32-pixel image is 1 and the 16-pixel image is 2.
        // `bytes` is filled in the same order, so that both lists passed to GroupIconResource line
        // up.
        const std::vector<int> sizes{32, 16};
        std::vector<std::uint32_t> bytes;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            auto image = resources::IconResource(resources::DrawIcon(sizes[i]), sizes[i]);
            // The size has to be taken before the image is moved into the directory.
            bytes.push_back(static_cast<std::uint32_t>(image.size()));
            dir.add(kIcon, static_cast<std::uint16_t>(1 + i), kNeutral, std::move(image));
        }
        dir.add(kGroupIcon, 1, kNeutral, resources::GroupIconResource(sizes, bytes, 1));

        const std::vector<std::uint8_t> blob = dir.build();
        // Written beside the target and renamed, so that a failed run leaves no half file.
        const std::string temp = output + ".tmp";
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(blob.data()),
                      static_cast<std::streamsize>(blob.size()));
            // Flushing brings out write errors, such as a full disk, before the rename. It also
            // catches a failed open, because the stream is then already in a failed state.
            if (!out.flush())
                throw std::runtime_error("cannot write " + temp);
        }
        // The inner block has closed the file by now, so the finished file takes the output's name
        // in one step and an earlier output stays untouched until then.
        if (std::rename(temp.c_str(), output.c_str()) != 0)
            throw std::runtime_error("cannot rename " + temp + " to " + output);
    } catch (const std::exception& e) {
        std::cerr << "corvane_rcgen: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
