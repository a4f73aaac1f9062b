# Corvane's commands. `make run` opens the tool, `make test` runs every test.
BUILD     := build
FUZZBUILD := build/fuzz-tree
TSANBUILD := build/tsan
CMAKE_GEN := -G Ninja -DCMAKE_BUILD_TYPE=Release

# Every tree compiles through ccache, so that a second clone or a clean rebuild on the same
# machine reuses what was compiled before. Paths below the checkout are hashed relative to
# it, so clones in different folders share the cache. CMake reads the launchers from the
# environment when it configures a tree.
export CMAKE_C_COMPILER_LAUNCHER := $(shell command -v ccache)
export CMAKE_CXX_COMPILER_LAUNCHER := $(shell command -v ccache)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: all setup configure build run test format-check layers fuzz tsan bench package format clean

all: build

setup:
	@./scripts/setup.sh

# The query file asks CMake for its code model, which the layer check reads.
CMAKE_QUERY := $(BUILD)/.cmake/api/v1/query/codemodel-v2

configure: setup
	@mkdir -p $(dir $(CMAKE_QUERY)) && touch $(CMAKE_QUERY)
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) $(CMAKE_GEN) >/dev/null

build: configure
	@cmake --build $(BUILD)

run: build
	@./scripts/run.sh

fuzz: setup
	@test -f $(FUZZBUILD)/build.ninja || CC=clang CXX=clang++ cmake -S . -B $(FUZZBUILD) $(CMAKE_GEN) -DCORVANE_FUZZ=ON >/dev/null
	@cmake --build $(FUZZBUILD)

# The formatting and layer checks first (they take a second), then every test, the fuzz
# targets' short runs, and last the engine, network and client tests once more under
# ThreadSanitizer. The servers and engines the tests start keep their run history in the
# build tree, not in the account's own state directory.
test: format-check layers build fuzz
	@XDG_STATE_HOME=$(CURDIR)/$(BUILD)/test-state ./scripts/with-xvfb.sh ctest --test-dir $(BUILD) --output-on-failure -j2
	@./scripts/run-fuzz.sh $(FUZZBUILD)
	@./scripts/run-tsan.sh $(TSANBUILD)

format-check: setup
	@./scripts/check-format.sh

# No file includes a header of a library its target does not link.
layers: build
	@test -n "$$(ls $(BUILD)/.cmake/api/v1/reply 2>/dev/null)" || cmake $(BUILD) >/dev/null
	@python3 ./scripts/check-layers.py $(BUILD)

# The ThreadSanitizer run alone (its own tree, build/tsan).
tsan: setup
	@./scripts/run-tsan.sh $(TSANBUILD)

bench: build
	@./bench/run.sh $(BUILD)

# The Debian package: build/corvane_<version>_<architecture>.deb.
package: build
	@cd $(BUILD) && cpack -G DEB

format:
	@git ls-files -z '*.cpp' '*.h' | xargs -0 -r clang-format -i

clean:
	@rm -rf $(BUILD)
