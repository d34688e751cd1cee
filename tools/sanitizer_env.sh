# Sourced before running what the sanitizer tree built: reports with file and line, the first
# fault ends the run, and the suppressions for faults of other projects' libraries.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
for s in llvm-symbolizer-19 /usr/lib/llvm-19/bin/llvm-symbolizer llvm-symbolizer; do
  if command -v "$s" >/dev/null; then
    export ASAN_SYMBOLIZER_PATH=$(command -v "$s")
    break
  fi
done
export ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1:quarantine_size_mb=64"
export LSAN_OPTIONS="suppressions=$here/tests/sanitizer/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$here/tests/sanitizer/ubsan.supp"
