# The newcomer's commands. Each sets up what is missing first (scripts/setup).
#   make run    sets up, builds and runs the main job
#   make test   sets up, builds everything (benchmarks too) and runs every test
#   make release  builds and makes the release the updater takes (scripts/release)
BUILD ?= build
JOBS ?= $(shell nproc)
DATA ?= $(CURDIR)/.tarvo-data

.PHONY: deps build test run fuzz release clean

deps:
	./scripts/setup

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	# Every fuzz target replays its seeds and kept corpus, then fuzzes for 10 s, all at
	# once; `make fuzz` runs the longer round.
	JOBS=$(JOBS) ./scripts/fuzz 10

run: build
	./scripts/demo $(BUILD)/cmd/tarvo/tarvo "$(DATA)" $(BUILD)/bambu-studio

fuzz: deps
	JOBS=$(JOBS) ./scripts/fuzz 60

release: build
	./scripts/release $(BUILD)

clean:
	rm -rf $(BUILD) build-fuzz
