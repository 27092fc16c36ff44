#!/usr/bin/env python3
"""Writes zip archives with exactly the entries asked for, hostile ones included.

usage: make_zip.py JSON
JSON maps each output path to a list of {"name": ..., "data": text, "link": target, "mode": octal text};
an entry with "link" is stored as a Unix symbolic link, a name ending in "/" as a folder. Several
archives are made in one run because starting python is the slow part.
"""
import json
import stat
import sys
import zipfile

for output, entries in json.loads(sys.argv[1]).items():
    with zipfile.ZipFile(output, "w", zipfile.ZIP_DEFLATED) as archive:
        for entry in entries:
            info = zipfile.ZipInfo(entry["name"])
            info.create_system = 3
            if "link" in entry:
                info.external_attr = (stat.S_IFLNK | 0o777) << 16
                data = entry["link"]
            elif entry["name"].endswith("/"):
                info.external_attr = (stat.S_IFDIR | 0o755) << 16
                data = ""
            else:
                info.external_attr = (stat.S_IFREG | int(entry.get("mode", "644"), 8)) << 16
                data = entry.get("data", "")
            archive.writestr(info, data)
