#!/usr/bin/env python3
"""Prints the minisign public key (base64 of the two-line key file, the form of the build setting
ORLA_UPDATE_PUBKEY) of an Ed25519 public key given as a DER file, under an 8-byte key id.

    minisign_public_key.py KEY.pub.der KEY_ID
"""
import base64
import sys


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1], "rb") as f:
        der = f.read()
    key_id = sys.argv[2].encode()
    if len(der) < 32 or len(key_id) != 8:
        sys.exit("need an Ed25519 public key (DER) and an 8-byte key id")
    key_line = base64.b64encode(b"Ed" + key_id + der[-32:]).decode()
    hex_id = key_id[::-1].hex().upper()
    text = f"untrusted comment: minisign public key {hex_id}\n{key_line}\n"
    sys.stdout.write(base64.b64encode(text.encode()).decode())


if __name__ == "__main__":
    main()
