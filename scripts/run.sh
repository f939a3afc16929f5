#!/usr/bin/env bash
# Builds everything, starts the local team service on loopback with a demo
# production team (printing its sign-in), then opens the notebook against it.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="$here/build"

"$here/scripts/build.sh" "$build_dir"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "There is no display here (neither DISPLAY nor WAYLAND_DISPLAY is set), so the notebook window cannot open."
  echo "Run this on a desktop session, or start a virtual one first, for example: xvfb-run -a scripts/run.sh"
  exit 1
fi

# The local team service, on the address the notebook was built to call (the
# VM_SERVICE_BASE_URL build setting, http://127.0.0.1:8787 unless changed), with a
# demo production team made on first use. Its owner's password is random per
# machine and kept beside the service's data, readable only by this user.
service_url="$(sed -n 's/^VM_SERVICE_BASE_URL:[A-Z]*=//p' "$build_dir/CMakeCache.txt")"
service_url="${service_url:-http://127.0.0.1:8787}"
service_port="${service_url##*:}"
service_dir="$build_dir/team-service"
sign_in_file="$service_dir/demo-sign-in.txt"
pending_file="$service_dir/demo-temporary-password"
service_up() { node -e 'fetch(process.argv[1] + "/healthz").then((r) => process.exit(r.ok ? 0 : 1), () => process.exit(1))' "$service_url"; }
if [[ ! "$service_url" =~ ^http://(127\.0\.0\.1|localhost):[0-9]+$ ]]; then
  echo "The notebook was built for the team service at $service_url; not starting a local one."
elif service_up; then
  echo "A team service already answers at $service_url; using it."
else
  mkdir -p "$service_dir" && chmod 700 "$service_dir"
  if [ ! -f "$sign_in_file" ] && [ ! -f "$pending_file" ]; then
    (umask 077 && od -An -N12 -tx1 /dev/urandom | tr -d ' \n' >"$pending_file")
    "$build_dir/service/vellumark-team-service" create-team "Demo Production" --owner "Demo Director" \
      --temporary-password-file "$pending_file" --data-dir "$service_dir" >/dev/null
  fi
  "$build_dir/service/vellumark-team-service" serve --data-dir "$service_dir" --port "$service_port" \
    >>"$service_dir/service.log" 2>&1 &
  service_pid=$!
  trap 'kill "$service_pid" 2>/dev/null || true' EXIT
  for _ in $(seq 1 50); do service_up && break; sleep 0.1; done
  if [ -f "$pending_file" ]; then
    # Finish the owner's first sign-in here, so the demo opens with a personal password.
    password="$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
    VM_TEMPORARY="$(cat "$pending_file")" VM_PASSWORD="$password" node --input-type=module -e '
      const [base, team, name] = process.argv.slice(1);
      const { VM_TEMPORARY: temporary, VM_PASSWORD: password } = process.env;
      const post = async (path, body) => {
        const response = await fetch(base + path, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
        const answer = await response.json();
        if (!response.ok) throw new Error(answer.message || answer.error || String(response.status));
        return answer;
      };
      const setup = await post("/teams/login", { deviceId: "run-script", deviceLabel: name, password: temporary, productionTeam: team });
      await post("/password-resets/activate", { deviceId: "run-script", password, token: setup.passwordSetup.token });
    ' "$service_url" "Demo Production" "Demo Director"
    (umask 077 && printf 'Production Team: Demo Production\nYour Name: Demo Director\nPassword: %s\n' "$password" >"$sign_in_file")
    rm -f "$pending_file"
  fi
fi
if [ -f "$sign_in_file" ]; then
  echo "Sign in to the demo team with:"
  sed 's/^/  /' "$sign_in_file"
fi

"$build_dir/host/vellumark-desktop"
