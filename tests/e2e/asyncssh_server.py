"""An SSH server built with AsyncSSH (Debian's python3-asyncssh): a widely used implementation
other than OpenSSH, for the tests. It presents a host certificate, takes user certificates of
the given CA for their principals, and runs no shell: an "exec" request's command names what the
session does.

    zeros N      N zero bytes on standard output, then exit status 0

AsyncSSH re-keys after `rekey_bytes` and, unlike OpenSSH, goes on sending channel data right
after its own KEXINIT: the case for a client that must take what comes under the old keys.

    with AsyncSshServer(host_key, host_cert, user_ca_pub, rekey_bytes=1 << 20) as server:
        ... connect to server.address ...
"""
import asyncio
import threading
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore")  # its imports of ciphers that the cryptography module retires
    import asyncssh

CHUNK = 64 * 1024


class AsyncSshServer:
    def __init__(self, host_key, host_cert, user_ca_pub, rekey_bytes=1 << 30):
        self.host_key, self.host_cert = str(host_key), str(host_cert)
        self.user_ca_pub = str(user_ca_pub)
        self.rekey_bytes = rekey_bytes
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.server = None
        self.address = None

    def __enter__(self):
        self.thread.start()
        self.server = asyncio.run_coroutine_threadsafe(self._listen(), self.loop).result(30)
        port = self.server.sockets[0].getsockname()[1]
        self.address = f"127.0.0.1:{port}"
        return self

    def __exit__(self, *exc):
        async def close():
            self.server.close()
            await self.server.wait_closed()
        asyncio.run_coroutine_threadsafe(close(), self.loop).result(30)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(30)

    async def _listen(self):
        authorized = asyncssh.import_authorized_keys(
            "cert-authority " + open(self.user_ca_pub).read().strip() + "\n")
        return await asyncssh.listen(
            "127.0.0.1", 0,
            server_host_keys=[(self.host_key, self.host_cert)],
            authorized_client_keys=authorized,
            process_factory=self._session, encoding=None,
            rekey_bytes=self.rekey_bytes)

    @staticmethod
    async def _session(process):
        words = (process.command or "").split()
        if len(words) == 2 and words[0] == "zeros":
            left = int(words[1])
            while left > 0:
                n = min(left, CHUNK)
                process.stdout.write(bytes(n))
                await process.stdout.drain()
                left -= n
            process.exit(0)
        else:
            process.stderr.write(f"unknown command: {process.command}\n".encode())
            process.exit(127)
