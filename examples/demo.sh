#!/usr/bin/env bash
# The main job end to end on the local stand-in server: three sample
# databases, the example scripts run on the stored database list, one
# database failing while the run goes on, results written to a folder.
set -euo pipefail
build_dir=$(cd "${1:?usage: examples/demo.sh BUILD_DIR}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
cli="$build_dir/src/cli/orvexa-cli"
export TDS_SANDBOX="$build_dir/tools/tds-sandbox/tds-sandbox"

out="$root/demo-output"
rm -rf "$out"
mkdir -p "$out"
# A store of the demo's own, so that the user's list is left alone.
export XDG_DATA_HOME="$out/store"
export ORVEXA_PASSWORD="Sandbox-2026"

# A demo CA and a certificate it signs for this machine: the stand-in
# encrypts, and Orvexa checks its certificate against the CA, given as the
# extra trusted CA file.
echo "== making a demo CA and the stand-in's certificate (openssl)"
pki="$out/pki"
mkdir -p "$pki"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
  -keyout "$pki/ca.key" -out "$pki/ca.pem" -subj "/CN=Orvexa demo CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$pki/server.key" -out "$pki/server.csr" -subj "/CN=localhost" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
  > "$pki/server.ext"
openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial -days 30 \
  -extfile "$pki/server.ext" -out "$pki/server.pem" 2>/dev/null
ca=(--ca-file "$pki/ca.pem")

port=$(bash "$root/tools/tds-sandbox/sandbox.sh" start "$out/sandbox" \
  --tls-cert "$pki/server.pem" --tls-key "$pki/server.key")
trap 'bash "$root/tools/tds-sandbox/sandbox.sh" stop "$out/sandbox" >/dev/null 2>&1 || true' EXIT
instance="127.0.0.1,$port"
echo "== tds-sandbox listening on $instance (login sa, TLS with the demo CA's certificate)"

echo "== creating the sample databases Sales, HR and Archive"
"$cli" run --target "$instance/master" --user sa "${ca[@]}" --no-transaction \
  "$root/examples/setup/00-create-databases.sql" > "$out/setup.log"
"$cli" run --target "$instance/Sales" --target "$instance/HR" --user sa "${ca[@]}" \
  "$root/examples/setup/10-sales-hr.sql" >> "$out/setup.log"
"$cli" run --target "$instance/Archive" --user sa "${ca[@]}" \
  "$root/examples/setup/20-archive.sql" >> "$out/setup.log"

echo "== storing the database list (orvexa-cli list import)"
sed -e "s/@INSTANCE@/$instance/" -e "s/@PASSWORD@/$ORVEXA_PASSWORD/" \
  "$root/examples/demo-list.xml" > "$out/demo-list.xml"
"$cli" list import "$out/demo-list.xml"
"$cli" list show

# With a display, the desktop application on the same list: the sandbox runs
# until its window closes.
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ "${ORVEXA_DEMO_HEADLESS:-}" != 1 ]; then
  echo "== Orvexa opens on these databases. Trust the demo CA first: Options > Connections > Extra trusted CA file:"
  echo "   $pki/ca.pem"
  echo "   then add $root/examples/scripts/*.sql (SQL > Add SQL Files...) and press Run"
  "$build_dir/src/app/orvexa"
  exit 0
fi

echo "== orvexa-cli run examples/scripts/*.sql --output-dir demo-output/results"
status=0
"$cli" run "${ca[@]}" --output-dir "$out/results" "$root"/examples/scripts/*.sql || status=$?
if [ "$status" -ne 1 ]; then
  echo "demo: the run should have failed on Archive (exit 1), it exited $status" >&2
  exit 1
fi
echo "== exit status $status: Archive has no Customers table; the other databases ran"

echo "== results in $out/results"
(cd "$out/results" && find . -type f | sort | sed 's|^\./|   |')
echo "== $out/results/3/messages.txt"
cat "$out/results/3/messages.txt"
echo "== $out/results/3/Result1.csv"
cat "$out/results/3/Result1.csv"
