# Front door of the build. `make` builds the library and tools; `make demo`
# builds the shared library and the example C host program and runs it;
# `make test` installs what is missing, builds under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test; it also builds every
# benchmark program (without running it), so that one that no longer
# compiles fails the tests.

JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

.PHONY: all build demo test test-tsan bench lint fuzz format deps clean

all: build

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS)

# Only what the host program needs: the shared library and the program.
demo: deps
	cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS) --target tidestore_host
	build/src/tidestore_host

test: deps
	cmake -S . -B build-asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DTS_SANITIZE=ON -DTS_BENCH=ON
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS)

test-tsan: deps
	cmake -S . -B build-tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DTS_TSAN=ON
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -L tsan -j $(JOBS)

bench: deps
	cmake -S . -B build-bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DTS_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	for b in build-bench/bench/*_bench; do echo "== $$b"; $$b || exit 1; done

lint: deps
	CXX=clang++-16 CC=clang-16 cmake -S . -B build-lint $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DTS_LINT=ON
	cmake --build build-lint -j $(JOBS)

fuzz: deps
	CXX=clang++-16 CC=clang-16 cmake -S . -B build-fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTS_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS)

format:
	git ls-files '*.h' '*.cc' | xargs -r clang-format -i

clean:
	rm -rf build build-asan build-tsan build-bench build-lint build-fuzz
