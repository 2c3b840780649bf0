#!/usr/bin/env bash
# A fatal signal while the screen is up: the crash hook gives the terminal back (the alternate
# screen is left before the process dies) and the process still dies by the signal, without a
# core file (its memory holds the broker login) even where core files are allowed. The other
# signals whose default action ends the process (SIGUSR1, SIGALRM, a real-time signal, SIGXCPU)
# give the terminal back the same way and end it with exit status 128 + the signal.
#   crash_restores_terminal.sh PATH/TO/kelvix-tui PATH/TO/config.toml
set -euo pipefail
bin=$1 config=$2
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
need tmux
e2e_setup crash
cp "$config" "$work/config.toml"
# The launcher writes its pid and becomes the program (same pid); its parent records how it
# ended. No session bus: the secret-store read at start fails at once instead of waiting.
# Core files would land in the working folder, $work; the sanitizers are told to allow them
# too, and to leave SIGSEGV to the default action.
cat > "$work/launch" <<LAUNCH
#!/usr/bin/env bash
cd "$work"
ulimit -c unlimited 2>/dev/null || ulimit -c "\$(ulimit -H -c)"
env -u DBUS_SESSION_BUS_ADDRESS HOME="$work" ASAN_OPTIONS=detect_leaks=0:disable_coredump=0:handle_segv=0 \\
  sh -c 'echo \$\$ > "$work/pid"; exec "$bin" --config "$work/config.toml"'
echo \$? > "$work/status"
LAUNCH
chmod +x "$work/launch"

for sig in SEGV ABRT USR1 ALRM RTMIN+2 XCPU; do
  rm -f "$work/pid" "$work/status"
  "${T[@]}" new-session -d -s app -x 100 -y 30 "$work/launch"
  # The session is killed after each signal: the server must not end with it, or the next
  # new-session may meet a server on its way out ("server exited unexpectedly").
  "${T[@]}" set-option -s exit-empty off
  "${T[@]}" set-option -t app remain-on-exit on
  wait_value '#{alternate_on}' 1
  pid=$(cat "$work/pid")
  grep -Eq '^Max core file size +0 ' "/proc/$pid/limits" || {
    echo "SIG$sig: core files are still allowed: $(grep core "/proc/$pid/limits")" >&2; exit 1; }
  kill -"$sig" "$pid"
  wait_value '#{pane_dead}' 1
  [[ "$("${T[@]}" display-message -p -t app '#{alternate_on}')" == 0 ]] || {
    echo "SIG$sig: the alternate screen was not left" >&2; exit 1; }
  status=$(cat "$work/status")
  case $sig in
    SEGV | ABRT)
      # 128 + the signal after the default action; 1 when a sanitizer reported the fault first.
      [[ "$status" != 0 ]] || { echo "SIG$sig: the process did not die of the crash" >&2; exit 1; } ;;
    *)
      want=$(( 128 + $(kill -l "$sig") ))
      [[ "$status" == "$want" ]] || { echo "SIG$sig: exit status $status, wanted $want" >&2; exit 1; } ;;
  esac
  if compgen -G "$work/core*" >/dev/null; then echo "SIG$sig: a core file was written" >&2; exit 1; fi
  echo "SIG$sig: terminal restored, exit status $status"
  "${T[@]}" kill-session -t app
done
