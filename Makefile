# TAVRIN libretro core.
#   make                  build the core
#   make test             install what is missing, build, run the tests
#                         (the benchmarks are built beside them, not run)
#   make run CONTENT=...  build the core and start it in RetroArch
#   make test SANITIZE=address,undefined   the same under sanitizers, built
#                         with clang-14 and the fuzz targets' coverage
#   make test SANITIZE=thread             the thread-heavy programs under ThreadSanitizer
#   make bench            build and run the benchmarks (Release, static); BENCH_RUN=0 only builds
#   make fuzz             build the libFuzzer targets in the sanitizer folder and
#                         run each for FUZZ_SECONDS (default 25)

BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# ccache keeps test objects that read a precompiled header only when told
# that the header's macros and times need not match.
export CCACHE_SLOPPINESS ?= pch_defines,time_macros,include_file_mtime,include_file_ctime
SANITIZE ?=
CMAKE_BUILD_TYPE ?= RelWithDebInfo

# ThreadSanitizer builds only the programs whose threads meet, one line each
# with the threads it puts side by side.
# The graphics queues, the system loop and the kernel's concurrency tests:
TSAN_TARGETS := tavrin_drivers_queue_test tavrin_drivers_ogl_queue_test tavrin_system_system_loop_test
TSAN_TARGETS += tavrin_kernel_concurrency_test
# The core and a frontend on threads of their own:
TSAN_TARGETS += libretro_harness_test
# The external sound driver's fake audio thread and the OS side:
TSAN_TARGETS += tavrin_ldd_ext_sound_test
# The accelerometer's sensor thread beside the OS side:
TSAN_TARGETS += tavrin_ldd_accelerometer_test
# Saves and loads from another thread while the OS thread loops:
TSAN_TARGETS += tavrin_system_saved_state_test
# The bitmap compression queue's thread and the OS side:
TSAN_TARGETS += tavrin_services_fbs_compress_test
# The worker pool, and the application list's pool tasks beside look-ups:
TSAN_TARGETS += tavrin_common_worker_pool_test tavrin_services_applist_scan_test
# The HLE dispatcher's deferred completions (audio threads beside the OS thread):
TSAN_TARGETS += tavrin_dispatch_dispatcher_threads_test
# The Bluetooth device selection, a search ending on another thread:
TSAN_TARGETS += tavrin_services_notifier_plugins_test
# The window server's redraw tick and read-back beside the guest and the
# driver's thread, the screen buffer's copy-back under the screen's locks, and
# a backed-up window's texture made with the kernel lock let go:
TSAN_TARGETS += tavrin_services_window_guest_client_test tavrin_services_window_screen_buffer_test
TSAN_TARGETS += tavrin_services_window_backed_up_test
# A reset while the audio and timing threads reach into the kernel:
TSAN_TARGETS += tavrin_ldd_reset_host_threads_test
# A late text-input answer from a thread of the host view's own:
TSAN_TARGETS += tavrin_dispatch_text_input_test
# The DSP streams: the test audio driver's thread beside the guest's writes and
# the dispatcher's deferrals:
TSAN_TARGETS += tavrin_drivers_dsp_stream_test tavrin_dispatch_dsp_stream_rows_test
# A kit program streaming through the built-in patch library on the system
# loop, beside the test driver's thread:
TSAN_TARGETS += tavrin_dispatch_builtin_patch_test
# DevSound and the key sounds, the test driver's thread beside their requests:
TSAN_TARGETS += tavrin_services_mmf_dev_test tavrin_services_keysound_test
# cubeb's audio thread beside the stream's owner:
TSAN_TARGETS += tavrin_drivers_cubeb_driver_test
# The miniBAE engine rendering on the driver's thread beside guest calls:
TSAN_TARGETS += tavrin_drivers_player_minibae_test
# The test sensor's thread answering data requests beside the OS side:
TSAN_TARGETS += tavrin_services_sensor_server_test
# The video player's decode-thread callbacks beside the guest's stop and destroy:
TSAN_TARGETS += tavrin_dispatch_video_rows_test
# The clip and tone players' end events and recordings beside the test
# driver's thread:
TSAN_TARGETS += tavrin_dispatch_audio_player_rows_test tavrin_dispatch_tone_player_rows_test
# The test cameras' frame threads beside turn-off, stop and the guest's calls:
TSAN_TARGETS += tavrin_drivers_camera_test tavrin_services_camera_server_test tavrin_dispatch_camera_rows_test
# Two guest threads' EGL contexts on one surface, from host threads of their
# own, beside the graphics driver's thread:
TSAN_TARGETS += tavrin_dispatch_egl_threads_test
TEST_TARGETS :=
# The plain folder builds the benchmarks too, so that they always compile.
CONFIG_FLAGS := -DTAVRIN_BUILD_BENCH=ON
DEPS_LISTS :=
# AddressSanitizer and UndefinedBehaviorSanitizer: clang, with the fuzz
# targets' coverage in every library, so that the fuzz targets build in the
# same folder as the tests.
FUZZ_SANITIZE := address,undefined
SAN_CONFIG_FLAGS = -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
	-DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
	-DTAVRIN_BUILD_FUZZ=ON -DTAVRIN_SANITIZE=$(1)
