# The README's two commands: `make demo` and `make test`. Both install what is missing first.
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja
CLANG ?= clang-19
CLANGXX ?= clang++-19

.PHONY: all deps release check test demo bench fuzz format clean

all: release

deps:
	./scripts/install-deps

# The release tree says so (TALLOWMERE_RELEASE_TREE): its suite is then the tests of running out of
# memory alone, where a tree configured without an option registers the whole suite. The Makefile
# is a prerequisite too, so that a release tree configured before it named the option (or by hand)
# is configured again with it.
build/release/build.ninja: CMakeLists.txt Makefile | deps
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DTALLOWMERE_RELEASE_TREE=ON

build/check/build.ninja: CMakeLists.txt | deps
	cmake -S . -B build/check $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DTALLOWMERE_SANITIZE=ON

# The tests that start threads under ThreadSanitizer, built with Clang (the second compiler the
# tree must build with).
build/check-clang/build.ninja: CMakeLists.txt | deps
	cmake -S . -B build/check-clang $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DTALLOWMERE_THREAD_CHECKS=ON \
	  -DCMAKE_C_COMPILER=$(CLANG) -DCMAKE_CXX_COMPILER=$(CLANGXX)

# The program as a Clang release build, without a sanitizer, and every CLI case and script test
# once more on it: a run that passes under GCC and fails under Clang (a rule of the language that
# the two compilers read apart) fails the suite. No unit test is built here: they run in build/check,
# and those that start threads under Clang too, in build/check-clang.
build/clang/build.ninja: CMakeLists.txt | deps
	cmake -S . -B build/clang $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DTALLOWMERE_PLAIN_CHECKS=ON \
	  -DCMAKE_C_COMPILER=$(CLANG) -DCMAKE_CXX_COMPILER=$(CLANGXX)

release: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS)

# The three trees build at once: each has long single-file steps (links, the last batches) that
# leave cores to the others.
check: deps build/check/build.ninja build/check-clang/build.ninja build/clang/build.ninja
	cmake --build build/check-clang -j $(JOBS) > build/check-clang/build.log 2>&1 & threads_pid=$$!; \
	  cmake --build build/clang -j $(JOBS) > build/clang/build.log 2>&1 & clang_pid=$$!; \
	  cmake --build build/check -j $(JOBS); checked=$$?; \
	  wait $$threads_pid; threads=$$?; cat build/check-clang/build.log; \
	  wait $$clang_pid; clang=$$?; cat build/clang/build.log; \
	  test $$checked -eq 0 && test $$threads -eq 0 && test $$clang -eq 0

# What the suite needs of the release tree: the program users run, and the library that makes its
# allocations fail, for the tests of running out of memory.
FAULT_TARGETS := tallowmere fail_allocation

# The whole suite: every test under AddressSanitizer and UndefinedBehaviorSanitizer (build/check),
# those that start threads under ThreadSanitizer (build/check-clang), the CLI cases and script tests
# again on a Clang release build (build/clang), and the tests of running out of memory on the
# release program (build/release/tests, where the release tree registers those alone). A test runs
# twice only where its second run is on the other compiler's build (HACKING.md lists which tree runs
# what). The release program builds beside the checked trees. The four suites then run as one CTest
# run (build/CTestTestfile.cmake lists them): one queue for the cores, the two tests of the release
# tree first, where runs side by side would each start as many tests as there are cores, and none
# waiting for another to end. Their names are distinct: check-clang's are "tsan/...", the clang
# tree's "clang/...", its PostgreSQL fixture's too.
SUITES := "check" "check-clang" "clang" "release/tests"

test: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target $(FAULT_TARGETS) > build/release/build.log 2>&1 & \
	  release_pid=$$!; \
	  $(MAKE) --no-print-directory check; checked=$$?; \
	  wait $$release_pid; release=$$?; cat build/release/build.log; \
	  test $$checked -eq 0 && test $$release -eq 0
	printf 'subdirs(%s)\n' '$(SUITES)' > build/CTestTestfile.cmake
	cd build && ctest --output-on-failure -j $(JOBS)

# Builds the one program the demo runs; the test and benchmark programs are left to `make test`
# and `make bench`.
demo: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target tallowmere
	./scripts/demo build/release/tallowmere

bench: release
	./bench/run build/release

# Runs every fuzz target (fuzz/*_fuzz.cc) for FUZZ_SECONDS, built with Clang under libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer. New inputs go to build/fuzz/corpus; an input
# that fails is saved under build/fuzz/crashes and named at the end. `make test` replays the
# corpus in the tree (fuzz/corpus) as a test.
FUZZ_SECONDS ?= 60
build/fuzz/build.ninja: CMakeLists.txt | deps
	cmake -S . -B build/fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DTALLOWMERE_FUZZ=ON \
	  -DCMAKE_C_COMPILER=$(CLANG) -DCMAKE_CXX_COMPILER=$(CLANGXX)

fuzz: deps build/fuzz/build.ninja
	cmake --build build/fuzz -j $(JOBS) --target fuzz_targets
	./scripts/fuzz build/fuzz $(FUZZ_SECONDS)

# Formats every C++ file with .clang-format; the test suite checks that nothing was skipped.
# Twice: clang-format 14 needs a second pass to settle on some braced lists.
format:
	find src bench fuzz -name '*.h' -o -name '*.cc' | xargs clang-format -i
	find src bench fuzz -name '*.h' -o -name '*.cc' | xargs clang-format -i

clean:
	rm -rf build
