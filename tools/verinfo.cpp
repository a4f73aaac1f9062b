// verinfo FILE: prints the version entries of any executable, one Key=Value line each, as the
// About box reads them. Exit 0 (also when there are none), 2 on an unrecognised version block,
// 1 on bad usage or any other failure.
#include "aboutbox/ReadVersionInfo.h"

#include <cstdio>
#include <exception>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: verinfo FILE\n";
        return 1;
    }
    try {
        for (const std::string& line : aboutbox::ReadVersionInfo(argv[1]))
            std::cout << line << '\n';
        std::cout.flush();
        return std::cout ? 0 : 1;
    } catch (const aboutbox::EUnrecognisedVersionBlock& e) {
        std::cerr << e.what() << '\n';
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "verinfo: " << argv[1] << ": " << e.what() << '\n';
        return 1;
    }
}
