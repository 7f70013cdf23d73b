# Sourced by scripts/test-windows.sh and scripts/run-wine-tests.sh.
# first_executable CANDIDATE...: prints the first candidate that is a non-empty path to an
# executable file, and nothing when none is.
first_executable() {
  local candidate
  for candidate in "$@"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then
      echo "$candidate"
      return
    fi
  done
}
