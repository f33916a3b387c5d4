#!/usr/bin/python3
"""SMTP server on loopback for tests.

Run with /usr/bin/python3 (it needs Debian's aiosmtpd). It listens on
--host (127.0.0.1 by default) on a free port, writes that port to --port-file
once it accepts connections, and serves until SIGTERM or SIGINT.

Each delivered message is written to --maildir as N.eml (the message text as
received, dot-stuffing undone) and N.json (envelope, TLS and login). Every
command the server sees is appended to --events as one JSON object per line;
AUTH lines are recorded by mechanism only, never with their credentials.
"""

import argparse
import asyncio
import json
import os
import signal
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def parse_args():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port-file", required=True)
    p.add_argument("--maildir", required=True)
    p.add_argument("--events", required=True)
    p.add_argument("--tls-cert", help="certificate chain (PEM); enables STARTTLS")
    p.add_argument("--tls-key", help="private key (PEM) of --tls-cert")
    p.add_argument("--auth", metavar="USER:PASSWORD",
                   help="offer AUTH (PLAIN, LOGIN) and accept this account")
    p.add_argument("--auth-allow-plaintext", action="store_true",
                   help="offer AUTH before STARTTLS too (default: only over TLS)")
    p.add_argument("--auth-required", action="store_true",
                   help="refuse MAIL, RCPT and DATA before AUTH")
    p.add_argument("--no-ehlo", action="store_true",
                   help="answer EHLO with 502, so clients must fall back to HELO")
    p.add_argument("--reject-mail", type=int, metavar="CODE")
    p.add_argument("--reject-rcpt", type=int, metavar="CODE")
    p.add_argument("--reject-data-command", type=int, metavar="CODE",
                   help="refuse the DATA command itself")
    p.add_argument("--reject-data", type=int, metavar="CODE",
                   help="refuse the message after its final dot")
    p.add_argument("--drop-after-data-command", action="store_true",
                   help="answer DATA with 354 and close the connection")
    p.add_argument("--reject-quit", type=int, metavar="CODE")
    p.add_argument("--inject-after-starttls", action="store_true",
                   help="send a forged reply right behind the STARTTLS 220, in clear text")
    args = p.parse_args()
    if bool(args.tls_cert) != bool(args.tls_key):
        p.error("--tls-cert and --tls-key go together")
    return args


class Recorder:
    def __init__(self, path):
        self.path = path

    def write(self, event, server, **fields):
        fields["event"] = event
        fields["tls"] = server._tls_protocol is not None
        with open(self.path, "a", encoding="utf-8") as f:
            f.write(json.dumps(fields, sort_keys=True) + "\n")
            f.flush()


def reply(code, text):
    return f"{code} {text}"


class Handler:
    def __init__(self, args, recorder):
        self.args = args
        self.recorder = recorder
        self.count = 0

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if not self.args.auth:
            # aiosmtpd advertises AUTH even with no mechanisms; a server
            # without accounts offers none.
            responses = [r for r in responses if not r[4:].upper().startswith("AUTH")]
        return responses

    async def handle_MAIL(self, server, session, envelope, address, options):
        if self.args.reject_mail:
            return reply(self.args.reject_mail, "5.7.1 sender refused by test server")
        envelope.mail_from = address
        envelope.mail_options.extend(options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, options):
        if self.args.reject_rcpt:
            return reply(self.args.reject_rcpt, "5.1.1 recipient refused by test server")
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(options)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.args.reject_data:
            return reply(self.args.reject_data, "5.6.0 message refused by test server")
        self.count += 1
        base = os.path.join(self.args.maildir, str(self.count))
        login = None
        if session.authenticated and isinstance(session.auth_data, LoginPassword):
            login = session.auth_data.login.decode("utf-8", "replace")
        meta = {
            "mail_from": envelope.mail_from,
            "mail_options": envelope.mail_options,
            "rcpt_tos": envelope.rcpt_tos,
            "tls": server._tls_protocol is not None,
            "auth_login": login,
        }
        with open(base + ".eml.tmp", "wb") as f:
            f.write(envelope.original_content)
        os.rename(base + ".eml.tmp", base + ".eml")
        with open(base + ".json.tmp", "w", encoding="utf-8") as f:
            json.dump(meta, f, sort_keys=True)
        os.rename(base + ".json.tmp", base + ".json")
        return f"250 OK queued as {self.count}"

    async def handle_QUIT(self, server, session, envelope):
        if self.args.reject_quit:
            return reply(self.args.reject_quit, "5.0.0 goodbye refused by test server")
        return "221 Bye"


