# Plain entry points: `make test` does everything a fresh machine needs.
BUILD      ?= build
BUILD_ASAN ?= build-asan
BUILD_TSAN ?= build-tsan
JOBS       ?= $(shell nproc)
# CI (which runs with CI=true) builds the Linux tests with warnings as errors.
WERROR     ?= $(if $(filter true,$(CI)),ON,OFF)

DEB_PACKAGES := build-essential dpkg-dev cmake ninja-build pkg-config \
  libssl-dev libcurl4-openssl-dev libmicrohttpd-dev nlohmann-json3-dev \
  libgtest-dev googletest \
  python3 python3-pytest python3-pexpect python3-cryptography python3-asyncssh \
  openssh-server openssh-client openssl clang clang-format clang-tidy time procps strace bash-completion \
  chromium chromium-driver python3-selenium

# The Windows cross-build: mingw-w64 (posix threads, for std::thread), wine for its tests, zip,
# wixl and msitools (msibuild, msiinfo) for its packages, osslsigncode to sign them.
WINDOWS_DEB_PACKAGES := g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev libz-mingw-w64-dev \
  wine wine64 zip wixl msitools osslsigncode

.PHONY: deps build build-asan build-tsan test test-unit test-tsan test-tsan-all demo demo-shell \
  install package fuzz format check-format lint clean deps-windows windows test-windows \
  package-windows

