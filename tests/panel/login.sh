#!/usr/bin/env bash
# The panel beyond the loopback: a real monitor on an emulated device playing
# login.scn, serving HTTPS with a certificate made here by openssl, behind a
# login whose hash --hash-password made (also at a terminal, through a pty).
# Checked from outside: the hash by the reference argon2 library (not
# libsodium, which made it), and a hash that library made logs in; TLS 1.2
# and later only (openssl s_client); the routes without a session, a wrong
# and the right password, the page, the stream and a recording download
# (curl); login_test.mjs in Chromium.
#   login.sh PAVRINO_EMU PAVRINO_MONITOR WORK_DIR
# WORK_DIR holds node_modules (run.sh --install) and the screenshots. Exit 77
# (skipped) where FUSE cannot mount.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
emu=$1 monitor=$2 work=$3
if [ ! -r /dev/fuse ] || [ ! -w /dev/fuse ]; then echo "SKIPPED: /dev/fuse is not available"; exit 77; fi
chromium=${PAVRINO_CHROMIUM:-$(command -v chromium || command -v chromium-browser || true)}
[ -n "$chromium" ] || { echo "no chromium on PATH (scripts/install-deps.sh installs it; or set PAVRINO_CHROMIUM)" >&2; exit 1; }
bash "$here/run.sh" --install "$work"

. "$here/emulated.sh"
failures=0
check() {  # check WHAT WANT GOT
  if [ "$2" = "$3" ]; then echo "ok: $1"; else echo "FAIL: $1: wanted $2, got $3"; failures=$((failures + 1)); fi
}
holds() {  # holds WHAT PATTERN TEXT
  if grep -qE -- "$2" <<<"$3"; then echo "ok: $1"; else echo "FAIL: $1: no $2 in: $3"; failures=$((failures + 1)); fi
}

