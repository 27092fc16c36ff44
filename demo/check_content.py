#!/usr/bin/env python3
"""Checks the demo catalogue with the tools a user would reach for, not with our own code: every JSON file
reads with python's json, every archive passes `unzip -t` and `minisign -V` with the catalogue's public key,
and every digest in the manifests and indices is what `sha256sum` prints for the archive the URL names.

Usage: check_content.py CONTENT_DIR PUBLIC_KEY_FILE
"""
import json
import os
import subprocess
import sys


def main():
    content, public_key = sys.argv[1], sys.argv[2]
    base = json.load(open(os.path.join(content, "content.json")))["artifactsBase"]
    problems = []
    documents = {}
    archives = []
    for root, _dirs, files in os.walk(content):
        for name in files:
            path = os.path.join(root, name)
            if name.endswith(".json"):
                try:
                    documents[path] = json.load(open(path, encoding="utf-8"))
                except ValueError as error:
                    problems.append("%s is not JSON: %s" % (path, error))
            elif name.endswith(".zip"):
                archives.append(path)
    if not archives:
        problems.append("no archives in " + content)
    for archive in archives:
        for command in (["unzip", "-tq", archive],
                        ["minisign", "-V", "-q", "-p", public_key, "-m", archive]):
            result = subprocess.run(command, capture_output=True, text=True)
            if result.returncode != 0:
                problems.append("%s: %s" % (" ".join(command[:2]), result.stdout + result.stderr))

    def check_digest(where, url, digest):
        if not url.startswith(base + "/"):
            problems.append("%s: %s is not under %s" % (where, url, base))
            return
        archive = os.path.join(content, "artifacts", url[len(base) + 1:])
        printed = subprocess.run(["sha256sum", archive], capture_output=True, text=True).stdout.split(" ")[0]
        if printed != digest:
            problems.append("%s: %s has the digest %s, not %s" % (where, url, printed, digest))

    checked = 0
    for path, document in documents.items():
        for component in document.get("components", []) if isinstance(document, dict) else []:
            for variant in component.get("variants", []):
                check_digest(path + " " + component["name"], variant["archiveUrl"], variant["sha256"])
                checked += 1
        if isinstance(document, dict) and "arches" in document:
            for arch, entry in document["arches"].items():
                check_digest(path + " " + arch, entry["url"], entry["sha256"])
                checked += 1
    if checked == 0:
        problems.append("no digests to check")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
