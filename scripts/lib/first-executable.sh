# Sourced by scripts/test-windows.sh and scripts/run-wine-tests.sh.
# first_executable CANDIDATE...: prints the first candidate that is a non-empty path to an
# executable regular file, and nothing when none is. (A folder is "executable" too: a package's
# list of paths names /usr/lib/wine before /usr/lib/wine/wine.)
first_executable() {
  local candidate
  for candidate in "$@"; do
    if [ -n "$candidate" ] && [ -f "$candidate" ] && [ -x "$candidate" ]; then
      echo "$candidate"
      return
    fi
  done
}
