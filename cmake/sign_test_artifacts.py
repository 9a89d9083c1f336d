#!/usr/bin/env python3
"""Signs test programs with a throwaway certificate made for this run.

    sign_test_artifacts.py --out DIR [--openssl P] [--osslsigncode P] FILE...

For each FILE, NAME.EXT, writes into DIR:
  NAME.EXT           signed (Authenticode, SHA-256) with a self-signed
                     code-signing certificate;
  NAME-unsigned.EXT  the file as built;
  NAME-tampered.EXT  the signed file with one byte changed afterwards, in the
                     DOS stub's text: covered by the signature's digest, but
                     nothing the loader reads, so the file still runs and
                     loads and only a signature check can tell it apart.
and DIR/signer.pem, the certificate. Its private key lives in a temporary
folder for the signing only and is deleted before the script ends, so no
key is ever kept, in the build folder or anywhere else.
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile

DOS_STUB_TEXT = b"This program cannot be run in DOS mode"
SECURITY_DIRECTORY = 4  # index of the certificate table in the data directories


class ArtifactError(Exception):
    pass


def certificate_table(image):
    """(offset, size) of the certificate table of a PE image."""
    if image[:2] != b"MZ":
        raise ArtifactError("not a PE image")
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[pe:pe + 4] != b"PE\0\0":
        raise ArtifactError("no PE header")
    optional = pe + 24
    magic = struct.unpack_from("<H", image, optional)[0]
    directories_at = {0x10B: 96, 0x20B: 112}  # PE32, PE32+
    if magic not in directories_at:
        raise ArtifactError("unknown optional header 0x%x" % magic)
    directories = optional + directories_at[magic]
    return struct.unpack_from("<II", image, directories + 8 * SECURITY_DIRECTORY)


def tamper(image):
    """The image with one letter of the DOS stub's text changed in case."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    at = image.find(DOS_STUB_TEXT, 0, pe)
    if at < 0:
        raise ArtifactError("no DOS stub text to change")
    changed = bytearray(image)
    changed[at] ^= 0x20  # "This" -> "this"
    return bytes(changed)


def run(cmd):
    done = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if done.returncode != 0:
        raise ArtifactError("%s failed (%d):\n%s%s" % (os.path.basename(cmd[0]), done.returncode,
                                                      done.stdout, done.stderr))


def make_certificate(openssl, key, cert, subject="/CN=DownloadStub test signer"):
    # Ten years, so a build folder kept for long still verifies.
    run([openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256",
         "-keyout", key, "-out", cert, "-days", "3650",
         "-subj", subject,
         "-addext", "keyUsage=critical,digitalSignature",
         "-addext", "extendedKeyUsage=codeSigning"])


def sign(osslsigncode, key, cert, source, target, description=None):
    if os.path.exists(target):
        os.unlink(target)  # the signer will not overwrite
    run([osslsigncode, "sign", "-certs", cert, "-key", key, "-h", "sha256",
         "-n", description or os.path.basename(source), "-in", source, "-out", target])


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def make_artifacts(out, files, openssl, osslsigncode):
    os.makedirs(out, exist_ok=True)
    cert = os.path.join(out, "signer.pem")
    secret = tempfile.mkdtemp(prefix="signing-")
    try:
        key = os.path.join(secret, "key.pem")
        make_certificate(openssl, key, cert)
        for source in files:
            stem, ext = os.path.splitext(os.path.basename(source))
            unsigned = read(source)
            if certificate_table(unsigned)[1] != 0:
                raise ArtifactError("%s is signed already" % source)
            signed_path = os.path.join(out, stem + ext)
            signing = os.path.join(secret, stem + ext)
            sign(osslsigncode, key, cert, source, signing)
            signed = read(signing)
            if certificate_table(signed)[1] == 0:
                raise ArtifactError("%s: the signer added no certificate table" % source)
            write(os.path.join(out, stem + "-unsigned" + ext), unsigned)
            write(os.path.join(out, stem + "-tampered" + ext), tamper(signed))
            write(signed_path, signed)
    finally:
        shutil.rmtree(secret, ignore_errors=True)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--out", required=True)
    p.add_argument("--openssl", default="openssl")
    p.add_argument("--osslsigncode", default="osslsigncode")
    p.add_argument("files", nargs="+")
    a = p.parse_args(argv)
    try:
        make_artifacts(a.out, a.files, a.openssl, a.osslsigncode)
    except (ArtifactError, OSError) as e:
        print("sign_test_artifacts: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
