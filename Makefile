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

# The programs that measure the request path against what a user would pick
# instead (the C interface, the service, RPC against gRPC, the store against
# bare leveldb, queries against SQLite, blob writes against write, fsync and
# MD5): a build that leaves one out (gRPC or SQLite missing) fails here
# rather than running without it. The programs at scale run at a million
# rows too, and the slow responder at 3,000,000 records.
BENCH_REQUIRED := bridge_bench server_bench rpc_bench store_scale_bench query_scale_bench blob_bench
BENCH_BIG := store_scale_bench query_scale_bench sync_slow_responder_bench

bench: deps
	cmake -S . -B build-bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DTS_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	for p in $(BENCH_REQUIRED); do \
	  test -x build-bench/bench/$$p || { echo "bench: $$p was not built"; exit 1; }; done
	for b in build-bench/bench/*_bench; do \
	  args=; case " $(BENCH_BIG) " in *" $${b##*/} "*) args=--big;; esac; \
	  echo "== $$b $$args"; $$b $$args || exit 1; done

# The static checks of the clang build, then the layout of every tracked
# source against .clang-format (`make format` mends what this names).
lint: deps
	CXX=clang++-16 CC=clang-16 cmake -S . -B build-lint $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DTS_LINT=ON
	cmake --build build-lint -j $(JOBS)
	git ls-files '*.h' '*.cc' '*.c' | xargs -r clang-format --dry-run -Werror

fuzz: deps
	CXX=clang++-16 CC=clang-16 cmake -S . -B build-fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTS_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS)

format:
	git ls-files '*.h' '*.cc' '*.c' | xargs -r clang-format -i

clean:
	rm -rf build build-asan build-tsan build-bench build-lint build-fuzz
