#!/usr/bin/python3
"""Loopback FTP server for the tests (pyftpdlib), with fault switches.

  --root DIR            the served directory (the user's home)
  --user NAME --password PW
  --refuse CMD=CODE     answer CMD with CODE and a short text instead of doing it
  --refuse-times N      refuse only the first N times each refused command arrives
  --drop CMD            close the control connection when CMD arrives
  --silent CMD          never answer CMD (the connection stays open)
  --log-commands        print every command received as "CMD <line>" (PASS hidden)
  --long-banner         greet with a multi-line 220 reply
  --greeting LINE       greet with LINE instead of a 220 reply
  --quote-password      refuse every login with a reply that quotes the password given
  --drop-after-bytes N  close the control and data connections once an upload has
                        brought N bytes (what arrived stays on disk, as on a real server)
  --stall-after-bytes N stop reading an upload once it has brought N bytes
  --refuse-rename-over  answer RNTO with 553 when the target exists
  --host ADDRESS        listen there instead of 127.0.0.1 (::1 for IPv6)
  --truncate-to N       keep only the first N bytes of each upload, still replying 226

Prints "PORT <n>" on standard output once it listens and ends by itself after
--lifetime seconds.
"""
import argparse
import logging
import os
import sys
import threading

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--user", default="user")
    parser.add_argument("--password", default="secret")
    parser.add_argument("--refuse", action="append", default=[])
    parser.add_argument("--refuse-times", type=int, default=-1)
    parser.add_argument("--drop", action="append", default=[])
    parser.add_argument("--silent", action="append", default=[])
    parser.add_argument("--log-commands", action="store_true")
    parser.add_argument("--long-banner", action="store_true")
    parser.add_argument("--greeting")
    parser.add_argument("--quote-password", action="store_true")
    parser.add_argument("--drop-after-bytes", type=int, default=-1)
    parser.add_argument("--stall-after-bytes", type=int, default=-1)
    parser.add_argument("--refuse-rename-over", action="store_true")
    parser.add_argument("--truncate-to", type=int, default=-1)
    parser.add_argument("--lifetime", type=float, default=600)
    parser.add_argument("--host", default="127.0.0.1")
    args = parser.parse_args()

    refuse = dict(item.split("=", 1) for item in args.refuse)
    drop = {c.upper() for c in args.drop}
    silent = {c.upper() for c in args.silent}
    refused = {}  # how often each command was refused, over all sessions

    class Dtp(DTPHandler):
        def readable(self):
            if (self.receive and args.stall_after_bytes >= 0 and
                    self.tot_bytes_received >= args.stall_after_bytes):
                return False
            return super().readable()

        def handle_read(self):
            super().handle_read()
            if (self.receive and args.drop_after_bytes >= 0 and
                    self.tot_bytes_received >= args.drop_after_bytes):
                self.cmd_channel.close()

        # The base class aliases the old method.
        handle_read_event = handle_read

    class Handler(FTPHandler):
        dtp_handler = Dtp

        def on_file_received(self, file):
            if args.truncate_to >= 0:
                with open(file, "r+b") as f:
                    f.truncate(args.truncate_to)

        def handle(self):
            if args.greeting is None:
                return super().handle()
            self.on_connect()
            self.respond(args.greeting)

        def pre_process_command(self, line, cmd, arg):
            if args.log_commands:
                shown = "PASS ******" if cmd == "PASS" else line
                print("CMD " + shown, flush=True)
            if cmd in drop:
                self.close()
                return
            if cmd in silent:
                return
            if cmd == "PASS" and args.quote_password:
                self.respond("530 Login incorrect for password %s." % arg)
                return
            if (cmd == "RNTO" and args.refuse_rename_over and arg and
                    os.path.exists(self.fs.ftp2fs(self.fs.ftpnorm(arg)))):
                self.respond("553 Will not rename onto an existing file.")
                return
            if cmd in refuse and (args.refuse_times < 0 or
                                  refused.get(cmd, 0) < args.refuse_times):
                refused[cmd] = refused.get(cmd, 0) + 1
                self.respond("%s Refused by the test server." % refuse[cmd])
                return
            super().pre_process_command(line, cmd, arg)

    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, os.path.abspath(args.root), perm="elradfmwMT")
    Handler.authorizer = authorizer
    # pyftpdlib sends a banner longer than 75 characters as a multi-line reply.
    Handler.banner = ("Tolvane test server ready. " * 4 if args.long_banner
                      else "Tolvane test server ready.")
    Handler.permit_foreign_addresses = False
    Handler.timeout = 120
    Handler.auth_failed_timeout = 0.1  # answer a wrong password at once

    logging.basicConfig(stream=sys.stderr, level=logging.WARNING)
    try:
        server = FTPServer((args.host, 0), Handler)
    except OSError as e:
        print("SKIP cannot listen on %s: %s" % (args.host, e), flush=True)
        return
    print("PORT %d" % server.socket.getsockname()[1], flush=True)
    threading.Timer(args.lifetime, lambda: os._exit(0)).start()
    try:
        server.serve_forever(timeout=0.2)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
