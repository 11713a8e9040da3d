# Quick start:
#   make demo   builds everything, makes the sample clip and runs the tool on it
#   make test   builds and runs the whole suite, plainly and under ASan + UBSan,
#               the long playback under valgrind, and the multi-engine tests
#               under ThreadSanitizer

BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
# The project's own trees treat warnings as errors (CMake's default is off,
# for anyone building the library for use); WERROR=OFF builds them without.
WERROR     ?= ON
# Where `make install` puts the tree; empty: the build tree's own prefix.
PREFIX     ?=

SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
                UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

.PHONY: all deps deps-test build demo test test-plain test-sanitized test-threads install clean

all: build

deps:
	@sh scripts/install-deps

# The test suite's packages besides: chromium for the report page's
# screenshot test, which the demo does without.
deps-test:
	@sh scripts/install-deps --test

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_WERROR=$(WERROR)
	cmake --build $(BUILD) -j$(JOBS)

demo: build
	sh scripts/make-sample $(BUILD)/sample.mkv
	$(BUILD)/vorn version
	$(BUILD)/vorn open $(BUILD)/sample.mkv
	$(BUILD)/vorn info $(BUILD)/sample.mkv --pretty
	$(BUILD)/vorn info $(BUILD)/sample.mkv --field video 0 fps
	$(BUILD)/vorn play $(BUILD)/sample.mkv
	$(BUILD)/vorn play $(BUILD)/sample.mkv --packets --write $(BUILD)/demo-out
	$(BUILD)/vorn seek $(BUILD)/sample.mkv 2.5 7 1
	$(BUILD)/vorn seek $(BUILD)/sample.mkv 2.5 7 1 --fast
	$(BUILD)/vorn play $(BUILD)/sample.mkv --start 5 --vf hflip --af volume=0.5 --select subtitle=2
	$(BUILD)/vorn subs $(BUILD)/sample.mkv
	$(BUILD)/vorn subs $(BUILD)/sample.mkv --stream 2 --delay 0.5 --min-duration 4
	printf '1\n00:00:00,500 --> 00:00:02,500\nAn external line.\n\n2\n00:00:08,000 --> 00:00:09,500\nThe end.\n' \
	    >$(BUILD)/demo-extra.srt
	$(BUILD)/vorn subs $(BUILD)/sample.mkv --external $(BUILD)/demo-extra.srt --lang eng
	$(BUILD)/vorn play $(BUILD)/sample.mkv --subs --select subtitle=2,subtitle2=3 \
	    --external $(BUILD)/demo-extra.srt --quiet
	$(BUILD)/vorn grab $(BUILD)/sample.mkv 3.5 $(BUILD)/demo-grab.png
	$(BUILD)/vorn thumbs $(BUILD)/sample.mkv $(BUILD)/demo-thumbs.png
	$(BUILD)/vorn framemd5 $(BUILD)/sample.mkv | head -n 14
	$(BUILD)/vorn combine $(BUILD)/sample.mkv $(BUILD)/sample.mkv $(BUILD)/demo-combined.mkv
	$(BUILD)/vorn open $(BUILD)/demo-combined.mkv
	$(BUILD)/vorn report $(BUILD)/sample.mkv -o $(BUILD)/demo-report.html
	@echo "open $(BUILD)/demo-report.html in a browser to see the report page"
	$(BUILD)/play_loop $(BUILD)/sample.mkv
	PYTHONPATH=$(BUILD)/python /usr/bin/python3 examples/python/tour.py $(BUILD)/sample.mkv $(BUILD)
	@if [ -n "$${DISPLAY:-}" ]; then \
	    echo "$(BUILD)/vorn-player $(BUILD)/sample.mkv --exit-at 5"; \
	    $(BUILD)/vorn-player $(BUILD)/sample.mkv --exit-at 5; \
	else \
	    echo "no display here: on a desktop, play the clip with $(BUILD)/vorn-player $(BUILD)/sample.mkv"; \
	fi

test: test-plain test-sanitized test-threads

# tests/labels.cmake gives every test of the tree its time limit; this one
# stands for any test it does not reach, so that no hang blocks a run.
CTEST_TIMEOUT = --timeout 900

# Then the long playback under valgrind's memcheck (about 20 s), a
# configuration of its own in the plain tree. deps installs valgrind, so a
# tree that has no such test fails here rather than passing with none run.
test-plain: deps-test build
	cd $(BUILD) && ctest $(CTEST_TIMEOUT) --output-on-failure -j$(JOBS)
	cd $(BUILD) && ctest -C valgrind -L valgrind --no-tests=error --output-on-failure

test-sanitized: deps-test
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON -DVORN_WERROR=$(WERROR)
	cmake --build $(ASAN_BUILD) -j$(JOBS)
	cd $(ASAN_BUILD) && $(SANITIZER_ENV) ctest $(CTEST_TIMEOUT) --output-on-failure -j$(JOBS)

# Only the tests that drive engines on several threads, under ThreadSanitizer;
# tests/CMakeLists.txt gives them TSAN_OPTIONS (halt_on_error=1 and the
# FFmpeg suppressions of tests/tsan.supp).
test-threads: deps-test
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_TSAN=ON -DVORN_WERROR=$(WERROR)
	cmake --build $(TSAN_BUILD) -j$(JOBS) --target vorn_thread_tests
	cd $(TSAN_BUILD) && ctest $(CTEST_TIMEOUT) --output-on-failure -R Thread

# make install [PREFIX=/path]: into PREFIX, else the prefix the tree was
# configured with (/usr/local unless CMAKE_INSTALL_PREFIX was given).
install: build
	cmake --install $(BUILD)$(if $(PREFIX), --prefix "$(PREFIX)")

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)

# make fuzz [SECONDS=N] [FUZZ_WORKERS=W]: libFuzzer builds of the fuzz
# targets (clang, ASan + UBSan) in their own tree, each run for N seconds
# with W processes on its seeds and corpus; new inputs, failures and logs
# stay in $(FUZZ_BUILD).
FUZZ_BUILD   ?= build-fuzz
SECONDS      ?= 60
FUZZ_WORKERS ?= 8
FUZZ_TARGETS ?= fuzz_config fuzz_open_io fuzz_subtitle_io fuzz_annexb fuzz_image fuzz_alloc_fail
.PHONY: fuzz
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_LIBFUZZER=ON -DVORN_SANITIZE=ON \
	    -DVORN_WERROR=$(WERROR)
	cmake --build $(FUZZ_BUILD) -j$(JOBS) --target $(addsuffix _libfuzzer,$(FUZZ_TARGETS))
	-cmake --build $(FUZZ_BUILD) -j$(JOBS) --target make_bitmap_subs  # else no bitmap subtitle clips
	sh fuzz/run_fuzzers.sh $(FUZZ_BUILD) $(SECONDS) $(FUZZ_WORKERS) $(FUZZ_TARGETS)
