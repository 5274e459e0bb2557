# SPDX-License-Identifier: ISC
# Thin front for CMake: one build folder per architecture.
BUILD := build
ARGS ?=
ROUNDS ?= 5
PREFIX ?= /usr/local
DESTDIR ?=
JOBS := $(shell nproc)
TESTS := $(CURDIR)/$(BUILD)/x86_64;$(CURDIR)/$(BUILD)/i686
BUILD_DEPS := cmake g++ make
# What the behaviour tests need beyond the program: the 32-bit compiler, the suite, its clients.
TEST_DEPS := $(BUILD_DEPS) g++-multilib libgtest-dev python3 python3-serial socat ser2net util-linux lrzsz \
	golang-go golang-github-albenik-go-serial-dev python3-pymodbus python3-serial-asyncio tshark \
	python3-labgrid gensio-bin clang libclang-rt-14-dev
CHECK_DEPS := $(TEST_DEPS) dpkg-dev mandoc man-db groff-base cppcheck clang-tidy python3-pytest \
	iproute2 gnuplot-nox binutils lintian systemd git systemd-container mmdebstrap \
	qemu-system-x86 linux-image-amd64 cpio
SUDO := $(if $(filter 0,$(shell id -u)),,sudo)
VERSION := $(shell grep -o 'wirepair VERSION [0-9.]*' CMakeLists.txt | cut -d' ' -f3)
DIST := $(BUILD)/wirepair-$(VERSION).tar.gz
INSTALLED := $(shell grep -v '^\#' cmake/installed.txt)

.PHONY: all builds run test check soak bench install uninstall package dist clean build-deps test-deps check-deps FORCE

# The program alone, for this machine: g++ and CMake are all it needs.
all: $(BUILD)/x86_64/wirepair

$(BUILD)/x86_64/Makefile: FORCE
	cmake -S . -B $(BUILD)/x86_64 -DWIREPAIR_WERROR=ON "-DWIREPAIR_TEST_BUILDS=$(TESTS)"

$(BUILD)/x86_64/wirepair: $(BUILD)/x86_64/Makefile
	cmake --build $(BUILD)/x86_64 -j $(JOBS) --target wirepair

# Both architectures, with the suite, the fault library and the benchmark.
builds: $(BUILD)/x86_64/Makefile
	cmake --build $(BUILD)/x86_64 -j $(JOBS)
	cmake -S . -B $(BUILD)/i686 -DCMAKE_TOOLCHAIN_FILE=cmake/i686.cmake -DWIREPAIR_WERROR=ON -DWIREPAIR_TESTS=OFF
	cmake --build $(BUILD)/i686 -j $(JOBS)

# The whole suite once more, against a build with AddressSanitizer and UBSan.
$(BUILD)/asan/wirepair: FORCE
	cmake -S . -B $(BUILD)/asan -DCMAKE_BUILD_TYPE=Debug -DWIREPAIR_SANITIZE=address,undefined \
		-DWIREPAIR_WERROR=ON "-DWIREPAIR_TEST_BUILDS=$(CURDIR)/$(BUILD)/asan"
	cmake --build $(BUILD)/asan -j $(JOBS)

run: build-deps $(BUILD)/x86_64/wirepair
	$(BUILD)/x86_64/wirepair $(ARGS)

# The behaviour tests alone, against both builds: nothing installed or packaged.
test: test-deps builds
	cd $(BUILD)/x86_64 && ctest --output-on-failure --no-tests=error -j $(JOBS) -LE 'install|lint|recipes|soak'

check: check-deps builds package dist $(BUILD)/asan/wirepair
	cd $(BUILD)/x86_64 && ctest --output-on-failure --no-tests=error -j $(JOBS) -LE soak
	cd $(BUILD)/asan && ctest --output-on-failure --no-tests=error -j $(JOBS) -LE 'install|lint|soak'

# The long runs: a gigabyte each way, and the breaks hundreds of times over under load.
soak: check-deps builds
	cd $(BUILD)/x86_64 && ctest --output-on-failure --no-tests=error -j $(JOBS) -L soak

bench: check-deps builds
	bash bench/run.sh $(BUILD) $(ROUNDS)

install: $(BUILD)/x86_64/wirepair
	DESTDIR=$(DESTDIR) cmake --install $(BUILD)/x86_64 --prefix $(PREFIX)

uninstall:
	rm -f $(addprefix $(DESTDIR)$(PREFIX)/,$(INSTALLED))
	-rmdir $(DESTDIR)$(PREFIX)/share/doc/wirepair 2>/dev/null

package: builds
	cd $(BUILD)/x86_64 && cpack -B $(CURDIR)/$(BUILD)/packages >/dev/null
	cd $(BUILD)/i686 && cpack -B $(CURDIR)/$(BUILD)/packages >/dev/null
	rm -rf $(BUILD)/packages/_CPack_Packages
	@ls $(BUILD)/packages/*.deb

# The committed tree, as a release tarball.
dist:
	@mkdir -p $(BUILD)
	git archive --format=tar.gz --prefix=wirepair-$(VERSION)/ -o $(DIST) HEAD
	@echo $(DIST)

# apt-get only for what is missing, so a ready machine needs no root.
install_missing = missing=$$(for p in $(1); do \
		dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
		echo "installing:" $$missing; \
		$(SUDO) apt-get update && $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y $$missing; \
	fi

build-deps:
	@$(call install_missing,$(BUILD_DEPS))

# Names what is missing rather than installing it, so that make test never needs root.
test-deps:
	@missing=$$(for p in $(TEST_DEPS); do \
		dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
		echo "make test needs:" $$missing "- install them with: sudo apt-get install" $$missing "(or run make check once)"; \
		exit 1; \
	fi

check-deps:
	@$(call install_missing,$(CHECK_DEPS))

clean:
	rm -rf $(BUILD)

FORCE:
