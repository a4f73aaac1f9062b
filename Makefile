# Corvane's commands. `make run` opens the tool, `make test` runs every test.
BUILD     := build
FUZZBUILD := build/fuzz-tree
CMAKE_GEN := -G Ninja -DCMAKE_BUILD_TYPE=Release

.PHONY: all setup configure build run test fuzz bench package format clean

all: build

setup:
	@./scripts/setup.sh

configure: setup
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) $(CMAKE_GEN) >/dev/null

build: configure
	@cmake --build $(BUILD)

run: build
	@./scripts/run.sh

fuzz: setup
	@test -f $(FUZZBUILD)/build.ninja || CC=clang CXX=clang++ cmake -S . -B $(FUZZBUILD) $(CMAKE_GEN) -DCORVANE_FUZZ=ON >/dev/null
	@cmake --build $(FUZZBUILD)

test: build fuzz
	@./scripts/with-xvfb.sh ctest --test-dir $(BUILD) --output-on-failure -j2
	@./scripts/run-fuzz.sh $(FUZZBUILD)

bench: build
	@./bench/run.sh $(BUILD)

# The Debian package: build/corvane_<version>_<architecture>.deb.
package: build
	@cd $(BUILD) && cpack -G DEB

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	@rm -rf $(BUILD)
