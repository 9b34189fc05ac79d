# The newcomer's commands. Each sets up what is missing first (scripts/setup).
#   make run    sets up, builds and runs the main job
#   make test   sets up, builds everything (benchmarks too) and runs every test
BUILD ?= build
JOBS ?= $(shell nproc)
DATA ?= $(CURDIR)/.tarvo-data

.PHONY: deps build test run fuzz clean

deps:
	./scripts/setup

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	# A short round of every fuzz target; `make fuzz` runs the longer one.
	./scripts/fuzz 30

run: build
	./scripts/demo $(BUILD)/cmd/tarvo/tarvo "$(DATA)" $(BUILD)/bambu-studio

fuzz: deps
	./scripts/fuzz 60

clean:
	rm -rf $(BUILD) build-fuzz
