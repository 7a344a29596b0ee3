"""Certificates of the stand-in: its own CA, the server certificate and the two faulty ones for refusal tests."""

import datetime
import ipaddress
import ssl

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID


def _name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def _validity(builder):
    now = datetime.datetime.now(datetime.timezone.utc)
    return builder.not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(now + datetime.timedelta(days=2))


def make_ca(common_name):
    key = ec.generate_private_key(ec.SECP256R1())
    builder = x509.CertificateBuilder().subject_name(_name(common_name)).issuer_name(_name(common_name))
    builder = _validity(builder.public_key(key.public_key()).serial_number(x509.random_serial_number()))
    builder = builder.add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
    builder = builder.add_extension(
        x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True, content_commitment=False,
                      key_encipherment=False, data_encipherment=False, key_agreement=False, encipher_only=False,
                      decipher_only=False), critical=True)
    builder = builder.add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
    return key, builder.sign(key, hashes.SHA256())


def make_server_cert(ca_key, ca_cert, dns_names, ip_addresses):
    key = ec.generate_private_key(ec.SECP256R1())
    alt = [x509.DNSName(n) for n in dns_names] + [x509.IPAddress(ipaddress.ip_address(a)) for a in ip_addresses]
    builder = x509.CertificateBuilder().subject_name(_name(dns_names[0])).issuer_name(ca_cert.subject)
    builder = _validity(builder.public_key(key.public_key()).serial_number(x509.random_serial_number()))
    builder = builder.add_extension(x509.SubjectAlternativeName(alt), critical=False)
    builder = builder.add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
    builder = builder.add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
    builder = builder.add_extension(
        x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False)
    return key, builder.sign(ca_key, hashes.SHA256())


def pem_cert(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


def pem_key(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def server_context(state_dir, name, key, cert, chain=()):
    """A TLS 1.2+ server context; the files live in the state folder because ssl loads only from files."""
    key_path = state_dir / f"{name}.key"
    cert_path = state_dir / f"{name}.pem"
    key_path.write_bytes(pem_key(key))
    key_path.chmod(0o600)
    cert_path.write_bytes(pem_cert(cert) + b"".join(pem_cert(c) for c in chain))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(str(cert_path), str(key_path))
    return context


class TlsFiles:
    """Makes the trusted CA, the server context and the two contexts that a client must refuse."""

    def __init__(self, state_dir, host_names):
        self.ca_key, self.ca_cert = make_ca("Service stand-in CA")
        self.ca_file = state_dir / "ca.pem"
        self.ca_file.write_bytes(pem_cert(self.ca_cert))
        key, cert = make_server_cert(self.ca_key, self.ca_cert, host_names, ["127.0.0.1"])
        self.context = server_context(state_dir, "server", key, cert)
        # Signed by the trusted CA, but for a host name that no test connects to.
        key, cert = make_server_cert(self.ca_key, self.ca_cert, ["other-host.invalid"], [])
        self.alt_name_context = server_context(state_dir, "altname", key, cert)
        # Right names, but signed by a CA that nobody trusts.
        rogue_key, rogue_cert = make_ca("Untrusted CA")
        key, cert = make_server_cert(rogue_key, rogue_cert, host_names, ["127.0.0.1"])
        self.untrusted_context = server_context(state_dir, "untrusted", key, cert)