ifneq ($(SANITIZE),)
ifneq ($(findstring thread,$(SANITIZE)),)
BUILD_DIR := build-tsan
TEST_TARGETS := $(TSAN_TARGETS)
CONFIG_FLAGS := -DTAVRIN_SANITIZE=$(SANITIZE)
else
BUILD_DIR := build-san
CONFIG_FLAGS := $(call SAN_CONFIG_FLAGS,$(SANITIZE))
DEPS_LISTS := scripts/debian-packages.txt scripts/fuzz-packages.txt
endif
endif

.PHONY: all core deps configure test test-build run bench fuzz clean

all: core

deps:
	@bash scripts/install-deps.sh $(DEPS_LISTS)

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(CMAKE_BUILD_TYPE) $(CONFIG_FLAGS)

core: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# With TEST_TARGETS only those programs are built, and ctest leaves out the
# placeholders of the programs that were not.
test-build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) $(if $(TEST_TARGETS),--target $(TEST_TARGETS))

test: test-build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600 $(if $(TEST_TARGETS),-E '_NOT_BUILT$$')

run: core
	@if [ -z "$(CONTENT)" ]; then echo "usage: make run CONTENT=path/to/content (.sis, .sisx, .n-gage, .tavrin, card)"; exit 2; fi
	@if [ ! -f $(BUILD_DIR)/tavrin_libretro.so ]; then echo "$(BUILD_DIR)/tavrin_libretro.so was not built."; exit 1; fi
	@bash scripts/install-deps.sh scripts/run-packages.txt
	MESA_GL_VERSION_OVERRIDE=$${MESA_GL_VERSION_OVERRIDE:-4.5COMPAT} retroarch -L $(BUILD_DIR)/tavrin_libretro.so "$(CONTENT)"

BENCH_RUN ?= 1

bench: deps
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_BENCH=ON -DTAVRIN_BUILD_TESTS=OFF
	@targets=$$(ninja -C build-bench -t targets all | sed -n 's/^\([A-Za-z0-9_]*_bench\): phony$$/\1/p' | sort -u); \
		if [ -z "$$targets" ]; then echo "no benchmarks"; exit 0; fi; \
		cmake --build build-bench -j $(JOBS) --target $$targets
	@[ "$(BENCH_RUN)" = 0 ] && exit 0; status=0; for b in build-bench/src/emu/*/*_bench build-bench/tests/libretro_harness/libretro_load_bench; do \
		if [ -x "$$b" ]; then "$$b" || status=1; fi; done; exit $$status

FUZZ_SECONDS ?= 25

# The fuzz targets live in the AddressSanitizer and UndefinedBehaviorSanitizer
# folder (the same configuration as make test SANITIZE=address,undefined):
# only they (and what they link) are built here.
fuzz:
	@bash scripts/install-deps.sh scripts/debian-packages.txt scripts/fuzz-packages.txt
	@cmake -S . -B build-san -G Ninja -DCMAKE_BUILD_TYPE=$(CMAKE_BUILD_TYPE) $(call SAN_CONFIG_FLAGS,$(FUZZ_SANITIZE))
	@targets=$$(ninja -C build-san -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): phony$$/\1/p' | sort -u); \
		if [ -z "$$targets" ]; then echo "no fuzz targets"; exit 1; fi; \
		cmake --build build-san -j $(JOBS) --target $$targets
	@FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/run-fuzz.sh build-san

# make synth-device OUT=dir [PRESET=epoc94|epoc80]: a synthetic device's data
# folder (devices.yml, ROM, drives) and a shortcut, content/<code>.tavrin, to
# a program that imports nothing the device lacks; on epoc94 it fills the
# screen green. (The epoc80 device is the tests' first-generation one: its
# kernel wants the user library of a real firmware before a program runs.)
# For make run, OUT is the folder tavrin under RetroArch's system directory
# (~/.config/retroarch/system/tavrin unless configured otherwise):
#   make synth-device OUT=~/.config/retroarch/system/tavrin
#   make run CONTENT=~/.config/retroarch/system/tavrin/content/syn-94.tavrin
PRESET ?= epoc94

.PHONY: synth-device synth-device-files
synth-device: core
	@$(MAKE) --no-print-directory synth-device-files

# The writing alone, from a build folder that is built already (the RetroArch
# smoke test writes its device with it).
synth-device-files:
	@if [ -z "$(OUT)" ]; then echo "usage: make synth-device OUT=dir [PRESET=epoc94|epoc80]"; exit 2; fi
	@$(BUILD_DIR)/tools/guestkit/tavrin_guestkit device --preset "$(PRESET)" --out "$(OUT)" \
		--guest-dir $(BUILD_DIR)/tests/guest
	@for f in "$(OUT)"/content/*.tavrin; do echo "Start it with: make run CONTENT=$$f"; done

clean:
	rm -rf build build-san build-tsan build-bench
