#!/usr/bin/env bash
# The README's keyring session for a machine without a desktop, typed into a shell in tmux as a
# trader types it: a private session bus, gnome-keyring unlocked with the password read from the
# keyboard, the real program. Four sessions on two homes:
#   1. a first session creates the keyring with the password typed; a login saved from the
#      editor goes into it;
#   2. a wrong password leaves it locked: `c` and a save from the editor say the keyring is locked,
#      and the bus's helpers, which try to show the unlock prompt and find no display, write
#      their warnings to the recipe's log file, never over the screen;
#   3. the right password again: the editor shows the saved login;
#   4. an empty password on a fresh home makes no keyring: a save says the keyring refused.
# Each session's daemons end with its shell.
#   keyring_session_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR
set -euo pipefail
bin=${1:?usage: keyring_session_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR}
src=${2:?usage: keyring_session_e2e.sh PATH-TO-kelvix-tui SOURCE-DIR}
source "$src/tests/tmux/lib.sh"
need tmux dbus-run-session gnome-keyring-daemon
e2e_setup keyring-session

# The processes of the sessions of one home (the bus, the keyring, its prompter), found by the
# HOME they run with.
session_pids() {  # session_pids HOME
  local p
  for p in /proc/[0-9]*; do
    case "$(cat "$p/comm" 2>/dev/null)" in
      dbus-daemon | dbus-run-sessio | gnome-keyring-d | gcr-prompter) ;;
      *) continue ;;
    esac
    { tr '\0' '\n' <"$p/environ"; } 2>/dev/null | grep -qxF "HOME=$1" && echo "${p#/proc/}"
  done
  true
}
homes=()
# A session cut short (a failure, the time-out) is ended here: a bus whose dbus-run-session was
# killed outlives it.
keyring_cleanup() {
  local rc=$? h pids
  set +e
  for h in "${homes[@]}"; do
    pids=$(session_pids "$h")
    # shellcheck disable=SC2086
    [[ -z "$pids" ]] || kill $pids 2>/dev/null
  done
  return $rc
}
trap 'keyring_cleanup; e2e_cleanup' EXIT

cat >"$work/config.toml" <<EOF
[broker]
broker_type = "dxtrade"
base_url = "http://127.0.0.1:9"

[tui]
refresh_ms = 50
EOF

# What a line written by the bus or its helpers looks like; none may reach the screen.
foreign='Gtk-|gcr-prompter|dbus-daemon|fd limit|cannot open display|\*\* Message'
clean_screen() {  # clean_screen WHEN: looked at a few times over a second
  local i
  for i in 1 2 3 4 5; do
    if screen | grep -Eq -- "$foreign"; then fail "$1: foreign text on the screen"; fi
    sleep 0.2
  done
}
marks=0
shell_ready() {  # waits until the pane's shell runs what is typed
  marks=$((marks + 1))
  key "echo READY''-$marks" Enter
  wait_for "READY-$marks" 10000
}
# The prompter's failures the bus logged in this home: one per prompt it tried to show. The screen
# is looked at once the bus has written its lines for the prompt.
prompts_failed() { grep -c "SystemPrompter' failed" "$home/.cache/kelvix-bus.log" 2>/dev/null || true; }
wait_prompts_failed() {  # wait_prompts_failed N: the bus logged at least N of them
  local deadline=$(( $(now_ms) + 10000 ))
  until (( $(prompts_failed) >= $1 )); do
    (( $(now_ms) < deadline )) || fail "the bus logged $(prompts_failed) failed prompts, wanted $1"
    sleep 0.05
  done
}

