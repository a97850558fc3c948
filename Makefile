# Setup, build and tests on Debian 12. `make run ARGS="..."` and `make test` do everything,
# installing the packages first when they are missing.

BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
SANITIZE_DIR ?= build-asan
SUDO := $(shell [ "$$(id -u)" -eq 0 ] || echo sudo)
# Warnings are errors in the development targets (run, test, test-sanitize); a plain
# `make build` keeps the build folder's setting (off in a new one). WERROR=OFF turns it off for
# them. `run` and `test` configure the same flags, so either reuses every object of the other.
WERROR ?= ON
CONFIGURE_FLAGS ?=
# The compiler cache serves a checkout anywhere the objects of any other: paths inside the
# checkout are hashed relative to it and the build folder's own path not at all. Keep build
# folders inside the checkout for that. (Debug information then names the folder that first
# compiled an object.)
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1

.PHONY: all deps configure build run test test-slow test-sanitize bench clean

all: build

deps:
	@$(SUDO) scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CONFIGURE_FLAGS) > /dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The program alone: the tests are built by `make test`.
run: CONFIGURE_FLAGS += -DPWK_WERROR=$(WERROR)
run: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target pwk
	@$(BUILD_DIR)/pwk $(ARGS)

test: CONFIGURE_FLAGS += -DPWK_WERROR=$(WERROR)
# Tests labelled "slow" (archives of 4 GiB members, checked by outside readers) take far longer
# than the rest together; `make test-slow` runs them.
test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) -LE slow $(CTEST_ARGS)

# Their programs are built only here (target pwk_slow_tests), not by `make build` or `make test`.
test-slow: build
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target pwk_slow_tests
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) -L slow $(CTEST_ARGS)

# The unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer, in their own folder.
test-sanitize: deps
	@cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DPWK_SANITIZE=address,undefined -DPWK_WERROR=$(WERROR) > /dev/null
	@cmake --build $(SANITIZE_DIR) -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
		UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
		ctest --test-dir $(SANITIZE_DIR) -L unit --output-on-failure -j $(JOBS) $(CTEST_ARGS)

bench: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target bench_all
	@scripts/run-bench $(BUILD_DIR)

# The message catalogues after user texts were added or changed: writes locales/*.pot from the
# code, merges them into every catalogue and lists the texts still untranslated. Fill those in
# locales/zh_Hant and locales/zh_Hans (*.po), then `make test` checks them (the test
# Translations.CataloguesComplete); `scripts/translations --help` tells more.
.PHONY: translations
translations:
	@scripts/translations update

# Formats the C++ sources with the repository's .clang-format, in place.
.PHONY: format
CLANG_FORMAT ?= clang-format
format:
	@find src tests bench -name node_modules -prune -o -type f \
		\( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' \) -print0 \
		| xargs -0 -r $(CLANG_FORMAT) -i --style=file

clean:
	@rm -rf $(BUILD_DIR) $(SANITIZE_DIR)