# The hash tool's line, checked by the reference library; and a hash of the
# reference library's own (other limits, a salt of its choosing) for the login.
password='right horse'
line=$(printf '%s\n' "$password" | "$monitor" --hash-password)
hash=${line#password_hash = \"}
hash=${hash%\"}
verdicts=$(python3 - "$hash" "$password" <<'PY'
import ctypes, sys
argon2 = ctypes.CDLL("libargon2.so.1")
u32, size, ptr = ctypes.c_uint32, ctypes.c_size_t, ctypes.c_char_p
argon2.argon2id_verify.argtypes = [ptr, ptr, size]
argon2.argon2id_hash_encoded.argtypes = [u32, u32, u32, ptr, size, ptr, size, size, ptr, size]
encoded, password = sys.argv[1].encode(), sys.argv[2].encode()
right = argon2.argon2id_verify(encoded, password, len(password))
wrong = argon2.argon2id_verify(encoded, password + b"x", len(password) + 1)
out = ctypes.create_string_buffer(256)
salt = b"the reference's salt"
made = argon2.argon2id_hash_encoded(3, 1 << 12, 1, password, len(password), salt, len(salt), 32, out, len(out))
print(right, wrong != 0, made, out.value.decode())
PY
)
read -r right wrong made reference <<<"$verdicts"
check "the hash tool's line verifies by the reference argon2 library" "0 True" "$right $wrong"
check "the reference library makes a hash" 0 "$made"
printf '[panel]\npassword_hash = "%s"\n' "$reference" >"$tmp/config.toml"
# At a terminal, as a person types it: asked twice, never echoed.
typed=$(python3 - "$monitor" "$password" <<'PY'
import os, pty, select, signal, sys
def run(answers):
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(sys.argv[1], [sys.argv[1], "--hash-password"])
    seen, pending = b"", list(answers)
    while True:
        if pending and pending[0][0] in seen:
            os.write(fd, pending.pop(0)[1] + b"\n")
        if not select.select([fd], [], [], 10)[0]:
            os.kill(pid, signal.SIGKILL)  # still waiting for a line it lost
            break
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), seen.decode()
pw = sys.argv[2].encode()
same = run([(b"Password for the panel: ", pw), (b"The same again: ", pw)])
differ = run([(b"Password for the panel: ", pw), (b"The same again: ", pw + b"x")])
# Both lines at once, as pasted: the second must not be flushed away.
pasted = run([(b"Password for the panel: ", pw + b"\n" + pw)])
print(same[0], "password_hash = \"$argon2id$" in same[1], sys.argv[2] in same[1] + differ[1], differ[0],
      "the two passwords differ" in differ[1], pasted[0], "password_hash = \"$argon2id$" in pasted[1])
PY
)
check "at a terminal: asked twice, not echoed, told when the two differ, both lines pasted at once taken" \
  "0 True False 1 True 0 True" "$typed"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
  -addext subjectAltName=IP:127.0.0.1,DNS:localhost -days 1 -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null

mount_emulator "$emu" "$here/login.scn" 1
# Beyond the loopback in the flag and the checks, on the loopback in fact: no traffic leaves the machine.
"$monitor" --config "$tmp/config.toml" --serve 127.0.0.1:0 --serve-any-address --tls-cert "$tmp/cert.pem" \
  --tls-key "$tmp/key.pem" --call-gap 1 --record "$tmp/rec" --db "$tmp/calls.sqlite" "$tmp/mnt/dev0" \
  >"$tmp/monitor.out" 2>"$tmp/monitor.err" &
monitor_pid=$!
wait_panel_url https
holds "a hash with other limits is taken, with a warning" "password_hash was made with other limits" "$(cat "$tmp/monitor.err")"
port=${url##*:}
port=${port%/}

# TLS 1.2 and 1.3, and nothing older even when the client offers it.
for v in 1.2 1.3; do
  got=$(openssl s_client -connect "127.0.0.1:$port" -tls${v/./_} -CAfile "$tmp/cert.pem" </dev/null 2>/dev/null || true)
  holds "openssl s_client -tls${v/./_} is served" "^New, TLSv$v, Cipher is" "$got"
  holds "... with the certificate given" "Verify return code: 0 \(ok\)" "$got"
done
old=$(openssl s_client -connect "127.0.0.1:$port" -tls1_1 -cipher 'DEFAULT@SECLEVEL=0' </dev/null 2>&1 || true)
holds "TLS 1.1 is refused" "alert protocol version" "$old"
plain=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:$port/" || true)
check "plain HTTP on the TLS port gets no page" 000 "$plain"

# The browser first, while the call plays: its events come live.
status=0
NODE_PATH="$work/node_modules" node "$here/login_test.mjs" "$url" "$chromium" "$work" "$password" || status=$?
[ "$status" -eq 0 ] || failures=$((failures + 1))

c=(curl -s --max-time 10 --cacert "$tmp/cert.pem")
check "the page without a session" "303 ${url}login" "$("${c[@]}" -o /dev/null -w '%{http_code} %{redirect_url}' "$url")"
for route in events panel.js calls recordings/dev0-ch0-x.wav; do
  check "/$route without a session" 401 "$("${c[@]}" -o /dev/null -w '%{http_code}' "$url$route")"
done
check "a wrong password" 401 "$("${c[@]}" -o /dev/null -w '%{http_code}' --data-urlencode "password=${password}x" "${url}login")"
head=$("${c[@]}" -D - -o /dev/null -c "$tmp/jar" --data-urlencode "password=$password" "${url}login")
holds "the right password" "^HTTP/1.1 303 See Other" "$head"
holds "a session cookie for this panel over TLS" \
  "^Set-Cookie: __Host-pavrino-session-$port=[0-9a-f]{64}; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict; Secure" "$head"
check "the page with the session" 200 "$("${c[@]}" -b "$tmp/jar" -o /dev/null -w '%{http_code}' "$url")"
events=$("${c[@]}" -b "$tmp/jar" -N --max-time 3 "${url}events" || true)
holds "the stream with the session" "^event: snapshot" "$events"
holds "live messages follow the snapshot" "^event: (levels|line|event)" "$(grep -v snapshot <<<"$events")"

# The call's recording, whole and in part, as the monitor wrote it.
name=
for _ in $(seq 150); do
  name=$(grep -o 'recording dev0-ch0-[^ ]*\.wav' "$tmp/monitor.out" | head -1 | cut -d' ' -f2 || true)
  [ -n "$name" ] && break
  sleep 0.1
done
if [ -z "$name" ]; then
  echo "FAIL: no call was recorded"; failures=$((failures + 1))
else
  check "the recording with the session" 200 \
    "$("${c[@]}" -b "$tmp/jar" -o "$tmp/got.wav" -w '%{http_code}' "${url}recordings/$name")"
  check "... is the file recorded" same "$(cmp -s "$tmp/got.wav" "$tmp/rec/$name" && echo same || echo differs)"
  check "a range of it" "206 100" "$("${c[@]}" -b "$tmp/jar" -r 100-199 -o /dev/null -w '%{http_code} %{size_download}' "${url}recordings/$name")"
fi

if grep -q "$password" "$tmp/monitor.err" "$tmp/monitor.out" || grep -qE '[0-9a-f]{64}' "$tmp/monitor.err"; then
  echo "FAIL: the password or a token is in the monitor's output"; failures=$((failures + 1))
fi
if [ "$failures" -ne 0 ]; then
  echo "--- monitor output"; cat "$tmp/monitor.out"; echo "--- monitor errors"; cat "$tmp/monitor.err"
  exit 1
fi
echo "login: all checks passed"
