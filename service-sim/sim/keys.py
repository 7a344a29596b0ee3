"""One-time SSH key pairs in the text formats a client may be handed, PuTTY key files included."""

import base64
import hashlib
import hmac
import struct

import asyncssh
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import dsa, ec, ed25519, rsa

FORMATS = ("openssh-ed25519", "pem-rsa", "pem-ec", "pem-dsa", "putty2-ed25519", "putty3-ed25519", "putty2-rsa",
           "putty3-rsa", "putty3-ec", "openssh-rsa", "openssh-ec")


def _string(data):
    if isinstance(data, str):
        data = data.encode()
    return struct.pack(">I", len(data)) + data


def _mpint(value):
    if value == 0:
        return _string(b"")
    raw = value.to_bytes((value.bit_length() + 8) // 8, "big")  # one spare bit keeps the sign positive
    while len(raw) > 1 and raw[0] == 0 and raw[1] < 0x80:
        raw = raw[1:]
    return _string(raw)


def _putty_private_blob(private_key):
    if isinstance(private_key, rsa.RSAPrivateKey):
        n = private_key.private_numbers()
        return _mpint(n.d) + _mpint(n.p) + _mpint(n.q) + _mpint(n.iqmp)
    if isinstance(private_key, dsa.DSAPrivateKey):
        return _mpint(private_key.private_numbers().x)
    if isinstance(private_key, ec.EllipticCurvePrivateKey):
        return _mpint(private_key.private_numbers().private_value)
    if isinstance(private_key, ed25519.Ed25519PrivateKey):
        return _string(private_key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                                 serialization.NoEncryption()))
    raise ValueError("key type without a PuTTY form")


def _lines(data):
    text = base64.b64encode(data).decode()
    return [text[i:i + 64] for i in range(0, len(text), 64)]


def putty_key_file(private_key, public_blob, algorithm, comment, version):
    """An unencrypted PuTTY key file of version 2 (HMAC-SHA-1) or 3 (HMAC-SHA-256) with its MAC."""
    private_blob = _putty_private_blob(private_key)
    mac_data = (_string(algorithm) + _string("none") + _string(comment) + _string(public_blob) +
                _string(private_blob))
    if version == 2:
        mac_key = hashlib.sha1(b"putty-private-key-file-mac-key").digest()
        mac = hmac.new(mac_key, mac_data, hashlib.sha1).hexdigest()
    elif version == 3:
        mac = hmac.new(b"", mac_data, hashlib.sha256).hexdigest()
    else:
        raise ValueError("PuTTY key file version must be 2 or 3")
    public_lines = _lines(public_blob)
    private_lines = _lines(private_blob)
    text = [f"PuTTY-User-Key-File-{version}: {algorithm}", "Encryption: none", f"Comment: {comment}",
            f"Public-Lines: {len(public_lines)}", *public_lines, f"Private-Lines: {len(private_lines)}",
            *private_lines, f"Private-MAC: {mac}"]
    return "\n".join(text) + "\n"


def _generate(kind):
    if kind == "rsa":
        return rsa.generate_private_key(public_exponent=65537, key_size=2048)
    if kind == "ec":
        return ec.generate_private_key(ec.SECP256R1())
    if kind == "dsa":
        return dsa.generate_private_key(key_size=1024)
    if kind == "ed25519":
        return ed25519.Ed25519PrivateKey.generate()
    raise ValueError(f"unknown key type {kind}")


class OneTimeKey:
    """A key pair: the private key text to hand out and the public key the SSH server compares against."""

    def __init__(self, key_format="openssh-ed25519", comment="one-time"):
        if key_format not in FORMATS:
            raise ValueError(f"unknown key format {key_format}; known: {', '.join(FORMATS)}")
        style, kind = key_format.split("-", 1)
        private_key = _generate(kind)
        pem = private_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                        serialization.NoEncryption())
        self.ssh_key = asyncssh.import_private_key(pem)
        self.ssh_key.set_comment(comment)
        self.public_data = self.ssh_key.public_data
        self.format = key_format
        algorithm = self.ssh_key.get_algorithm()
        if style == "openssh":
            self.private_text = self.ssh_key.export_private_key("openssh").decode()
        elif style == "pem":
            # The traditional PEM forms: "RSA PRIVATE KEY", "EC PRIVATE KEY", "DSA PRIVATE KEY".
            self.private_text = private_key.private_bytes(serialization.Encoding.PEM,
                                                          serialization.PrivateFormat.TraditionalOpenSSL,
                                                          serialization.NoEncryption()).decode()
        else:
            self.private_text = putty_key_file(private_key, self.public_data, algorithm, comment,
                                               2 if style == "putty2" else 3)
        self.public_text = self.ssh_key.export_public_key("openssh").decode()

    def matches(self, key):
        return key.public_data == self.public_data
