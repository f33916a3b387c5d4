#!/usr/bin/env bash
# A program's round trip over the JSON interface with curl:
# sign in, create a configuration, find it in the list, delete it.
# Usage: api_curl.sh BASE_URL EMAIL PASSWORD
set -euo pipefail
base=$1 email=$2 password=$3

# Reads one value out of the JSON on stdin: field "a.b.0.c".
get() { node -e '
  let v = JSON.parse(require("fs").readFileSync(0, "utf8"));
  for (const k of process.argv[1].split(".")) v = v[k];
  process.stdout.write(typeof v === "object" ? JSON.stringify(v) : String(v));' "$1"; }

# POST/GET/... with the status on the last line of the output.
call() {
  local method=$1 path=$2; shift 2
  curl -sS -X "$method" -w '\n%{http_code} %{content_type}' "$@" "$base$path"
}
check() {  # expected status, answer
  local status=${2##*$'\n'}
  if [ "$status" != "$1 application/json; charset=utf-8" ]; then
    echo "expected $1, got: $2" >&2
    exit 1
  fi
}
body() { printf '%s' "${1%$'\n'*}"; }

login_body=$(EMAIL=$email PASSWORD=$password node -e \
  'process.stdout.write(JSON.stringify({Email: process.env.EMAIL, Password: process.env.PASSWORD}))')
res=$(call POST /api/login -H 'Content-Type: application/json' --data-binary "$login_body")
check 200 "$res"
token=$(body "$res" | get token)
auth=(-H "Authorization: Bearer $token")

res=$(call POST /api/configs "${auth[@]}" -H 'Content-Type: application/json' --data-binary \
  '{"Name":"curl config","SourceType":"local","SourcePath":"/tmp/in","DestinationType":"local","DestinationPath":"/tmp/out"}')
check 201 "$res"
id=$(body "$res" | get config.ID)

res=$(call GET /api/configs "${auth[@]}")
check 200 "$res"
names=$(body "$res" | node -e '
  const l = JSON.parse(require("fs").readFileSync(0, "utf8")).configs;
  process.stdout.write(l.filter((c) => c.ID === Number(process.argv[1])).map((c) => c.Name).join(","));' "$id")
[ "$names" = "curl config" ] || { echo "config $id not listed: $(body "$res")" >&2; exit 1; }

res=$(call DELETE "/api/configs/$id" "${auth[@]}")
check 200 "$res"
[ "$(body "$res")" = '{"message":"Config deleted successfully"}' ] || { echo "delete: $res" >&2; exit 1; }

res=$(call GET "/api/configs/$id" "${auth[@]}")
check 404 "$res"
echo "ok: config $id created, listed and deleted"
