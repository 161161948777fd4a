# The README's two commands: `make demo` and `make test`. Both install what is missing first.
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

.PHONY: all deps release check test demo bench format clean

all: release

deps:
	./scripts/install-deps

build/release/build.ninja: CMakeLists.txt | deps
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release

build/check/build.ninja: CMakeLists.txt | deps
	cmake -S . -B build/check $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DTALLOWMERE_SANITIZE=ON

release: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS)

check: deps build/check/build.ninja
	cmake --build build/check -j $(JOBS)

# The whole suite, under AddressSanitizer and UndefinedBehaviorSanitizer.
test: check
	cd build/check && ctest --output-on-failure -j $(JOBS)

# Builds the one program the demo runs; the test and benchmark programs are left to `make test`
# and `make bench`.
demo: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target tallowmere
	./scripts/demo build/release/tallowmere

bench: release
	./bench/run build/release

# Formats every C++ file with .clang-format; the test suite checks that nothing was skipped.
# Twice: clang-format 14 needs a second pass to settle on some braced lists.
format:
	find src bench -name '*.h' -o -name '*.cc' | xargs clang-format -i
	find src bench -name '*.h' -o -name '*.cc' | xargs clang-format -i

clean:
	rm -rf build
