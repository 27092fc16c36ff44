#!/usr/bin/env python3
"""Makes the demo catalogue in the build tree: signed payloads, their zip archives (each with a ".minisig"
beside it), the channel manifests, the installer indices, the hub's own catalogue ("manifest.json") and the
hero videos.

Usage: make_content.py --out DIR --key SECRET_KEY --sign OSTREL_SIGN --app DEMO_APP --plugin PLUGIN_SO
                       --hub HUB --hub-program HUB_PROGRAM --artifacts-base URL
       make_content.py --embedded-only --out DIR --key SECRET_KEY --sign OSTREL_SIGN --artifacts-base URL

--embedded-only writes the hub's own catalogue alone (and the archives it names), without the programs: the hub
embeds it, so it cannot wait for the hub to be built. Its rows carry no builds of the programs, and the archives
it names are the same bytes as in the whole catalogue.

Every archive URL starts with the artifacts base; demo/server.py serves the folder and puts its own address
in place of that base. The archives are reproducible for one key: fixed file times, zip -X.
"""
import argparse
import hashlib
import json
import os
import random
import shutil
import subprocess
import sys

# The applications are named after their marketing contexts.
APPS = [
    # name, display name, stable version, beta version, updates in the background
    ("velnik", "Velnik", "1.4.0", "1.5.0-beta.1", True),
    ("harnet", "Harnet", "2.0.1", "2.0.1", False),
    ("fendra", "Fendra", "1.1.0", "1.1.0", True),
    ("jorvi", "Jorvi", "3.2.0", "3.2.0", False),
    ("zeltra", "Zeltra", "0.9.0", "0.9.0", False),
]
HUB_VERSIONS = {"stable": "2.2.0", "beta": "2.3.0-beta.1"}
FIRST_GENERATION_HUB_VERSION = "2.2.0"
PLUGINS = [
    # name, bundle file name, application, version
    ("velnik-echo", "Velnik Echo.vst3", "velnik", "1.4.0"),
    ("fendra-grain", "Fendra Grain.clap", "fendra", "1.1.0"),
]
COMPANION = ("harnet-sounds", "harnet", "2.0.1")
RUNTIME = ("ostrel-runtime", "Ostrel runtime", "1.0.0", 20 * 1024 * 1024)
WINDOWS_TOOLS = [
    ("CrashReporter", "0.7.2", "crashreporter.exe"),
    ("DirectXShaderCompiler", "1.8.2405", "dxcompiler.dll"),
]
INSTALLER_GENERATION = 3
CHANNELS = ["stable", "beta"]
PUBLISHED_AT = "2026-11-02T10:00:00Z"
FIXED_TIME = 1767225600  # 2026-01-01, so that the same key makes the same archives


def copy_program(source, target):
    """A copy without debug sections: the archives carry what runs, not what debugs."""
    shutil.copyfile(source, target)
    os.chmod(target, 0o755)
    if shutil.which("strip"):
        subprocess.run(["strip", "--strip-debug", target], check=True)


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data if isinstance(data, bytes) else data.encode())
    os.chmod(path, mode)


def write_json(path, value):
    write(path, json.dumps(value, indent=2, ensure_ascii=False) + "\n")


