# make run   installs what is missing, builds, and starts the runtime on ./device
# make test  installs what is missing, builds, and runs every test: those of
#            the build in $(BUILD), then the fuzz targets of a clang build in
#            $(FUZZ_BUILD) (FUZZ=OFF leaves that out)
# SANITIZE=ADDRESS (AddressSanitizer and UndefinedBehaviorSanitizer; ON says
# the same) or SANITIZE=THREAD (ThreadSanitizer) builds $(BUILD) with them.
# On a machine without make, ./make.sh installs it and then runs make.
BUILD ?= build
SANITIZE ?= OFF
FUZZ ?= ON
FUZZ_BUILD ?= build-fuzz
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test fuzz clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DVALDRIN_SANITIZE=$(SANITIZE) $(CMAKE_FLAGS)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/Startup/ValdrinControl

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
ifeq ($(FUZZ),ON)
	@$(MAKE) --no-print-directory fuzz
endif

# The whole tree built by clang for libFuzzer (warnings are errors there
# too), and its fuzz targets run briefly from their seeds.
$(FUZZ_BUILD)/build.ninja:
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DVALDRIN_FUZZ=ON -DVALDRIN_BENCH=OFF

fuzz: deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	ctest --test-dir $(FUZZ_BUILD) -L fuzz --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD)
