#!/usr/bin/python3
"""Runs OpenSSH's sshd on 127.0.0.1 (or --host ::1) for the tests, serving SFTP only (internal-sftp),
with keys made for this run. A session starts in --root.

  --root DIR   the directory an SFTP session starts in (its "." resolves to it)
  --keys DIR   where the run's keys are written:
                 client_key, client_key.pub   an ed25519 key allowed to log in
                 host_key.pub                 the server's ed25519 host key
                 other_key.pub                an unrelated key, for a forged known_hosts

  --sftp-deny LIST  refuse these SFTP requests (internal-sftp -P, e.g. "rename")

  --password PW  let the account log in with PW as well. The machine's accounts stay as
               they are: sshd runs in a mount namespace of its own, where a one-line
               shadow file holding PW's hash is mounted over /etc/shadow. Where no such
               namespace can be made, password logins are refused.

After "PORT <n>" it prints "FINGERPRINT SHA256:<base64>", the host key's fingerprint as
ssh-keygen shows it, "USER <name>", the account to log in as (the one running the tests),
and "PASSWORD yes" or "PASSWORD no <reason>". Needs root (sshd's rule) and
/usr/sbin/sshd; without them, prints "SKIP <reason>" and exits 0. Ends by itself after
--lifetime seconds.
"""
import argparse
import ctypes
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time


def _die_with_parent():
    # The server must not outlive this script, however the script ends.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def free_port(host):
    with socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def keygen(path):
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "tolvane-test",
                    "-f", path], check=True)


def _shadow_file(directory, user, password):
    hashed = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password, text=True,
                            check=True, capture_output=True).stdout.strip()
    path = os.path.join(directory, "shadow")
    with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        f.write("%s:%s:19000:0:99999:7:::\n" % (user, hashed))
    return path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--keys", required=True)
    parser.add_argument("--password")
    parser.add_argument("--sftp-deny")
    parser.add_argument("--lifetime", type=float, default=600)
    parser.add_argument("--host", default="127.0.0.1")
    args = parser.parse_args()

    binary = "/usr/sbin/sshd"
    if not os.path.exists(binary) or not shutil.which("ssh-keygen"):
        print("SKIP OpenSSH's server is not installed (openssh-server)", flush=True)
        return
    if os.geteuid() != 0:
        print("SKIP sshd needs root", flush=True)
        return

    user = pwd.getpwuid(os.geteuid()).pw_name
    keys = os.path.abspath(args.keys)
    os.makedirs(keys, exist_ok=True)
    private = tempfile.mkdtemp(prefix="sshd-test-")
    host_key = os.path.join(private, "host_key")
    keygen(host_key)
    shutil.copy(host_key + ".pub", os.path.join(keys, "host_key.pub"))
    client_key = os.path.join(keys, "client_key")
    keygen(client_key)
    keygen(os.path.join(private, "other_key"))
    shutil.copy(os.path.join(private, "other_key.pub"), os.path.join(keys, "other_key.pub"))
    authorized = os.path.join(private, "authorized_keys")
    shutil.copy(client_key + ".pub", authorized)
    fingerprint = subprocess.run(["ssh-keygen", "-l", "-E", "sha256", "-f", host_key + ".pub"],
                                 check=True, capture_output=True, text=True).stdout.split()[1]

    # sshd insists on its privilege separation directory, which the service's start-up
    # would have made.
    os.makedirs("/run/sshd", mode=0o755, exist_ok=True)

    command = [binary, "-D", "-e", "-f", os.path.join(private, "sshd_config")]
    password = "no not asked for"
    if args.password is not None:
        shadow = _shadow_file(private, user, args.password)
        probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "mount",
                                "--bind", shadow, "/etc/shadow"], capture_output=True)
        if probe.returncode == 0:
            command = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                       'mount --bind "$0" /etc/shadow && exec "$@"', shadow] + command
            password = "yes"
        else:
            password = "no a private mount namespace cannot be made here"

    try:
        port = free_port(args.host)
    except OSError as e:
        print("SKIP cannot listen on %s: %s" % (args.host, e), flush=True)
        return
    root = os.path.abspath(args.root)
    sftp_options = ""
    if args.sftp_deny:
        sftp_options += " -P " + args.sftp_deny

    config = os.path.join(private, "sshd_config")
    with open(config, "w") as f:
        f.write("\n".join([
            "ListenAddress " + args.host,
            "Port %d" % port,
            "HostKey " + host_key,
            "PidFile none",
            "UsePAM no",
            "PermitRootLogin " + ("yes" if password == "yes" else "prohibit-password"),
            "AllowUsers " + user,
            "PasswordAuthentication yes",
            "KbdInteractiveAuthentication no",
            "PubkeyAuthentication yes",
            "AuthorizedKeysFile " + authorized,
            "StrictModes no",
            "Subsystem sftp internal-sftp -d " + root + sftp_options,
            "DisableForwarding yes",
            "PermitTTY no",
            "LogLevel VERBOSE",
            "",
        ]))

    # The test's terminate() is a SIGTERM: make it run the clean-up below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    proc = subprocess.Popen(command, preexec_fn=_die_with_parent)
    deadline = time.time() + 10
    while time.time() < deadline:
        if proc.poll() is not None:
            print("sshd ended at once with status %d" % proc.returncode, file=sys.stderr)
            sys.exit(1)
        try:
            socket.create_connection((args.host, port), timeout=0.5).close()
            break
        except OSError:
            time.sleep(0.05)
    print("PORT %d" % port, flush=True)
    print("FINGERPRINT " + fingerprint, flush=True)
    print("USER " + user, flush=True)
    print("PASSWORD " + password, flush=True)
    try:
        proc.wait(timeout=args.lifetime)
    except (subprocess.TimeoutExpired, KeyboardInterrupt):
        pass
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
        shutil.rmtree(private, ignore_errors=True)


if __name__ == "__main__":
    main()
