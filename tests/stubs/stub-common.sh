# Shared body of the stand-in programs in this folder (see README.md). The caller sets
# stub_name to the program it stands in for; "$@" are the program's arguments.

if [ -z "${TM_STUB_DIR:-}" ] || [ ! -d "$TM_STUB_DIR" ]; then
  echo "$stub_name stub: TM_STUB_DIR must name an existing directory" >&2
  exit 97
fi

# Calls are numbered per program, starting at 1.
count_file="$TM_STUB_DIR/$stub_name.calls"
n=0
if [ -f "$count_file" ]; then
  n=$(cat "$count_file")
fi
n=$((n + 1))
echo "$n" >"$count_file"

# The arguments after the program name: exactly (each followed by a NUL byte) and readably
# (each followed by a line feed).
: >"$TM_STUB_DIR/$stub_name.$n.args"
: >"$TM_STUB_DIR/$stub_name.$n.args.txt"
if [ $# -gt 0 ]; then
  printf '%s\0' "$@" >"$TM_STUB_DIR/$stub_name.$n.args"
  printf '%s\n' "$@" >"$TM_STUB_DIR/$stub_name.$n.args.txt"
fi

# The reply file for this call: the numbered one, else the unnumbered default, else nothing.
reply() {
  if [ -f "$TM_STUB_DIR/$stub_name.$n.$1" ]; then
    echo "$TM_STUB_DIR/$stub_name.$n.$1"
  elif [ -f "$TM_STUB_DIR/$stub_name.$1" ]; then
    echo "$TM_STUB_DIR/$stub_name.$1"
  fi
}

f=$(reply stdout)
if [ -n "$f" ]; then cat "$f"; fi
f=$(reply stderr)
if [ -n "$f" ]; then cat "$f" >&2; fi
f=$(reply signal)
if [ -n "$f" ]; then
  kill -s "$(cat "$f")" $$
  # A signal that does not end a shell (one it ignores) must not look like success.
  exit 98
fi
f=$(reply status)
if [ -n "$f" ]; then exit "$(cat "$f")"; fi
exit 0
