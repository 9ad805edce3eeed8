#!/usr/bin/python3
"""Runs vsftpd on 127.0.0.1 (or --host ::1) for the tests, in anonymous-upload mode: no PAM and no
system accounts needed beyond the one it runs as. The served tree is --root; uploads
go to its writable subdirectory "www".

Prints "PORT <n>" once vsftpd listens and ends by itself after --lifetime seconds.
Needs root (vsftpd's own rule); without it, prints "SKIP <reason>" and exits 0.

  --tls   require TLS for the login and the data (explicit, AUTH TLS) with a
          self-signed certificate made for this run; after the port line, prints
          "PIN sha256//<base64>", the pin of its key as openssl computes it.
"""
import argparse
import ctypes
import base64
import hashlib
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--lifetime", type=float, default=600)
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--host", default="127.0.0.1")
    args = parser.parse_args()

    binary = shutil.which("vsftpd") or "/usr/sbin/vsftpd"
    if not os.path.exists(binary):
        print("SKIP vsftpd is not installed", flush=True)
        return
    if os.geteuid() != 0:
        print("SKIP vsftpd needs root", flush=True)
        return

    user = "ftp" if _has_user("ftp") else "nobody"
    account = pwd.getpwnam(user)
    root = os.path.abspath(args.root)
    os.chmod(root, 0o755)  # vsftpd refuses a writable anonymous root
    www = os.path.join(root, "www")
    os.makedirs(www, exist_ok=True)
    os.chown(www, account.pw_uid, account.pw_gid)
    empty = tempfile.mkdtemp(prefix="vsftpd-empty-")
    tls = []
    pin = None
    keys = None
    if args.tls:
        if not shutil.which("openssl"):
            print("SKIP openssl is not installed", flush=True)
            return
        keys = tempfile.mkdtemp(prefix="vsftpd-tls-")
        tls, pin = _make_certificate(keys)

    try:
        port = free_port(args.host)
    except OSError as e:
        print("SKIP cannot listen on %s: %s" % (args.host, e), flush=True)
        return
    ipv6 = ":" in args.host
    if ipv6:
        listen = ["listen=NO", "listen_ipv6=YES", "listen_address6=" + args.host]
    else:
        listen = ["listen=YES", "listen_ipv6=NO", "listen_address=" + args.host,
                  "pasv_address=" + args.host]
    config = tempfile.NamedTemporaryFile("w", suffix=".conf", delete=False)
    config.write("\n".join(listen + [
        "listen_port=%d" % port,
        "background=NO",
        "anonymous_enable=YES",
        "no_anon_password=YES",
        "anon_root=" + root,
        "anon_upload_enable=YES",
        "anon_other_write_enable=YES",  # lets STOR replace an existing file
        "anon_umask=022",
        "write_enable=YES",
        "local_enable=NO",
        "ftp_username=" + user,
        "nopriv_user=" + user,
        "secure_chroot_dir=" + empty,
        "connect_from_port_20=NO",
        "port_enable=YES",
        "pasv_enable=YES",
        "seccomp_sandbox=NO",
        "isolate_network=NO",
        "xferlog_enable=NO",
        "vsftpd_log_file=/dev/stderr",
        "session_support=NO",
    ] + tls + [""]))
    config.close()

    # The test's terminate() is a SIGTERM: make it run the clean-up below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    proc = subprocess.Popen([binary, config.name], preexec_fn=_die_with_parent)
    deadline = time.time() + 10
    while time.time() < deadline:
        if proc.poll() is not None:
            print("vsftpd ended at once with status %d" % proc.returncode, file=sys.stderr)
            sys.exit(1)
        try:
            socket.create_connection((args.host, port), timeout=0.5).close()
            break
        except OSError:
            time.sleep(0.05)
    print("PORT %d" % port, flush=True)
    if pin:
        print("PIN " + pin, flush=True)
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
        os.unlink(config.name)
        shutil.rmtree(empty, ignore_errors=True)
        if keys:
            shutil.rmtree(keys, ignore_errors=True)


def _make_certificate(directory):
    """A self-signed certificate for 127.0.0.1 and ::1 and its vsftpd settings."""
    cert = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,IP:::1",
                    "-keyout", key, "-out", cert],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    spki = subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-pubkey"],
                          check=True, capture_output=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=spki,
                         check=True, capture_output=True).stdout
    pin = "sha256//" + base64.b64encode(hashlib.sha256(der).digest()).decode()
    config = [
        "ssl_enable=YES",
        "rsa_cert_file=" + cert,
        "rsa_private_key_file=" + key,
        "allow_anon_ssl=YES",
        "force_anon_logins_ssl=YES",
        "force_anon_data_ssl=YES",
        "ssl_ciphers=HIGH",
    ]
    return config, pin


def _has_user(name):
    try:
        pwd.getpwnam(name)
        return True
    except KeyError:
        return False


if __name__ == "__main__":
    main()
