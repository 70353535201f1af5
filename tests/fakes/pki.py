"""Throwaway certificate authorities for the HTTPS and WSS fakes.

Verification is never disabled in this test suite: clients trust the CA
through SSL_CERT_FILE, the same setting a deployed client honours, so the
refused cases below fail for the real reason (unknown issuer, wrong name).
"""

from __future__ import annotations

import os
import ssl
import tempfile
from pathlib import Path

import trustme

# RSA keeps the certificates acceptable to every TLS stack the client may use.
_KEY = trustme.KeyType.RSA


class TestPKI:
    """A trusted CA, an untrusted CA and the server certificates they issue."""

    __test__ = False  # not a pytest test class despite the name

    KINDS = ("trusted", "untrusted", "wrong_name")

    def __init__(self, directory: str | os.PathLike | None = None):
        self.ca = trustme.CA(key_type=_KEY)
        self.untrusted_ca = trustme.CA(key_type=_KEY)
        self.certs = {
            "trusted": self.ca.issue_cert("localhost", "127.0.0.1", key_type=_KEY),
            # Names match; only the issuer is unknown to the client.
            "untrusted": self.untrusted_ca.issue_cert("localhost", "127.0.0.1", key_type=_KEY),
            # Issuer is trusted; only the name is wrong.
            "wrong_name": self.ca.issue_cert("wrong.example", key_type=_KEY),
        }
        if directory is None:
            self._tmp = tempfile.TemporaryDirectory(prefix="velkor-pki-")
            directory = self._tmp.name
        self.directory = Path(directory)
        self.ca_file = self.directory / "trusted-ca.pem"
        self.ca.cert_pem.write_to_path(str(self.ca_file))

    def server_context(self, kind: str = "trusted") -> ssl.SSLContext:
        """Server-side context presenting the certificate of the given kind."""
        if kind not in self.certs:
            raise ValueError(f"unknown certificate kind {kind!r}, expected one of {self.KINDS}")
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        self.certs[kind].configure_cert(ctx)
        return ctx

    def client_context(self) -> ssl.SSLContext:
        """Verifying client context that trusts only the trusted CA."""
        ctx = ssl.create_default_context(cafile=str(self.ca_file))
        return ctx

    def install(self) -> dict:
        """Point SSL_CERT_FILE at the trusted CA; returns the previous values."""
        saved = {k: os.environ.get(k) for k in ("SSL_CERT_FILE", "REQUESTS_CA_BUNDLE")}
        os.environ["SSL_CERT_FILE"] = str(self.ca_file)
        # requests ignores SSL_CERT_FILE and uses its own bundle unless told.
        os.environ["REQUESTS_CA_BUNDLE"] = str(self.ca_file)
        return saved

    @staticmethod
    def restore(saved: dict) -> None:
        for key, value in saved.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value
