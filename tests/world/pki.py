"""A small PKI for the test world, made with the openssl command-line tool."""

import os
import subprocess
from dataclasses import dataclass


def _openssl(*args, cwd=None, input=None):
    subprocess.run(["openssl", *args], cwd=cwd, input=input, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


@dataclass
class Issued:
    cert: str  # PEM path
    key: str   # PEM path (PKCS#8)
    cn: str

    def der(self):
        return subprocess.run(["openssl", "x509", "-in", self.cert, "-outform", "DER"],
                              check=True, capture_output=True).stdout


class Pki:
    """Certificates under one directory; key kinds: "rsa" or "ec"."""

    def __init__(self, directory):
        self.dir = directory
        os.makedirs(directory, exist_ok=True)
        self._serial = 1000

    def _path(self, name):
        return os.path.join(self.dir, name)

    def _key(self, name, kind):
        path = self._path(name + ".key")
        if kind == "ec":
            _openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path)
        else:
            _openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", path)
        return path

    def make_ca(self, name, cn, kind="rsa"):
        key = self._key(name, kind)
        cert = self._path(name + ".pem")
        ext = self._path(name + ".ext")
        with open(ext, "w") as f:
            f.write("[v3]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                    "subjectKeyIdentifier=hash\n")
        _openssl("req", "-x509", "-new", "-key", key, "-subj", "/CN=" + cn, "-days", "30",
                 "-out", cert, "-config", ext, "-extensions", "v3", "-sha256")
        return Issued(cert, key, cn)

    def issue(self, ca, name, cn, dns=(), emails=(), ips=(), kind="rsa", server=False):
        key = self._key(name, kind)
        csr = self._path(name + ".csr")
        cert = self._path(name + ".pem")
        ext = self._path(name + ".ext")
        sans = [f"DNS:{d}" for d in dns] + [f"email:{e}" for e in emails] + [f"IP:{i}" for i in ips]
        with open(ext, "w") as f:
            f.write("[v3]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n")
            f.write("extendedKeyUsage=%s\n" % ("serverAuth,1.3.6.1.5.5.7.3.17" if server
                                                else "clientAuth,1.3.6.1.5.5.7.3.17"))
            f.write("authorityKeyIdentifier=keyid\n")
            if sans:
                f.write("subjectAltName=" + ",".join(sans) + "\n")
        _openssl("req", "-new", "-key", key, "-subj", "/CN=" + cn, "-out", csr)
        self._serial += 1
        _openssl("x509", "-req", "-in", csr, "-CA", ca.cert, "-CAkey", ca.key, "-set_serial",
                 str(self._serial), "-days", "30", "-sha256", "-extfile", ext, "-extensions", "v3",
                 "-out", cert)
        return Issued(cert, key, cn)

    def bundle(self, name, user, ca, password, legacy=False):
        """A PKCS#12 file with the bags in the order user certificate, CA certificate, key."""
        out = self._path(name + ".p12")
        args = ["pkcs12", "-export", "-in", user.cert, "-inkey", user.key, "-certfile", ca.cert,
                "-passout", "pass:" + password, "-out", out]
        if legacy:
            args.append("-legacy")
        _openssl(*args)
        return out