n=0
# Opens a pane with a plain shell in HOME (no display, no bus), then types the README's lines up
# to the unlock with PASSWORD.
start_session() {  # start_session HOME PASSWORD
  home=$1
  n=$((n + 1))
  app=s$n
  if [[ ! -d "$home" ]]; then
    mkdir -p "$home"
    homes+=("$home")
  fi
  mkdir -m 700 -p "$home/run"
  new_pane "$home" 240 40 -e XDG_RUNTIME_DIR="$home/run" -e XDG_DATA_HOME="$home/.local/share" \
    -e XDG_CONFIG_HOME="$home/.config" -e XDG_CACHE_HOME="$home/.cache" \
    "env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS PS1='outer\$ ' bash --norc --noprofile"
  shell_ready
  # The README's lines, as typed.
  key "mkdir -p ~/.cache" Enter
  key "dbus-run-session -- sh -c 'exec bash 2>&3 3>&-' 3>&2 2>>~/.cache/kelvix-bus.log" Enter
  shell_ready
  key "read -rsp 'Keyring password: ' pw && printf '%s' \"\$pw\" |" Enter
  key "  gnome-keyring-daemon --unlock --components=secrets >/dev/null; unset pw" Enter
  wait_for "Keyring password: "
  [[ -z "$2" ]] || key -l "$2"
  key Enter
  shell_ready
  key "clear; $bin --config $work/config.toml" Enter
  wait_for " c:connect  Esc:config  q:quit"
}
open_editor() {
  key Escape
  wait_for "┌ Configuration"
}
# Types a login into the open editor (user name and password, both fields) and saves it.
save_login() {  # save_login USER PASSWORD
  key Tab Tab
  key -l "$1"
  key Tab
  key -l "$2"
  key Enter
}
# Quits the program and leaves the session's shell: its bus and keyring go with it.
end_session() {
  if screen | grep -qF "┌ Configuration"; then
    key Escape
    wait_gone "┌ Configuration"
  fi
  key q
  shell_ready
  key exit Enter
  wait_for "outer$"
  local deadline=$(( $(now_ms) + 10000 ))
  until [[ -z "$(session_pids "$home")" ]]; do
    (( $(now_ms) < deadline )) || fail "the session left processes behind: $(session_pids "$home")"
    sleep 0.05
  done
  "${T[@]}" kill-session -t "$app"
}

first="$work/home"
# 1. The keyring is created with the password typed, and a login saved from the editor lands there.
"${T[@]}" start-server \; set-option -s exit-empty off
start_session "$first" 'Pa55 w0rd'
open_editor
save_login "e2e-trader" "e2e-Pa55word"
wait_for "Config saved"
clean_screen "first session"
[[ -f "$first/.local/share/keyrings/login.keyring" ]] || fail "no keyring file was made"
end_session

# 2. A wrong password: the keyring stays locked, and says so; the helpers' lines go to the log.
# Every read and store asks for the unlock prompt: the read at start-up, the connect's, the
# editor's, and the save's two (the login before it, then the store).
start_session "$first" 'wrong'
key c
wait_for " Connection failed: config error: Failed to load credentials: Keyring locked: the unlock prompt was dismissed (no display to show it on) — Unlock the keyring with its password, then try again."
wait_prompts_failed 2
clean_screen "connect with the keyring locked"
open_editor
wait_for "Keyring error: config error: Failed to load credentials: Keyri"
save_login "other-trader" "other-Pa55word"
wait_for "Keyring error: config error: Failed to save username to keyrin"
wait_prompts_failed 5
clean_screen "save with the keyring locked"
grep -q "cannot open display" "$first/.cache/kelvix-bus.log" || fail "the bus log lacks the prompter's warning"
end_session

# 3. The right password again: the login saved in the first session is there.
start_session "$first" 'Pa55 w0rd'
open_editor
wait_row "Username" "e2e-trader"
clean_screen "editor with the keyring unlocked"
end_session

# 4. An empty password on a fresh home makes no keyring: the save is refused.
start_session "$work/fresh" ''
open_editor
save_login "e2e-trader" "e2e-Pa55word"
wait_for "Keyring error: config error: Failed to save username to keyrin"
wait_prompts_failed 1
clean_screen "save without a keyring"
[[ ! -e "$home/.local/share/keyrings/login.keyring" ]] || fail "an empty password made a keyring"
end_session
echo "PASS: the README's keyring session"
