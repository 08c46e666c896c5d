# Set-up, build and test entry points. Everything installs what it needs.
SHELL := /bin/bash
LIB := $(CURDIR)/.lib
BUILD := $(CURDIR)/build
R_PKGS := r-base-dev r-cran-rcpp r-cran-bh r-cran-testthat r-cran-future.apply r-cran-progressr \
  r-cran-knitr r-cran-rmarkdown pandoc r-cran-generics r-cran-roxygen2 r-cran-rtdists \
  r-cran-posterior r-cran-loo
NATIVE_PKGS := libgtest-dev cmake
JOBS ?= 2

.PHONY: all deps deps-bench install docs docs-check test test-r test-native sanitize demo bench bench-compile check fuzz fuzz-likelihood clean

all: install

# Install the Debian packages that are missing (needs root and apt-get).
deps:
	@missing=""; for p in $(R_PKGS) $(NATIVE_PKGS); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing >/dev/null; \
	fi

deps-bench: deps

# R's build of src/ does not track headers: when one is newer than the built
# library, drop every object so that no unit keeps an old layout.
install: deps
	@mkdir -p $(LIB) $(BUILD)
	@if [ -f src/Tervalen.so ] && [ -n "$$(find src -name '*.hpp' -newer src/Tervalen.so | head -1)" ]; then \
	  find src -name '*.o' -delete; rm -f src/Tervalen.so; fi
	MAKEFLAGS=-j$(JOBS) R CMD INSTALL --no-docs --library=$(LIB) . >$(BUILD)/install.log 2>&1 \
	  || { cat $(BUILD)/install.log; exit 1; }
	@echo "installed Tervalen into $(LIB)"

# man/*.Rd and NAMESPACE are generated from the #' blocks in R/ (roxygen2
# sources the R code; nothing is compiled). docs-check fails, listing them,
# when the committed files are not what roxygen writes; it takes a few seconds.
docs: deps
	Rscript --vanilla scripts/docs.R write

docs-check: deps
	@Rscript --vanilla scripts/docs.R check

# The docs check and both suites run even when one fails; the last line sums
# them (the docs check counts as one test).
test: install
	@mkdir -p $(BUILD); rm -f $(BUILD)/r-counts $(BUILD)/native-counts $(BUILD)/docs-counts; \
	if $(MAKE) --no-print-directory docs-check; then echo "1 0" > $(BUILD)/docs-counts; \
	  else echo "0 1" > $(BUILD)/docs-counts; fi; \
	$(MAKE) --no-print-directory test-r || true; \
	$(MAKE) --no-print-directory test-native || true; \
	read dp df < <(cat $(BUILD)/docs-counts 2>/dev/null || echo "0 1"); \
	read rp rf rs < <(cat $(BUILD)/r-counts 2>/dev/null || echo "0 1 0"); \
	read np nf < <(cat $(BUILD)/native-counts 2>/dev/null || echo "0 1"); \
	echo "docs: $$dp passed, $$df failed"; \
	echo "testthat: $$rp passed, $$rf failed, $$rs skipped"; \
	echo "native: $$np passed, $$nf failed"; \
	total_p=$$((rp + np + dp)); total_f=$$((rf + nf + df)); \
	echo "$$total_p passed, $$total_f failed"; \
	[ $$total_f -eq 0 ]

test-r:
	@mkdir -p $(BUILD)
	Rscript --vanilla scripts/run-testthat.R $(LIB) $(BUILD)/r-counts

test-native: deps
	@mkdir -p $(BUILD)/native
	cmake -S tests/native -B $(BUILD)/native -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD)/native -j $(JOBS)
	@cd $(BUILD)/native && ctest --output-on-failure -j $(JOBS) 2>&1 | tee ctest.log; \
	line=$$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' ctest.log | tail -1); \
	total=$$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$$line"); \
	failed=$$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$$line"); \
	if [ -z "$$line" ]; then total=0; failed=1; fi; \
	echo "$$((total - failed)) $$failed" > $(BUILD)/native-counts; \
	[ "$$failed" -eq 0 ]

# The native suite under AddressSanitizer and UBSan; any report fails it.
sanitize: deps
	@mkdir -p $(BUILD)/sanitize
	cmake -S tests/native -B $(BUILD)/sanitize -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS="-O1 -g -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" \
	  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
	cmake --build $(BUILD)/sanitize -j $(JOBS)
	cd $(BUILD)/sanitize && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

demo: install
	Rscript --vanilla -e '.libPaths(c("$(LIB)", .libPaths())); source("scripts/demo.R")'

bench: install deps-bench bench-compile
	Rscript --vanilla -e '.libPaths(c("$(LIB)", .libPaths())); source("bench/run.R")'

# Compile time and size of exact plans for growing models (a table, no targets).
# Not part of make test: mutated inputs through every native routine, in
# child processes; crashes, hangs and failed output checks of valid models
# are saved under build/fuzz. The default run takes about 3 minutes.
FUZZ_INPUTS ?= 30000
FUZZ_SEED ?= 1
FUZZ_MODELS ?= 500
FUZZ_CORES ?= $(JOBS)
fuzz: install
	Rscript --vanilla fuzz/fuzz.R $(LIB) $(FUZZ_INPUTS) $(FUZZ_SEED) $(BUILD)/fuzz

# The exact likelihood of random models against their simulation (label and
# binned time frequencies, censoring, truncation, floors); exits 1 on any
# finding. About 15 minutes for the default 500 models on 2 cores.
fuzz-likelihood: install
	Rscript --vanilla fuzz/likelihood_vs_simulation.R $(LIB) $(FUZZ_MODELS) $(FUZZ_SEED) $(FUZZ_CORES)

bench-compile: deps
	@mkdir -p $(BUILD)/bench
	cmake -S tests/native -B $(BUILD)/bench -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD)/bench -j $(JOBS) --target tervalen_compile_bench >/dev/null
	$(BUILD)/bench/tervalen_compile_bench

check: deps docs-check
	@mkdir -p $(BUILD)/check
	cd $(BUILD)/check && R CMD build $(CURDIR) && \
	  _R_CHECK_FORCE_SUGGESTS_=false R CMD check --no-manual Tervalen_*.tar.gz

clean:
	rm -rf $(BUILD) $(LIB) src/*.o src/*/*.o src/*/*/*.o src/*.so
