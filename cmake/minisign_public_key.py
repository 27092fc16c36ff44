#!/usr/bin/env python3
"""Prints the public key line of an unencrypted minisign secret key file (minisign -G -W).

The build compiles that line in as the key its own signatures are checked against, so the secret key
never enters the build tree.
Usage: minisign_public_key.py SECRET_KEY_FILE
"""
import base64
import sys


def main():
    lines = open(sys.argv[1], encoding="ascii").read().splitlines()
    record = base64.b64decode(lines[1] if lines[0].startswith("untrusted comment: ") else lines[0], validate=True)
    if len(record) != 158 or record[0:2] != b"Ed" or record[2:4] != b"\0\0":
        sys.exit("not an unencrypted minisign secret key: " + sys.argv[1])
    key_id = record[54:62]
    public_key = record[62 + 32:62 + 64]
    print(base64.b64encode(b"Ed" + key_id + public_key).decode(), end="")


if __name__ == "__main__":
    main()
