#!/usr/bin/env bash
# Builds, checks, installs, exercises and removes the brimvale and brimvale-relay
# packages. Needs root (it installs with apt); CI runs it on a throw-away machine.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="$(mktemp -d /tmp/brimvale-package.XXXXXX)"
relay_pid=""
cleanup() {
  [[ -n "$relay_pid" ]] && kill "$relay_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
step() { echo "== $*"; }

# BRIMVALE_PACKAGES names a folder scripts/build-packages already filled (while
# working on this test); otherwise the packages are built here.
out="${BRIMVALE_PACKAGES:-$work/out}"
if [[ -z "${BRIMVALE_PACKAGES:-}" ]]; then
  step "building the packages"
  # A debug-symbol package doubles the packaging time and is not tested here.
  DEB_BUILD_OPTIONS="noddebs parallel=$(nproc)" "$root/scripts/build-packages" "$out" >/dev/null
fi
debs=("$out/brimvale_"*.deb "$out/brimvale-relay_"*.deb)
((${#debs[@]} == 2)) || fail "expected two packages, got: ${debs[*]}"

step "lintian"
# No errors and no warnings: each remaining one carries an override with its reason.
lintian --fail-on error,warning "${debs[@]}" || fail "lintian"

step "desktop entry, metainfo and units as packaged"
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$work/tree"; done
desktop="$work/tree/usr/share/applications/app.brimvale.Brimvale.desktop"
metainfo="$work/tree/usr/share/metainfo/app.brimvale.Brimvale.metainfo.xml"
if [[ ! -f "$desktop" ]]; then
  # Without the desktop app the package ships neither; check the sources instead.
  desktop="$root/packaging/app.brimvale.Brimvale.desktop"
  metainfo="$out/src/obj-"*/packaging/app.brimvale.Brimvale.metainfo.xml
  metainfo=$(echo $metainfo)
fi
desktop-file-validate "$desktop" || fail "desktop-file-validate"
[[ -z "$(desktop-file-validate "$desktop")" ]] || fail "desktop-file-validate has remarks"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate"
for size in "" "-symbolic" "-unlocked-symbolic"; do
  icon=$(find "$work/tree/usr/share/icons/hicolor" -name "app.brimvale.Brimvale$size.svg")
  [[ -n "$icon" ]] || fail "icon app.brimvale.Brimvale$size.svg missing"
  python3 -c 'import sys, xml.dom.minidom as m; d = m.parse(sys.argv[1]).documentElement
assert d.tagName == "svg" and d.getElementsByTagName("path"), "no glyph"' "$icon" || fail "$icon is no SVG"
done

step "installing"
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=600 "${debs[@]}" >"$work/apt.log" 2>&1 ||
  { tail -n 30 "$work/apt.log"; fail "apt-get install"; }
dpkg -L brimvale brimvale-relay | sort -u >"$work/installed"
conffiles=$(dpkg-query -W -f='${Conffiles}\n' brimvale-relay | awk 'NF {print $1}')
[[ "$conffiles" == "/etc/brimvale-relay/brimvale-relay.conf" ]] || fail "conffiles: $conffiles"

step "systemd-analyze verify"
mkdir -m 700 "$work/runtime"
relay_unit=/lib/systemd/system/brimvale-relay.service
agent_unit=/usr/lib/systemd/user/brimvale-agent.service
SYSTEMD_LOG_LEVEL=notice systemd-analyze verify "$relay_unit" 2>&1 | tee "$work/verify" ||
  fail "systemd-analyze verify $relay_unit"
XDG_RUNTIME_DIR="$work/runtime" SYSTEMD_LOG_LEVEL=notice systemd-analyze --user verify "$agent_unit" 2>&1 | tee -a "$work/verify" ||
  fail "systemd-analyze verify $agent_unit"
! grep -i "brimvale" "$work/verify" || fail "systemd-analyze has remarks on our units"

step "--version and --help of every installed program"
for program in brimvale-agent brimvale-ctl brimvale-relay brimvale; do
  [[ -x "/usr/bin/$program" ]] || { [[ "$program" == brimvale ]] && continue; fail "$program missing"; }
  if [[ "$program" == brimvale ]]; then
    # The desktop app takes no options (it would open its window): its man page only.
    [[ -f /usr/share/man/man1/brimvale.1.gz ]] || fail "no man page for brimvale"
    continue
  fi
  version=$("/usr/bin/$program" --version) || fail "$program --version"
  [[ "$version" =~ ^$program\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "$program --version: $version"
  "/usr/bin/$program" --help >"$work/help" || fail "$program --help"
  [[ -s "$work/help" ]] || fail "$program --help is empty"
  man -w "$program" >/dev/null 2>&1 || [[ -f "/usr/share/man/man1/$program.1.gz" ]] || fail "no man page for $program"
  # Every option --help names appears in the man page, which is generated from it.
  zcat "/usr/share/man/man1/$program.1.gz" | sed 's/\\-/-/g' >"$work/man"
  for option in $(grep -o -- '--[a-z][a-z-]*' "$work/help" | sort -u); do
    grep -q -- "$option" "$work/man" || fail "man page of $program lacks $option"
  done
  [[ -f "/usr/share/bash-completion/completions/$program" || "$program" == brimvale ]] ||
    fail "no bash completion for $program"
done

step "bash completion offers the programs' commands and options"
completion() {
  bash -c 'source /usr/share/bash-completion/bash_completion
    source "/usr/share/bash-completion/completions/$1"
    COMP_WORDS=("${@:2}"); COMP_CWORD=$(($# - 2)); COMP_LINE="${*:2}"; COMP_POINT=${#COMP_LINE}
    _brimvale "$2"; printf "%s\n" "${COMPREPLY[@]}"' _ "$@"
}
completion brimvale-ctl brimvale-ctl "" | grep -x lock >/dev/null || fail "completion: brimvale-ctl commands"
completion brimvale-relay brimvale-relay serve --l | grep -x -- --listen >/dev/null || fail "completion: relay serve options"
completion brimvale-agent brimvale-agent pair --en | grep -x -- --enrollment-token-file >/dev/null ||
  fail "completion: agent pair options"

step "the installed relay with its installed configuration"
# As the unit runs it: its ExecStart with the credentials (%d) and state (%S)
# folders, the options of the installed configuration file, an unprivileged user.
# Only the listening address changes, to a free loopback port.
mkdir -p "$work/credentials" "$work/state/brimvale-relay" "$work/ca"
/usr/bin/brimvale-relay dev-cert --out "$work/ca" --host localhost --host 127.0.0.1 || fail "dev-cert"
cp "$work/ca/cert.pem" "$work/ca/key.pem" "$work/credentials/"
chown -R nobody:nogroup "$work/credentials" "$work/state"
chmod 755 "$work"
BRIMVALE_RELAY_OPTIONS=$(. /etc/brimvale-relay/brimvale-relay.conf && echo "$BRIMVALE_RELAY_OPTIONS")
[[ "$BRIMVALE_RELAY_OPTIONS" == *"--listen 0.0.0.0:443"* ]] || fail "configuration: $BRIMVALE_RELAY_OPTIONS"
BRIMVALE_RELAY_OPTIONS=${BRIMVALE_RELAY_OPTIONS/--listen 0.0.0.0:443/--listen 127.0.0.1:0}
exec_start=$(sed -n 's/^ExecStart=//p' "$relay_unit")
command=()
for word in $exec_start; do
  word=${word//%d/$work/credentials}
  word=${word//%S/$work/state}
  if [[ "$word" == '$BRIMVALE_RELAY_OPTIONS' ]]; then
    read -ra options <<<"$BRIMVALE_RELAY_OPTIONS"
    command+=("${options[@]}")
  else
    command+=("$word")
  fi
done
setpriv --reuid=nobody --regid=nogroup --clear-groups "${command[@]}" >"$work/relay.out" 2>"$work/relay.err" &
relay_pid=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's|^listening on https://127.0.0.1:\([0-9]*\)$|\1|p' "$work/relay.out")
  [[ -n "$port" ]] && break
  kill -0 "$relay_pid" 2>/dev/null || { cat "$work/relay.err"; fail "the relay stopped"; }
  sleep 0.1
done
[[ -n "$port" ]] || fail "the relay did not start listening"

step "enrollment with a token the installed relay issued"
token=$(setpriv --reuid=nobody --regid=nogroup --clear-groups \
  /usr/bin/brimvale-relay issue-token --data "$work/state/brimvale-relay") || fail "issue-token"
python3 - "$port" "$work/ca/ca.pem" "$token" <<'PY' || fail "enrollment"
import hashlib, http.client, json, secrets, ssl, sys, time, uuid
port, ca, token = int(sys.argv[1]), sys.argv[2], sys.argv[3]
def secret():
    import base64
    return base64.urlsafe_b64encode(secrets.token_bytes(32)).rstrip(b"=").decode()
def enroll(bearer):
    body = json.dumps({"deviceID": str(uuid.uuid4()),
                       "agentTokenHash": hashlib.sha256(secret().encode()).hexdigest(),
                       "pairTokenHash": hashlib.sha256(secret().encode()).hexdigest(),
                       "pairExpiresAt": str(int(time.time() * 1000) + 300_000)})
    context = ssl.create_default_context(cafile=ca)  # verifies the chain and the host name
    connection = http.client.HTTPSConnection("localhost", port, context=context, timeout=10)
    connection.request("POST", "/v1/devices", body,
                       {"Authorization": "Bearer " + bearer, "Content-Type": "application/json"})
    response = connection.getresponse()
    return response.status, response.read()
status, body = enroll(token)
assert status == 200, (status, body)  # both sides derive the route token from the enrollment token
status, _ = enroll(token)  # one-time: another device cannot use it again
assert status in (401, 403), status
PY

step "the installed relay serves the web controller with its security headers"
web=/usr/share/brimvale-relay/web
# The same rule as the build's: a source whose package.json names a build script
# that exists must have put the controller into the package.
web_buildable=$(python3 - "$root/web" <<'PY'
import json, os, re, sys
build = json.load(open(os.path.join(sys.argv[1], "package.json"))).get("scripts", {}).get("build")
match = re.match(r"node (\S+)", build or "")
print("yes" if build and (not match or os.path.exists(os.path.join(sys.argv[1], match.group(1)))) else "no")
PY
)
if [[ -f "$web/index.html" ]]; then
  python3 - "$port" "$work/ca/ca.pem" "$web" <<'PY' || fail "web controller"
import http.client, os, ssl, sys
port, ca, web = int(sys.argv[1]), sys.argv[2], sys.argv[3]
context = ssl.create_default_context(cafile=ca)
def get(method, path):
    connection = http.client.HTTPSConnection("localhost", port, context=context, timeout=10)
    connection.request(method, path)
    response = connection.getresponse()
    return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
status, headers, body = get("GET", "/")
assert status == 200, status
assert body == open(os.path.join(web, "index.html"), "rb").read(), "index.html differs"
assert headers["content-type"] == "text/html; charset=utf-8", headers["content-type"]
assert headers["cache-control"] == "no-cache", headers["cache-control"]
policy = headers["content-security-policy"]
for part in ("default-src 'self'", "connect-src 'self' wss://localhost:%d" % port, "object-src 'none'",
             "frame-ancestors 'none'", "base-uri 'none'", "form-action 'none'"):
    assert part in policy, (part, policy)
assert headers["x-content-type-options"] == "nosniff"
assert headers["referrer-policy"] == "no-referrer"
assert headers["strict-transport-security"].startswith("max-age=")
assert "camera=(self)" in headers["permissions-policy"]
assert headers["cross-origin-opener-policy"] == "same-origin"
status, _, _ = get("POST", "/")
assert status == 405, status
status, _, _ = get("GET", "/../etc/passwd")
assert status == 400, status
PY
elif [[ "$web_buildable" == yes ]]; then
  fail "the source builds a web controller but the package has none in $web"
else
  echo "   (web/ has no build script yet: no web controller in the package, / not checked)"
fi

step "SIGTERM stops the relay cleanly"
kill -TERM "$relay_pid"
status=0
wait "$relay_pid" || status=$?
relay_pid=""
((status == 0)) || { cat "$work/relay.err"; fail "the relay exited with $status after SIGTERM"; }
! grep -q "$token" "$work/relay.out" "$work/relay.err" || fail "the relay logged the enrollment token"

step "removing"
apt-get remove -y -q -o DPkg::Lock::Timeout=600 brimvale brimvale-relay >>"$work/apt.log" 2>&1 ||
  { tail -n 30 "$work/apt.log"; fail "apt-get remove"; }
left=()
while read -r path; do
  [[ -e "$path" && ! -d "$path" ]] && left+=("$path")
done <"$work/installed"
[[ "${left[*]}" == "/etc/brimvale-relay/brimvale-relay.conf" ]] || fail "left after removal: ${left[*]}"
apt-get purge -y -q -o DPkg::Lock::Timeout=600 brimvale brimvale-relay >>"$work/apt.log" 2>&1 || fail "apt-get purge"
[[ ! -e /etc/brimvale-relay ]] || fail "/etc/brimvale-relay left after purge"
! dpkg-query -W brimvale brimvale-relay >/dev/null 2>&1 || fail "package records left after purge"
echo "package test passed"