class Maker:
    def __init__(self, args):
        self.args = args
        self.out = os.path.abspath(args.out)
        self.work = os.path.join(self.out, ".work")
        self.base = args.artifacts_base.rstrip("/")
        self.archives = {}  # (name, version, platform, arch) -> variant

    def sign(self, *paths):
        subprocess.run([self.args.sign, self.args.key, *paths], check=True)

    def archive(self, name, version, platform, arch, folder):
        """Zips the folder's contents into the artifacts tree, signs the archive, returns the variant."""
        key = (name, version, platform, arch)
        if key in self.archives:
            return self.archives[key]
        relative = "%s/%s/%s-%s.zip" % (name, version, platform, arch)
        target = os.path.join(self.out, "artifacts", relative)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if os.path.exists(target):
            os.remove(target)
        for root, dirs, files in os.walk(folder):
            for entry in dirs + files:
                os.utime(os.path.join(root, entry), (FIXED_TIME, FIXED_TIME), follow_symlinks=False)
        entries = sorted(os.listdir(folder))
        subprocess.run(["zip", "-q", "-X", "-r", "-y", target, *entries], cwd=folder, check=True)
        self.sign(target)
        with open(target, "rb") as data:
            digest = hashlib.sha256(data.read()).hexdigest()
        variant = {"platform": platform, "arch": arch, "version": version,
                   "archiveUrl": self.base + "/" + relative, "sha256": digest,
                   "sizeBytes": os.path.getsize(target), "publishedAt": PUBLISHED_AT}
        self.archives[key] = variant
        return variant

    def fresh(self, *parts):
        folder = os.path.join(self.work, *parts)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        return folder

    def app_bundle(self, name, display, version, bundle_id, program, beside=()):
        """A signed "<display>.app" holding a program as Contents/Linux/<display>, the programs `beside` it under
        their own names, and its Info.json."""
        folder = self.fresh(name, version)
        bundle = os.path.join(folder, display + ".app")
        executable = os.path.join(bundle, "Contents", "Linux", display)
        os.makedirs(os.path.dirname(executable))
        copy_program(program, executable)
        for other in beside:
            copy_program(other, os.path.join(os.path.dirname(executable), os.path.basename(other)))
        write_json(os.path.join(bundle, "Contents", "Info.json"),
                   {"name": name, "displayName": display, "version": version, "bundleId": bundle_id})
        self.sign(bundle)
        return self.archive(name, version, "linux", "x64", folder)

    def programs(self):
        """Whether the programs' archives are made; the hub's own catalogue names none of them."""
        return not self.args.embedded_only

    def hub(self, name, version):
        if not self.programs():
            return {}
        # The program users start runs the hub program beside it.
        return self.app_bundle(name, name, version, "local.ostrel.hub", self.args.hub, [self.args.hub_program])

    def app(self, name, display, version):
        if not self.programs():
            return {}
        return self.app_bundle(name, display, version, "local.ostrel." + name, self.args.app)

    def plugin(self, name, file_name, version):
        if not self.programs():
            return {}
        folder = self.fresh(name, version)
        stem, extension = os.path.splitext(file_name)
        if extension == ".vst3":
            bundle = os.path.join(folder, file_name)
            library = os.path.join(bundle, "Contents", "x86_64-linux", stem + ".so")
            os.makedirs(os.path.dirname(library))
            copy_program(self.args.plugin, library)
            self.sign(bundle)
        else:
            # A CLAP plug-in is one shared object; its signature lies beside it.
            single = os.path.join(folder, file_name)
            copy_program(self.args.plugin, single)
            self.sign(single)
        return self.archive(name, version, "linux", "x64", folder)

    def companion(self, name, app, version):
        if not self.programs():
            return {}
        folder = self.fresh(name, version)
        files = []
        for sound, seed in (("kick", 1), ("snare", 2), ("hat", 3)):
            path = os.path.join(folder, "sounds", sound + ".raw")
            write(path, random.Random(seed).randbytes(64 * 1024))
            files.append(path)
        readme = os.path.join(folder, "README.txt")
        write(readme, "Sounds that %s loads at start.\n" % app.capitalize())
        files.append(readme)
        self.sign(*files)
        return self.archive(name, version, "linux", "x64", folder)

    def runtime(self, name, version, size):
        folder = self.fresh(name, version)
        # Random bytes do not shrink in the zip, so the download takes long enough to show progress.
        payload = os.path.join(folder, "runtime.bin")
        write(payload, random.Random(20).randbytes(size))
        self.sign(payload)
        return self.archive(name, version, "linux", "x64", folder)

    def windows_tool(self, name, version, file_name, arch):
        folder = self.fresh(name, version, arch)
        path = os.path.join(folder, file_name)
        write(path, ("%s %s for Windows %s\n" % (name, version, arch)).encode() * 64)
        self.sign(path)
        return self.archive(name, version, "win", arch, folder)

    def installer(self, generation):
        folder = self.fresh("installer", str(generation))
        write(os.path.join(folder, "ostrel-installer.sh"),
              "#!/bin/sh\necho 'The Ostrel installer, generation %d'\n" % generation, 0o755)
        self.sign(os.path.join(folder, "ostrel-installer.sh"))
        return self.archive("installer", str(generation), "linux", "x64", folder)

    def channel_manifest(self, channel):
        hub_version = HUB_VERSIONS[channel]
        components = [
            {"name": "Ostrel", "kind": "hub", "displayName": "Ostrel",
             "variants": [self.hub("Ostrel", hub_version)]},
            {"name": "OstrelHub", "kind": "hub", "displayName": "Ostrel",
             "variants": [self.hub("OstrelHub", FIRST_GENERATION_HUB_VERSION)]},
        ]
        for name, display, stable, beta, background in APPS:
            components.append({"name": name, "kind": "app", "displayName": display, "executableName": display,
                               "installsInBackground": background,
                               "variants": [self.app(name, display, beta if channel == "beta" else stable)]})
        for name, file_name, app, version in PLUGINS:
            components.append({"name": name, "kind": "plugin", "displayName": os.path.splitext(file_name)[0],
                               "executableName": file_name, "installsWith": app,
                               "variants": [self.plugin(name, file_name, version)]})
        name, app, version = COMPANION
        components.append({"name": name, "displayName": "Harnet sounds", "installsWith": app,
                           "variants": [self.companion(name, app, version)]})
        name, display, version, size = RUNTIME
        components.append({"name": name, "displayName": display,
                           "variants": [self.runtime(name, version, size)]})
        for name, version, file_name in WINDOWS_TOOLS:
            components.append({"name": name, "variants": [self.windows_tool(name, version, file_name, arch)
                                                          for arch in ("x64", "arm64")]})
        return {"components": components}

    def embedded_manifest(self, stable):
        """The hub's own catalogue, in the form the hub embeds: builds only for support components."""
        components = []
        for entry in stable["components"]:
            kind = entry.get("kind", "")
            row = {key: value for key, value in entry.items() if key not in ("variants", "installsInBackground")}
            if kind == "hub":
                row["channel"] = "stable"
            elif kind in ("app", "plugin") or "installsWith" in entry:
                row["variants"] = []
            else:
                row["variants"] = [{key: variant[key] for key in
                                    ("platform", "arch", "version", "archiveUrl", "sha256")}
                                   for variant in entry["variants"]]
            components.append(row)
        return {"components": components}

    def installer_index(self, generation):
        variant = self.installer(INSTALLER_GENERATION)
        return {"generation": generation, "feature": "Ostrel %d: a new installer for a faster hub" % generation,
                "arches": {"x64": {"url": variant["archiveUrl"], "sha256": variant["sha256"]}}}

    def videos(self):
        if not shutil.which("ffmpeg"):
            return
        for index, (name, *_rest) in enumerate(APPS):
            target = os.path.join(self.out, "videos", name + ".mp4")
            if os.path.exists(target):
                continue
            os.makedirs(os.path.dirname(target), exist_ok=True)
            hue = index * 72
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi",
                            "-i", "testsrc2=size=320x180:rate=24:duration=2", "-vf", "hue=h=%d" % hue,
                            "-pix_fmt", "yuv420p", "-movflags", "+faststart", target], check=True)

    def run(self):
        if not self.programs():
            write_json(os.path.join(self.out, "manifest.json"), self.embedded_manifest(self.channel_manifest("stable")))
            shutil.rmtree(self.work, ignore_errors=True)
            return
        manifests = {channel: self.channel_manifest(channel) for channel in CHANNELS}
        for channel, manifest in manifests.items():
            write_json(os.path.join(self.out, "manifests", "hub", channel + ".json"), manifest)
            # The running build is of generation 2: the usual index announces nothing newer; the other one
            # is what the server answers when a required manual update is asked for.
            write_json(os.path.join(self.out, "installer", channel, "linux", "index.json"), self.installer_index(2))
            write_json(os.path.join(self.out, "installer", channel, "linux", "manual-update.json"),
                       self.installer_index(INSTALLER_GENERATION))
        write_json(os.path.join(self.out, "manifest.json"), self.embedded_manifest(manifests["stable"]))
        self.videos()
        shutil.rmtree(self.work, ignore_errors=True)
        write_json(os.path.join(self.out, "content.json"), {"artifactsBase": self.base})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--embedded-only", action="store_true")
    for option in ("out", "key", "sign", "artifacts-base"):
        parser.add_argument("--" + option, required=True)
    for option in ("app", "plugin", "hub", "hub-program"):
        parser.add_argument("--" + option)
    args = parser.parse_args()
    if not args.embedded_only and not (args.app and args.plugin and args.hub and args.hub_program):
        parser.error("--app, --plugin, --hub and --hub-program are required unless --embedded-only")
    # Archives of an earlier run go first, so that no stale build survives a change of the rows.
    shutil.rmtree(os.path.join(args.out, "artifacts"), ignore_errors=True)
    Maker(args).run()


if __name__ == "__main__":
    sys.exit(main())
