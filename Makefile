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
CHECK_DEPS := $(BUILD_DEPS) g++-multilib libgtest-dev dpkg-dev mandoc man-db groff-base \
	cppcheck clang-tidy socat python3-serial python3-pytest ser2net gnuplot-nox binutils \
	lintian systemd git systemd-container mmdebstrap
SUDO := $(if $(filter 0,$(shell id -u)),,sudo)
VERSION := $(shell grep -o 'wirepair VERSION [0-9.]*' CMakeLists.txt | cut -d' ' -f3)
DIST := $(BUILD)/wirepair-$(VERSION).tar.gz
INSTALLED := $(shell grep -v '^\#' cmake/installed.txt)

.PHONY: all run test check bench install uninstall package dist clean build-deps check-deps FORCE

all: $(BUILD)/x86_64/wirepair $(BUILD)/i686/wirepair

$(BUILD)/x86_64/wirepair: FORCE
	cmake -S . -B $(BUILD)/x86_64 -DWIREPAIR_WERROR=ON "-DWIREPAIR_TEST_BUILDS=$(TESTS)" >/dev/null
	cmake --build $(BUILD)/x86_64 -j $(JOBS)

$(BUILD)/i686/wirepair: FORCE
	cmake -S . -B $(BUILD)/i686 -DCMAKE_TOOLCHAIN_FILE=cmake/i686.cmake -DWIREPAIR_WERROR=ON -DWIREPAIR_TESTS=OFF >/dev/null
	cmake --build $(BUILD)/i686 -j $(JOBS)

# The whole suite once more, against a build with AddressSanitizer and UBSan.
$(BUILD)/asan/wirepair: FORCE
	cmake -S . -B $(BUILD)/asan -DCMAKE_BUILD_TYPE=Debug -DWIREPAIR_SANITIZE=address,undefined \
		-DWIREPAIR_WERROR=ON "-DWIREPAIR_TEST_BUILDS=$(CURDIR)/$(BUILD)/asan" >/dev/null
	cmake --build $(BUILD)/asan -j $(JOBS)

run: build-deps $(BUILD)/x86_64/wirepair
	$(BUILD)/x86_64/wirepair $(ARGS)

# The behaviour tests alone, against both builds: nothing installed or packaged.
test: all
	cd $(BUILD)/x86_64 && ctest --output-on-failure --no-tests=error -j $(JOBS) -LE 'install|lint|recipes|soak'

check: check-deps all package dist $(BUILD)/asan/wirepair
	cd $(BUILD)/x86_64 && ctest --output-on-failure --no-tests=error -j $(JOBS)
	cd $(BUILD)/asan && ctest --output-on-failure --no-tests=error -j $(JOBS) -LE 'install|lint'

bench: check-deps all
	bash bench/run.sh $(BUILD) $(ROUNDS)

install: $(BUILD)/x86_64/wirepair
	DESTDIR=$(DESTDIR) cmake --install $(BUILD)/x86_64 --prefix $(PREFIX)

uninstall:
	rm -f $(addprefix $(DESTDIR)$(PREFIX)/,$(INSTALLED))
	-rmdir $(DESTDIR)$(PREFIX)/share/doc/wirepair 2>/dev/null

package: all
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

check-deps:
	@$(call install_missing,$(CHECK_DEPS))

clean:
	rm -rf $(BUILD)

FORCE:
