# Thin front for CMake: one build folder per architecture.
BUILD := build
ARGS ?=
JOBS := $(shell nproc)
TESTS := $(CURDIR)/$(BUILD)/x86_64;$(CURDIR)/$(BUILD)/i686
DEPS := cmake g++ g++-multilib libgtest-dev
SUDO := $(if $(filter 0,$(shell id -u)),,sudo)

.PHONY: all run check deps clean

all: $(BUILD)/x86_64/wirepair $(BUILD)/i686/wirepair

$(BUILD)/x86_64/wirepair: FORCE
	cmake -S . -B $(BUILD)/x86_64 -DWIREPAIR_WERROR=ON "-DWIREPAIR_TEST_BUILDS=$(TESTS)" >/dev/null
	cmake --build $(BUILD)/x86_64 -j $(JOBS)

$(BUILD)/i686/wirepair: FORCE
	cmake -S . -B $(BUILD)/i686 -DCMAKE_TOOLCHAIN_FILE=cmake/i686.cmake -DWIREPAIR_WERROR=ON -DWIREPAIR_TESTS=OFF >/dev/null
	cmake --build $(BUILD)/i686 -j $(JOBS)

run: $(BUILD)/x86_64/wirepair
	$(BUILD)/x86_64/wirepair $(ARGS)

check: deps all
	cd $(BUILD)/x86_64 && ctest --output-on-failure -j $(JOBS)

# Installs with apt-get only what is missing, so a ready machine needs no root.
deps:
	@missing=$$(for p in $(DEPS); do dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
		echo "installing:" $$missing; \
		$(SUDO) apt-get update && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y $$missing; \
	fi

clean:
	rm -rf $(BUILD)

FORCE:
