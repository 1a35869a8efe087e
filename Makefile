# Orvanta: make (build), make run (build and start), make test (build and run every test),
# make windows (build-windows/orvanta.exe with mingw-w64), make test-windows (it, under Wine).
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all build run test deps clean bench fuzz windows test-windows

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# make run starts the fresh build as the installed copy of a data folder of its own
# (RUN_DATA, under the build folder): started from anywhere else, the program would install
# itself and from then on start that installed copy, never the new build.
RUN_DATA ?= $(BUILD)/run-data
RUN_EXE = $(RUN_DATA)/Taldor/OrvantaPWA/Programma/Orvanta
run: build
	mkdir -p $(RUN_DATA)
	install -d -m 700 $(RUN_DATA)/Taldor $(RUN_DATA)/Taldor/OrvantaPWA $(RUN_DATA)/Taldor/OrvantaPWA/Programma
	ln -f $(BUILD)/orvanta $(RUN_EXE) 2>/dev/null || cp -f $(BUILD)/orvanta $(RUN_EXE)
	LOCALAPPDATA="$(abspath $(RUN_DATA))" "$(abspath $(RUN_EXE))"

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

bench: build
	bash scripts/run-bench.sh $(BUILD)

# The libFuzzer targets, built with clang in a folder of their own (fuzz/).
FUZZ_BUILD ?= build-fuzz
FUZZ_CC ?= clang-16
FUZZ_CXX ?= clang++-16
fuzz:
	@bash scripts/install-deps.sh --fuzz
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DORVANTA_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=$(FUZZ_CC) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

# The Windows executable, cross-built with mingw-w64 (libraries cached outside the tree,
# see scripts/build-windows.sh), and its test under Wine in a private network namespace.
WINDOWS_BUILD ?= build-windows
windows:
	@bash scripts/install-deps.sh --windows
	JOBS=$(JOBS) BUILD_WINDOWS=$(WINDOWS_BUILD) bash scripts/build-windows.sh

test-windows: windows
	BUILD_WINDOWS=$(WINDOWS_BUILD) unshare -n bash -c 'ip link set lo up && bash scripts/test-windows.sh'

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) $(WINDOWS_BUILD)
