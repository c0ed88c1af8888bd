# Entry points. `make test` is what CI runs: it installs what is missing, configures,
# builds and runs the whole suite through ctest.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CTEST_ARGS ?=

.PHONY: all bootstrap build test asan tsan coverage fuzz armhf bench demo rock dist format tidy clean

all: build

bootstrap:
	scripts/bootstrap

build: bootstrap
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

test: build
	ctest --preset default -j $(JOBS) $(CTEST_ARGS)

asan: bootstrap
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS) $(CTEST_ARGS)

tsan: bootstrap
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS) $(CTEST_ARGS)

# gcc with gcov counters (-O0): the suite runs from counters at zero, then
# scripts/coverage-report prints line and branch coverage per component and writes the HTML
# report build/coverage/html/index.html. The report comes also after failed tests; the
# target then fails with ctest's status.
coverage: bootstrap
	scripts/bootstrap --coverage
	cmake --preset coverage
	cmake --build --preset coverage -j $(JOBS)
	find build/coverage -name '*.gcda' -delete
	status=0; ctest --preset coverage -j $(JOBS) $(CTEST_ARGS) || status=$$?; \
	  scripts/coverage-report build/coverage $(JOBS) && exit $$status

# The fuzz targets built by clang with libFuzzer, ASan and UBSan (the `fuzz` preset), each
# run FUZZ_SECONDS from its seed corpus; what a run finds stays in build/fuzz/fuzz-runs/.
FUZZ_SECONDS ?= 60
fuzz: bootstrap
	cmake --preset fuzz -DVESPER_FUZZ_SECONDS=$(FUZZ_SECONDS)
	cmake --build --preset fuzz -j $(JOBS)
	ctest --preset fuzz -j $(JOBS) $(CTEST_ARGS)

# Changes the host as far as scripts/bootstrap --armhf says, and no further: adds the armhf
# architecture to dpkg, installs the cross toolchain, qemu-user and the armhf libraries (never
# upgrading an installed package), unpacks Debian's armhf lua5.3 into /opt/vesper/armhf-lua.
# The build is MinSizeRel (the appliance's flash); see `stripped_sizes`.
armhf: bootstrap
	scripts/bootstrap --armhf
	cmake --preset armhf
	cmake --build --preset armhf -j $(JOBS)
	ctest --preset armhf -j $(JOBS) $(CTEST_ARGS)

bench: bootstrap
	scripts/bootstrap --bench
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)
	scripts/run-bench build/bench

demo: build
	@if [ -x examples/run-demo ]; then examples/run-demo build/default; else \
	  echo "make demo: there is no demo yet (examples/run-demo is missing)" >&2; exit 1; fi

# The modules into the default LuaRocks tree, through the description configuring wrote into
# build/default/rock/ (LuaRocks' cmake build of this tree, in build.luarocks/).
rock: build
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) luarocks --lua-version 5.3 make build/default/rock/vesper-native-*-1.rockspec

# The source tarball build/default/vesper-native-<version>.tar.gz, with the LuaRocks
# description at its top: unpacked anywhere, `luarocks make` in it builds and installs.
dist: bootstrap
	cmake --preset default
	cd build/default && cpack --config CPackSourceConfig.cmake

format:
	git ls-files -z '*.cpp' '*.h' '*.cc' | xargs -0 clang-format -i

# The conventions check of the suite (braces around every body, member and namespace names)
# over the default build's sources; `scripts/tidy --fix` mends what it finds.
tidy: build
	scripts/tidy -j $(JOBS) --complete

clean:
	rm -rf build build.luarocks
