#!/usr/bin/env bash
# Writes the cvg(1) man page from the program's own help texts: the summary
# and the command list of `cvg --help`, then one section per command with
# its `cvg COMMAND --help` (and the same for the commands of a command).
#   scripts/gen-man.sh PATH/TO/cvg OUT.1
set -euo pipefail
cvg=$1
out=$2

# The command names a help text lists under its "Subcommands:" heading.
commands_of() {
  awk 'tolower($0) ~ /^subcommands:/ { on = 1; next } on && NF == 0 { on = 0 } on && /^  [^ ]/ { print $1 }'
}

# Help text as roff: literal lines, backslashes and leading dots escaped.
roff_literal() {
  sed -e 's/\\/\\e/g' -e "s/^\([.']\)/\\\\\&\1/"
}

section() {
  local name=$1
  shift
  printf '.SS "%s"\n.nf\n' "$name"
  "$cvg" "$@" --help | roff_literal
  printf '.fi\n'
  local sub
  for sub in $("$cvg" "$@" --help | commands_of); do
    section "$name $sub" "$@" "$sub"
  done
}

version=$("$cvg" --version)
help=$("$cvg" --help)
summary=$(printf '%s\n' "$help" | head -n 1)
{
  printf '.TH CVG 1 "" "%s" "User Commands"\n' "$version"
  printf '.SH NAME\ncvg \\- %s\n' "$summary"
  printf '.SH SYNOPSIS\n.B cvg\n\\fICOMMAND\\fR [\\fIOPTIONS\\fR]\n'
  printf '.SH DESCRIPTION\n.nf\n'
  printf '%s\n' "$help" | roff_literal
  printf '.fi\n.SH COMMANDS\n'
  for cmd in $(printf '%s\n' "$help" | commands_of); do
    section "cvg $cmd" "$cmd"
  done
  cat <<'ROFF'
.SH FILES
.TP
.I ~/.corvantis-gateway/tokens.json
the OAuth token bundle (CORVANTIS_TOKEN_FILE); session.json beside it holds the web session
.TP
.I ~/.corvantis-gateway/state.db
the state database (GATEWAY_STATE_PATH); \fBcvg backup\fR copies it, \fBcvg restore\fR puts a copy back
.TP
.I /usr/lib/systemd/user/cvg.service
the user service: \fBsystemctl \-\-user enable \-\-now cvg\fR
.SH ENVIRONMENT
Every setting and its default: \fBcvg settings\fR.
.SH SEE ALSO
.BR systemctl (1)
ROFF
} >"$out"
