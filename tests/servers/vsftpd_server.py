#!/usr/bin/python3
"""Runs vsftpd on 127.0.0.1 for the tests, in anonymous-upload mode: no PAM and no
system accounts needed beyond the one it runs as. The served tree is --root; uploads
go to its writable subdirectory "www".

Prints "PORT <n>" once vsftpd listens and ends by itself after --lifetime seconds.
Needs root (vsftpd's own rule); without it, prints "SKIP <reason>" and exits 0.
"""
import argparse
import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--lifetime", type=float, default=600)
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

    port = free_port()
    config = tempfile.NamedTemporaryFile("w", suffix=".conf", delete=False)
    config.write("\n".join([
        "listen=YES",
        "listen_ipv6=NO",
        "listen_address=127.0.0.1",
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
        "pasv_address=127.0.0.1",
        "seccomp_sandbox=NO",
        "isolate_network=NO",
        "xferlog_enable=NO",
        "vsftpd_log_file=/dev/stderr",
        "session_support=NO",
        "",
    ]))
    config.close()

    proc = subprocess.Popen([binary, config.name])
    deadline = time.time() + 10
    while time.time() < deadline:
        if proc.poll() is not None:
            print("vsftpd ended at once with status %d" % proc.returncode, file=sys.stderr)
            sys.exit(1)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            break
        except OSError:
            time.sleep(0.05)
    print("PORT %d" % port, flush=True)
    try:
        proc.wait(timeout=args.lifetime)
    except (subprocess.TimeoutExpired, KeyboardInterrupt):
        pass
    finally:
        proc.terminate()
        os.unlink(config.name)
        shutil.rmtree(empty, ignore_errors=True)


def _has_user(name):
    try:
        pwd.getpwnam(name)
        return True
    except KeyError:
        return False


if __name__ == "__main__":
    main()