class Authenticator:
    def __init__(self, account, recorder):
        user, _, password = account.partition(":")
        self.user = user.encode()
        self.password = password.encode()
        self.recorder = recorder

    def __call__(self, server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login == self.user
              and auth_data.password == self.password)
        self.recorder.write("AUTH_RESULT", server, mechanism=mechanism, success=ok)
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)


class RecordingSMTP(SMTP):
    def __init__(self, handler, args, recorder, **kwargs):
        super().__init__(handler, **kwargs)
        self.args = args
        self.recorder = recorder

    async def smtp_EHLO(self, arg):
        self.recorder.write("EHLO", self, arg=arg)
        if self.args.no_ehlo:
            await self.push("502 5.5.2 Error: command not recognized")
            return
        await super().smtp_EHLO(arg)

    async def smtp_HELO(self, arg):
        self.recorder.write("HELO", self, arg=arg)
        await super().smtp_HELO(arg)

    async def smtp_STARTTLS(self, arg):
        self.recorder.write("STARTTLS", self)
        if self.args.inject_after_starttls:
            # One write, so the client finds the forged line in the same read.
            await self.push("220 Ready to start TLS\r\n250 forged before the handshake")
            return
        await super().smtp_STARTTLS(arg)

    async def smtp_AUTH(self, arg):
        mechanism = (arg or "").split(" ")[0]
        self.recorder.write("AUTH", self, mechanism=mechanism)
        await super().smtp_AUTH(arg)

    async def smtp_MAIL(self, arg):
        self.recorder.write("MAIL", self, arg=arg)
        await super().smtp_MAIL(arg)

    async def smtp_RCPT(self, arg):
        self.recorder.write("RCPT", self, arg=arg)
        await super().smtp_RCPT(arg)

    async def smtp_DATA(self, arg):
        self.recorder.write("DATA", self)
        if self.args.reject_data_command:
            await self.push(reply(self.args.reject_data_command,
                                  "5.3.0 DATA refused by test server"))
            return
        if self.args.drop_after_data_command:
            await self.push("354 End data with <CR><LF>.<CR><LF>")
            self.transport.abort()
            return
        await super().smtp_DATA(arg)

    async def smtp_QUIT(self, arg):
        self.recorder.write("QUIT", self)
        await super().smtp_QUIT(arg)

    async def smtp_RSET(self, arg):
        self.recorder.write("RSET", self)
        await super().smtp_RSET(arg)


async def main():
    args = parse_args()
    os.makedirs(args.maildir, exist_ok=True)
    recorder = Recorder(args.events)
    handler = Handler(args, recorder)
    kwargs = {"hostname": "smtp.test", "auth_require_tls": not args.auth_allow_plaintext,
              "auth_required": args.auth_required}
    if args.tls_cert:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(args.tls_cert, args.tls_key)
        kwargs["tls_context"] = ctx
    if args.auth:
        kwargs["authenticator"] = Authenticator(args.auth, recorder)

    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        lambda: RecordingSMTP(handler, args, recorder, loop=loop, **kwargs),
        host=args.host, port=0)
    port = server.sockets[0].getsockname()[1]
    tmp = args.port_file + ".tmp"
    with open(tmp, "w", encoding="ascii") as f:
        f.write(str(port))
    os.rename(tmp, args.port_file)

    stop = loop.create_future()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, lambda: stop.done() or stop.set_result(None))
    async with server:
        await stop


if __name__ == "__main__":
    asyncio.run(main())
    sys.exit(0)
