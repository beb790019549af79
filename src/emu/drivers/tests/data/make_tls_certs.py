#!/usr/bin/env python3
"""Writes a test CA and server certificates into a folder, for the TLS tests.

ca/ca.pem       the test CA (the only file of ca/, so it can be a trust folder)
leaf.pem/.key   localhost and 127.0.0.1, issued by the CA, valid now
leaf.der        the same certificate as DER
expired.pem/.key  issued by the CA, ended yesterday
self.pem/.key   localhost, signed by its own key
"""
import datetime
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID
import ipaddress


def name(common):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common)])


def write_key(path, key):
    with open(path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))


def write_cert(path, cert):
    with open(path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))


def server_cert(subject_key, issuer_name, issuer_key, start, end):
    return (x509.CertificateBuilder()
            .subject_name(name("localhost"))
            .issuer_name(issuer_name)
            .public_key(subject_key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(start)
            .not_valid_after(end)
            .add_extension(x509.SubjectAlternativeName(
                [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .sign(issuer_key, hashes.SHA256()))


def main(out):
    now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    day = datetime.timedelta(days=1)
    os.makedirs(os.path.join(out, "ca"), exist_ok=True)

    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = name("TAVRIN test CA")
    ca = (x509.CertificateBuilder()
          .subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key())
          .serial_number(x509.random_serial_number())
          .not_valid_before(now - day).not_valid_after(now + 30 * day)
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                                       data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                       crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
          .sign(ca_key, hashes.SHA256()))
    write_cert(os.path.join(out, "ca", "ca.pem"), ca)

    leaf_key = ec.generate_private_key(ec.SECP256R1())
    leaf = server_cert(leaf_key, ca_name, ca_key, now - day, now + 30 * day)
    write_key(os.path.join(out, "leaf.key"), leaf_key)
    write_cert(os.path.join(out, "leaf.pem"), leaf)
    with open(os.path.join(out, "leaf.der"), "wb") as f:
        f.write(leaf.public_bytes(serialization.Encoding.DER))

    expired_key = ec.generate_private_key(ec.SECP256R1())
    write_key(os.path.join(out, "expired.key"), expired_key)
    write_cert(os.path.join(out, "expired.pem"), server_cert(expired_key, ca_name, ca_key, now - 30 * day, now - day))

    self_key = ec.generate_private_key(ec.SECP256R1())
    write_key(os.path.join(out, "self.key"), self_key)
    write_cert(os.path.join(out, "self.pem"), server_cert(self_key, name("localhost"), self_key, now - day,
                                                          now + 30 * day))


if __name__ == "__main__":
    main(sys.argv[1])