# Installs the Debian packages named in $(1) that are missing.
define install_debs
	@missing=$$(for p in $(1); do \
	    dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing:" $$missing; \
	  apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq \
	    --no-install-recommends $$missing; \
	fi
endef

deps:
	$(call install_debs,$(DEB_PACKAGES))

deps-windows: deps
	$(call install_debs,$(WINDOWS_DEB_PACKAGES))

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVKT_WERROR=$(WERROR)

$(BUILD_ASAN)/build.ninja:
	cmake -S . -B $(BUILD_ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVKT_SANITIZE=ON \
	  -DVKT_WERROR=$(WERROR)

# Optimised at -O1 with line tables only: about 60% of the compile time of -O2 -g, and a race
# report still names each frame's file and line.
$(BUILD_TSAN)/build.ninja:
	cmake -S . -B $(BUILD_TSAN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DVKT_TSAN=ON -DVKT_WERROR=$(WERROR)

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

build-asan: $(BUILD_ASAN)/build.ninja
	cmake --build $(BUILD_ASAN) -j $(JOBS)

build-tsan: $(BUILD_TSAN)/build.ninja
	cmake --build $(BUILD_TSAN) -j $(JOBS)

test-unit: build
	ctest --test-dir $(BUILD) --output-on-failure -E '^e2e$$'

# The whole suite, on the plain build and again under AddressSanitizer and UBSan: the unit tests
# (one process per case) side by side, then the end-to-end tests alone.
SANITIZER_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
test: deps build build-asan
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -E '^e2e$$'
	ctest --test-dir $(BUILD) --output-on-failure -R '^e2e$$'
	$(SANITIZER_ENV) ctest --test-dir $(BUILD_ASAN) --output-on-failure -j $(JOBS) -E '^e2e$$'
	$(SANITIZER_ENV) ctest --test-dir $(BUILD_ASAN) --output-on-failure -R '^e2e$$'

# ThreadSanitizer (build-tsan), run by CI over the threaded parts: `test-tsan` builds only what
# they need and runs the unit tests of the SSH engine (connection, channels, transport, and the
# host checks its reader thread makes in a re-key), of the login server (loopback server,
# listener, hand-offs, the browser login) and of the signal watch, then the end-to-end tests of
# the SSH engine, the ssh command (jump, sessions, remote commands and their standard streams,
# -L forwarding, hostile servers) and the login server (browser login, connection limits).
# `test-tsan-all` runs every unit test and every end-to-end test under it. A reported race fails
# the run.
TSAN_ENV := TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp
# A login server given up on a stuck connection leaves the library's worker threads running to
# the end of the process, by design: not a thread leak.
TSAN_LOGIN_ENV := $(TSAN_ENV):report_thread_leaks=0
TSAN_PYTEST := VKT_BIN=$(abspath $(BUILD_TSAN))/vkt VKT_BUILD_DIR=$(abspath $(BUILD_TSAN)) \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider
# The unit test suites of the threaded parts, as one ctest pattern (a parametrised suite's name
# has its instantiation before a slash).
TSAN_UNIT_SUITES := SshConnection.* SshChannel.* SshTransportLimits SshKex.* SshCipher CipherPairs \
  HostCertChecker LoopbackServerTest TcpListener Handoff BrowserLogin CallbackTable \
  BadAuthServerName RawModeBehindWatch
space := $() $()
TSAN_UNIT := (^|/)($(subst $(space),|,$(strip $(TSAN_UNIT_SUITES))))\.
TSAN_SSH_E2E := $(addprefix tests/e2e/,test_ssh_engine.py test_ssh_command.py \
  test_ssh_remote_command.py test_ssh_hostile.py)
TSAN_LOGIN_E2E := $(addprefix tests/e2e/,test_browser_login.py test_login_server_limits.py)
test-tsan: deps $(BUILD_TSAN)/build.ninja
	cmake --build $(BUILD_TSAN) -j $(JOBS) --target vkt unit_tests ssh_probe
	$(TSAN_ENV) ctest --test-dir $(BUILD_TSAN) --output-on-failure -j $(JOBS) -R '$(TSAN_UNIT)'
	$(TSAN_ENV) $(TSAN_PYTEST) $(TSAN_SSH_E2E)
	$(TSAN_LOGIN_ENV) $(TSAN_PYTEST) $(TSAN_LOGIN_E2E)

test-tsan-all: deps build-tsan
	$(TSAN_ENV) ctest --test-dir $(BUILD_TSAN) --output-on-failure -j $(JOBS) -E '^e2e$$'
	$(TSAN_ENV) $(TSAN_PYTEST) tests/e2e $(addprefix --ignore=,$(TSAN_LOGIN_E2E))
	$(TSAN_LOGIN_ENV) $(TSAN_PYTEST) $(TSAN_LOGIN_E2E)

# The main job end to end against a local stack (Auth Server, SSH bastion and target on
# loopback), in a temporary home; exits non-zero naming the step that failed.
demo: deps build
	/usr/bin/python3 tools/demo.py --vkt $(BUILD)/vkt

# The same stack, ending in an interactive `vkt ssh` session in this terminal.
demo-shell: deps build
	/usr/bin/python3 tools/demo.py --vkt $(BUILD)/vkt --shell

PREFIX ?= /usr/local

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# A Debian package in build/, e.g. build/vkt_1.1.0_amd64.deb.
package: build
	cd $(BUILD) && cpack -G DEB

# The libFuzzer targets (clang), each run for FUZZ_SECONDS on fresh seeds plus fuzz/corpus/NAME
# when present; findings are written to the working directory as crash-* files.
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 20
fuzz:
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++ -DVKT_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	rm -rf $(FUZZ_BUILD)/seeds && fuzz/make_key_seeds.sh $(FUZZ_BUILD)/seeds
	set -e; for t in $(FUZZ_BUILD)/fuzz/fuzz_*; do \
	  n=$${t##*/fuzz_}; mkdir -p $(FUZZ_BUILD)/corpus/$$n; \
	  echo "== $$n"; \
	  $$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=4096 -print_final_stats=0 \
	    $(FUZZ_BUILD)/corpus/$$n $$(ls -d $(FUZZ_BUILD)/seeds/$$n fuzz/corpus/$$n 2>/dev/null); \
	done

# The C++ sources in the layout of .clang-format: `format` rewrites them, `check-format` (run by
# CI) names every file that differs and fails.
FORMAT_FILES = git ls-files -z '*.h' '*.cpp'
format: deps
	$(FORMAT_FILES) | xargs -0 clang-format -i

check-format: deps
	$(FORMAT_FILES) | xargs -0 clang-format --dry-run --Werror

# The naming rule of .clang-tidy over the sources of the Linux build (run by CI); a name out of
# it fails with its place.
lint: deps build
	git ls-files -z 'src/*.cpp' ':(exclude,glob)src/**/windows/**' | \
	  xargs -0 -n 8 -P $(JOBS) clang-tidy -p $(BUILD) --quiet

# vkt.exe for 64-bit Windows at $(BUILD_WINDOWS)/vkt.exe. The libraries it links are built once
# per machine (tools/windows/build-deps.sh, cached outside the clone by their versions).
BUILD_WINDOWS ?= build-windows
windows: deps-windows
	@set -e; deps=$$(tools/windows/build-deps.sh); \
	if [ "$$(cat $(BUILD_WINDOWS)/deps-prefix 2>/dev/null)" != "$$deps" ]; then \
	  rm -rf $(BUILD_WINDOWS)/CMakeCache.txt $(BUILD_WINDOWS)/CMakeFiles; \
	  cmake -S . -B $(BUILD_WINDOWS) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	    -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/tools/windows/toolchain.cmake -DVKT_WINDOWS_DEPS=$$deps \
	    -DVKT_LINUX_BIN=$(CURDIR)/$(BUILD)/vkt; \
	  echo "$$deps" >$(BUILD_WINDOWS)/deps-prefix; \
	fi
	cmake --build $(BUILD_WINDOWS) -j $(JOBS)

# The unit tests under wine (in a wine prefix of the build directory, its server kept up for the
# run), then the end-to-end tests of vkt.exe beside the Linux build.
test-windows: windows build
	@set -e; export WINEPREFIX=$(CURDIR)/$(BUILD_WINDOWS)/wineprefix; \
	mkdir -p $$WINEPREFIX; wineserver -p; trap 'wineserver -k' EXIT; \
	tools/windows/wine-run wineboot -i >$(BUILD_WINDOWS)/wineboot.log 2>&1; \
	ctest --test-dir $(BUILD_WINDOWS) --output-on-failure -j $(JOBS)

# The Windows packages: $(BUILD_WINDOWS)/vkt-<version>-windows-x86_64.zip with vkt.exe, README.md,
# the PowerShell completion script and the licenses of the libraries linked into it, and the
# installer $(BUILD_WINDOWS)/vkt-<version>-x64.msi with the same files. Given SIGN_PFX (PKCS#12)
# and SIGN_PASS_FILE (its password), vkt.exe and the MSI are signed.
package-windows: windows
	@set -e; version=$$(sed -n 's/^project(vkt VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt); \
	SIGN_PFX="$(SIGN_PFX)" SIGN_PASS_FILE="$(SIGN_PASS_FILE)" tools/windows/package.sh \
	  $(BUILD_WINDOWS)/vkt.exe "$$(cat $(BUILD_WINDOWS)/deps-prefix)/share/licenses" $$version \
	  $(BUILD_WINDOWS)

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_TSAN) $(FUZZ_BUILD) $(BUILD_WINDOWS)
