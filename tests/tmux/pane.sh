# Waiting on what the program shows in a tmux pane. Sourced by the tmux scripts after they set
# T, the tmux command line of their private server (T=(tmux -L NAME -f /dev/null)); the pane
# is the session named by $app, "app" when unset.

now_ms() { date +%s%3N; }
screen() { "${T[@]}" capture-pane -p -t "${app:-app}"; }
wait_for() {  # wait_for TEXT [TIMEOUT_MS]
  local deadline=$(( $(now_ms) + ${2:-8000} ))
  while (( $(now_ms) < deadline )); do
    screen | grep -qF -- "$1" && return 0
    sleep 0.05
  done
  echo "TIMEOUT waiting for: $1"; screen; exit 1
}
# wait_gone TEXT: also keeps the next key out of the Esc delay (ESC q would be Alt+q).
wait_gone() {
  local deadline=$(( $(now_ms) + 8000 ))
  while (( $(now_ms) < deadline )); do
    screen | grep -qF -- "$1" || return 0
    sleep 0.05
  done
  echo "TIMEOUT waiting for the end of: $1"; screen; exit 1
}
